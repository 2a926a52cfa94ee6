#include "foundation/Processors.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

unsigned processorCount() {
    unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : count;
}

std::vector<unsigned> allowedProcessors() {
    // The set must be as large as the kernel's: start at the processors the machine has
    // configured (at least the usual 1024) and double while the kernel asks for more.
    for (size_t count = std::max<size_t>(1024, processorCount()); count <= (size_t{1} << 20);
         count *= 2) {
        auto release = [](cpu_set_t* set) { CPU_FREE(set); };
        std::unique_ptr<cpu_set_t, decltype(release)> set(CPU_ALLOC(count), release);
        if (!set) {
            break;
        }
        const size_t bytes = CPU_ALLOC_SIZE(count);
        CPU_ZERO_S(bytes, set.get());
        if (sched_getaffinity(0, bytes, set.get()) != 0) {
            if (errno == EINVAL) {
                continue;
            }
            break;
        }
        std::vector<unsigned> allowed;
        for (size_t cpu = 0; cpu < count; ++cpu) {
            if (CPU_ISSET_S(cpu, bytes, set.get())) {
                allowed.push_back(static_cast<unsigned>(cpu));
            }
        }
        if (!allowed.empty()) {
            return allowed;
        }
        break;
    }
    // The kernel would not tell: every processor of the machine.
    std::vector<unsigned> every(processorCount());
    for (unsigned cpu = 0; cpu < every.size(); ++cpu) {
        every[cpu] = cpu;
    }
    return every;
}
