/*
 * Serves 64-bit values from OpenSSL's RAND_bytes through one process-wide instance, built on first
 * use.
 */
#include "foundation/RandomGenerator.h"

#include <stdexcept>

#include <openssl/rand.h>

RandomGenerator& RandomGenerator::instance() {
    static RandomGenerator generator;
    return generator;
}

uint64_t RandomGenerator::next() {
    uint64_t value = 0;
    // A failed draw throws rather than handing out zero.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
        throw std::runtime_error("random source failed");
    }
    return value;
}
