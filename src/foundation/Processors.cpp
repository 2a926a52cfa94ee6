#include "foundation/Processors.h"

#include <thread>

unsigned processorCount() {
    unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : count;
}
