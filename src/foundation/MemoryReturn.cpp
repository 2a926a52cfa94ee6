#include "foundation/MemoryReturn.h"

#include <malloc.h>

#include <atomic>

namespace {

// At most a few megabytes between two trims (a handshake frees about 50 KB of buffers, a
// connection's TLS state about 15 KB): a trim walks the free blocks of every heap, which is
// cheap next to the handshakes that freed them.
constexpr unsigned kReleasesPerTrim = 64;

}  // namespace

void noteReleasedConnectionState() {
    static std::atomic<unsigned> released{0};
    if ((released.fetch_add(1, std::memory_order_relaxed) + 1) % kReleasesPerTrim == 0) {
        malloc_trim(0);
    }
}
