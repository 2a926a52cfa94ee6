#include "foundation/MemoryReturn.h"

#include <malloc.h>

#include <atomic>

namespace {

// At most about 6 MB of TLS state (90 KB each) between two trims: a trim walks the free
// blocks of every heap, which is cheap next to the handshakes that freed them.
constexpr unsigned kReleasesPerTrim = 64;

}  // namespace

void noteReleasedConnectionState() {
    static std::atomic<unsigned> released{0};
    if ((released.fetch_add(1, std::memory_order_relaxed) + 1) % kReleasesPerTrim == 0) {
        malloc_trim(0);
    }
}
