#pragma once

// Memory freed inside the allocator's heaps stays with the process until it is handed back.
// Large blocks are mappings of their own and go back when freed (set at start-up); the many
// smaller blocks of a connection's TLS state or of a departed source do not, and a wave of
// handshakes that never finish would leave hundreds of megabytes behind. Owners of such state
// call this when they let it go (a connection's TLS state, and the buffers of a handshake when
// it completes); after every 64 calls the whole free pages in all heaps go back to the system.
void noteReleasedConnectionState();
