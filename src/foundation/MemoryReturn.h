#pragma once

// Memory freed inside the allocator's heaps stays with the process until it is handed back.
// Large blocks are mappings of their own and go back when freed (set at start-up); the many
// smaller blocks of a connection's TLS state or of a departed source do not, and a wave of
// handshakes that never finish would leave hundreds of megabytes behind. Owners of such state
// call this when they let it go (a connection's TLS state, and the buffers of a handshake when
// it completes).
//
// The whole free pages in all heaps go back to the system from a thread of their own, never on
// the caller's: once releases stop for a second (a burst has ended), and every ten seconds while
// they go on. A return walks every heap under its lock, and handing pages back interrupts every
// processor the process runs on and makes the next allocations fault them in again: made every
// 64 releases, it cost more than the connections themselves.
//
// Threads: any thread may call it; it reads and sets flags, and wakes the returning thread only
// for the first release after a return.
void noteReleasedConnectionState();
