#pragma once

#include <cstdint>

// Process-wide source of identifiers handed to clients (listener ids, tokens), so it draws
// from the operating system's cryptographic generator.
class RandomGenerator {
  public:
    static RandomGenerator& instance();
    uint64_t next();

  private:
    RandomGenerator() = default;
};
