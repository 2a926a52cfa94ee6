/*
 * Prints the product, version and build line, shuts logging down and returns 0; the arguments are
 * ignored.
 */
#include "process/ProgramEntry.h"

#include <iostream>

#include "logger/Logger.h"

int programMain(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::cout << "Zorvik Streaming Audio Server 1.0.4 (Build: vemo-1.0.4rc1-8-g90fd7a5)" << std::endl;
    shutdownLogging();
    return 0;
}
