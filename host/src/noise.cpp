// The noise's scalar path, the choice of path and the host table's entries. The vector paths
// are in noise_avx2.cpp and noise_neon.cpp, the kernels all paths share in noise_kernels.h.
#include "host/noise.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <type_traits>

#include "nimbara_math.h"
#include "noise_kernels.h"

namespace host::noise {

using namespace detail;

namespace {

// Every NaN result leaves as the same quiet NaN: which of several NaN operands an operation
// passes on differs between processors, and between the vector and scalar paths.
inline double canonicalNaN(double v) {
  return std::isnan(v) ? std::numeric_limits<double>::quiet_NaN() : v;
}

// The scalar sums are kept out of line: inlined, their registers and stack frame would be set
// up on every call of the dispatchers below, also when a vector path takes the call.
[[gnu::noinline]] double fbmScalar(const double* table, HostVector p, OctaveCount count) {
  // A fraction only occurs below kFbmTableSize, so the blended octave still has an entry.
  const int last = count.fraction > 0.0 ? count.whole + 1 : count.whole;
  const double lacunarity = table[0];
  double sum = 0.0;
  double frequency = 1.0;
  // Octave 0 has weight 1 (table[0] holds the lacunarity).
  if (last > 0) sum = addOctave(sum, fbmOctave(p, 0, frequency, 1.0), 0, count);
  for (int i = 1; i < last; ++i) {
    frequency *= lacunarity;
    sum = addOctave(sum, fbmOctave(p, i, frequency, table[i]), i, count);
  }
  return sum;
}

template <bool kAbsolute, bool kWithTime>
[[gnu::noinline]] double turbulenceScalar(HostVector p, double time, OctaveCount count) {
  const int last = count.fraction > 0.0 ? count.whole + 1 : count.whole;
  double sum = 0.0;
  for (int i = 0; i < last; ++i) {
    sum = addOctave(sum, turbulenceOctave<kAbsolute, kWithTime>(p, time, i), i, count);
  }
  return sum;
}

bool cpuHasAvx2() {
#ifdef NIMBARA_NOISE_AVX2
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
#else
  return false;
#endif
}

Path resolvePath(Path requested) {
  switch (requested) {
    case Path::scalar:
      return Path::scalar;
    case Path::avx2:
      return avx2Supported() ? Path::avx2 : Path::scalar;
    case Path::neon:
      return neonSupported() ? Path::neon : Path::scalar;
    case Path::avx512:
      return avx512Supported() ? Path::avx512 : Path::scalar;
    case Path::automatic:
      break;
  }
  return vectorPath();
}

// The path in use, or kUnresolved until the first call or setPath picks one.
constexpr int kUnresolved = -1;
std::atomic<int> gPath{kUnresolved};

// The first call's choice of path; out of line, so that the callers of activePath stay small.
[[gnu::noinline]] int resolveActivePath() {
  int current = kUnresolved;
  const char* requested = std::getenv("NIMBARA_NOISE");
  const bool scalar = requested != nullptr && std::string_view(requested) == "scalar";
  const int resolved = static_cast<int>(resolvePath(scalar ? Path::scalar : Path::automatic));
  // A concurrent setPath wins; otherwise every thread resolves the same value.
  return gPath.compare_exchange_strong(current, resolved, std::memory_order_relaxed) ? resolved
                                                                                     : current;
}

inline Path activePath() {
  const int current = gPath.load(std::memory_order_relaxed);
  return static_cast<Path>(current == kUnresolved ? resolveActivePath() : current);
}

// The AVX-512 path has no turbulence of its own.
inline bool usesAvx2Turbulence(Path path) {
  return path == Path::avx2 || path == Path::avx512;
}

}  // namespace

void initFbm(double* table, int32_t octaves, double lacunarity, double h) {
  const int32_t prepared = std::clamp<int32_t>(octaves, 0, kFbmTableSize);
  table[0] = lacunarity;
  // Weights are frequency^-h with the frequency built by products, as fbm builds it. For
  // h = 0.5 that is 1 / sqrt; other exponents go through nbmath::pow. Both round the same on
  // every platform, so every platform gets the same table.
  double frequency = 1.0;
  for (int i = 1; i < kFbmTableSize; ++i) {
    frequency *= lacunarity;
    table[i] = i >= prepared ? 0.0
               : h == 0.5    ? 1.0 / std::sqrt(frequency)
                             : nbmath::pow(frequency, -h);
  }
}

bool avx2Supported() {
  static const bool supported = cpuHasAvx2();
  return supported;
}

bool avx512Supported() {
#ifdef NIMBARA_NOISE_AVX512
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
  }();
  return supported;
#else
  return false;
#endif
}

bool neonSupported() {
#ifdef NIMBARA_NOISE_NEON
  return true;
#else
  return false;
#endif
}

Path vectorPath() {
  if (avx512Supported()) return Path::avx512;
  if (avx2Supported()) return Path::avx2;
  if (neonSupported()) return Path::neon;
  return Path::scalar;
}

Path setPath(Path requested) {
  const Path resolved = resolvePath(requested);
  gPath.store(static_cast<int>(resolved), std::memory_order_relaxed);
  return resolved;
}

Path path() {
  return activePath();
}

double fbm(const double* table, HostVector p, double octaves) {
  const OctaveCount count = octaveCount(octaves, kFbmTableSize);
#ifdef NIMBARA_NOISE_AVX2
  if (activePath() == Path::avx2) return canonicalNaN(avx2::fbm(table, p, count));
#endif
#ifdef NIMBARA_NOISE_AVX512
  if (activePath() == Path::avx512) return canonicalNaN(avx512::fbm(table, p, count));
#endif
#ifdef NIMBARA_NOISE_NEON
  if (activePath() == Path::neon) return canonicalNaN(neon::fbm(table, p, count));
#endif
  return canonicalNaN(fbmScalar(table, p, count));
}

double turbulence(HostVector p, double octaves, bool absolute) {
  const OctaveCount count = octaveCount(octaves, kMaxTurbulenceOctaves);
#ifdef NIMBARA_NOISE_AVX2
  if (usesAvx2Turbulence(activePath())) {
    return canonicalNaN(absolute ? avx2::turbulence<true, false>(p, 0.0, count)
                                 : avx2::turbulence<false, false>(p, 0.0, count));
  }
#endif
#ifdef NIMBARA_NOISE_NEON
  if (activePath() == Path::neon) {
    return canonicalNaN(absolute ? neon::turbulence<true, false>(p, 0.0, count)
                                 : neon::turbulence<false, false>(p, 0.0, count));
  }
#endif
  return canonicalNaN(absolute ? turbulenceScalar<true, false>(p, 0.0, count)
                               : turbulenceScalar<false, false>(p, 0.0, count));
}

double turbulence(HostVector p, double time, double octaves, bool absolute) {
  const OctaveCount count = octaveCount(octaves, kMaxTurbulenceOctaves);
#ifdef NIMBARA_NOISE_AVX2
  if (usesAvx2Turbulence(activePath())) {
    return canonicalNaN(absolute ? avx2::turbulence<true, true>(p, time, count)
                                 : avx2::turbulence<false, true>(p, time, count));
  }
#endif
#ifdef NIMBARA_NOISE_NEON
  if (activePath() == Path::neon) {
    return canonicalNaN(absolute ? neon::turbulence<true, true>(p, time, count)
                                 : neon::turbulence<false, true>(p, time, count));
  }
#endif
  return canonicalNaN(absolute ? turbulenceScalar<true, true>(p, time, count)
                               : turbulenceScalar<false, true>(p, time, count));
}

double snoise(HostVector p) {
  return noise3Impl(p.x + kSnoiseOffset[0], p.y + kSnoiseOffset[1], p.z + kSnoiseOffset[2]);
}

double noise3(HostVector p) {
  return noise3Impl(p.x, p.y, p.z);
}

double noise4(HostVector p, double t) {
  return noise4Impl(p.x, p.y, p.z, t);
}

namespace abi {

void initFbm(double* table, int32_t octaves, double lacunarity, double h) noexcept {
  noise::initFbm(table, octaves, lacunarity, h);
}

double fbm(const double* table, HostVector p, double octaves) noexcept {
  return noise::fbm(table, p, octaves);
}

double turbulence(HostVector p, double octaves, uint8_t absolute) noexcept {
  return noise::turbulence(p, octaves, absolute != 0);
}

double turbulenceTime(HostVector p, double time, double octaves, uint8_t absolute) noexcept {
  return noise::turbulence(p, time, octaves, absolute != 0);
}

double snoise(HostVector p) noexcept {
  return noise::snoise(p);
}

// The adapters must stay assignable to the host table's entries.
static_assert(std::is_convertible_v<decltype(&initFbm), decltype(HostTable::initFbm)>);
static_assert(std::is_convertible_v<decltype(&fbm), decltype(HostTable::fbm)>);
static_assert(std::is_convertible_v<decltype(&turbulence), decltype(HostTable::turbulence)>);
static_assert(
    std::is_convertible_v<decltype(&turbulenceTime), decltype(HostTable::turbulenceTime)>);
static_assert(std::is_convertible_v<decltype(&snoise), decltype(HostTable::snoise)>);

}  // namespace abi
}  // namespace host::noise
