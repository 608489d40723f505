// Reproducible pseudo-random coordinates (splitmix64) for the noise tests and tools, with
// no dependence on the standard library's distributions, so every platform draws the same.
#pragma once

#include <cstdint>

#include "host_abi.h"

namespace nbtest {

class RandomPoints {
 public:
  explicit RandomPoints(uint64_t seed) : state_(seed) {}

  double next(double lo, double hi) {
    state_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return lo + (hi - lo) * (static_cast<double>(z >> 11) * 0x1p-53);
  }
  HostVector vector(double lo, double hi) { return {next(lo, hi), next(lo, hi), next(lo, hi)}; }

 private:
  uint64_t state_;
};

}  // namespace nbtest
