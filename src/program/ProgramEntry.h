#pragma once

// The program entry: console run or service run, then logging shut down. Returns the
// process exit status.
int programMain(int argc, char** argv);

// Runs the server routine on the calling thread and returns its status.
int runForeground(int argc, char** argv);
