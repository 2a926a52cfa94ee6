/*
 * Counts released connection states and hands freed heap memory back to the system every
 * kReleasesPerTrim releases.
 */
#include "process/MemoryReturn.h"

#include <malloc.h>

#include <atomic>

void noteReleasedConnectionState() {
    static std::atomic<unsigned> released{0};
    if ((released.fetch_add(1, std::memory_order_relaxed) + 1) % kReleasesPerTrim == 0) {
        malloc_trim(0);
    }
}
