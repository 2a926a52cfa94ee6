#pragma once

// The program entry: console run or service run, then logging shut down.
int programMain(int argc, char** argv);
