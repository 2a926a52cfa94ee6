/*
 * Entry point: hands the arguments to programMain and returns its result.
 */
#include "program/ProgramEntry.h"

int main(int argc, char** argv) {
    return programMain(argc, argv);
}
