// The kernels the noise's paths share: the lattice, its gradients and octave offsets, the
// scalar 3D and 4D noise, and the scalar octaves with which every path sums the octaves it
// does not take in vector registers. Private to the host: noise.cpp holds the scalar path and
// the dispatch, noise_avx2.cpp and noise_neon.cpp the vector paths.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

#include "host/noise.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define NIMBARA_NOISE_AVX2 1
// Not for Windows: its ABI keeps the stack 16-byte aligned, and the 64-byte spills of AVX-512
// registers are not realigned reliably there.
#if !defined(_WIN32)
#define NIMBARA_NOISE_AVX512 1
#endif
#endif
// Advanced SIMD is part of every arm64 processor an OS runs on, so it needs no run-time check.
#if defined(__aarch64__) && defined(__ARM_NEON)
#define NIMBARA_NOISE_NEON 1
#endif
#if defined(NIMBARA_NOISE_AVX2) || defined(NIMBARA_NOISE_NEON)
#define NIMBARA_NOISE_VECTOR 1
#endif

namespace host::noise::detail {

// An octave count: whole octaves and the fraction of the next one that is blended in.
struct OctaveCount {
  int whole;
  double fraction;
};

// The vector paths. Each lane performs the scalar path's operations in its order, so every
// octave gets the scalar path's bits; a last octave that fills no register goes through
// fbmOctave or turbulenceOctave. The turbulence is instantiated for its four forms; the point
// is passed by reference, where the dispatch received it.
#ifdef NIMBARA_NOISE_AVX2
// Compiled for AVX2 function by function (the files stay baseline x86-64); reached only once
// the processor check passed.
#define NIMBARA_AVX2 __attribute__((target("avx2")))
namespace avx2 {
NIMBARA_AVX2 double fbm(const double* table, const HostVector& p, OctaveCount count);
template <bool kAbsolute, bool kWithTime>
NIMBARA_AVX2 double turbulence(const HostVector& p, double time, OctaveCount count);
}  // namespace avx2
#ifdef NIMBARA_NOISE_AVX512
// Implies AVX2, so the AVX2 kernels inline into it.
#define NIMBARA_AVX512 __attribute__((target("avx512f")))
namespace avx512 {
NIMBARA_AVX512 double fbm(const double* table, const HostVector& p, OctaveCount count);
}  // namespace avx512
#endif
#endif

#ifdef NIMBARA_NOISE_NEON
namespace neon {
double fbm(const double* table, const HostVector& p, OctaveCount count);
template <bool kAbsolute, bool kWithTime>
double turbulence(const HostVector& p, double time, OctaveCount count);
}  // namespace neon
#endif

// The kernels have internal linkage: each path's file has its own copies, which it addresses
// directly (not through the global offset table) and inlines as freely as its own functions.
namespace {

// Ken Perlin's permutation of 0..255, repeated once so that hash sums up to 511 need no mask.
constexpr std::array<uint8_t, 256> kPermutation = {
    151, 160, 137, 91,  90,  15,  131, 13,  201, 95,  96,  53,  194, 233, 7,   225, 140, 36,  103,
    30,  69,  142, 8,   99,  37,  240, 21,  10,  23,  190, 6,   148, 247, 120, 234, 75,  0,   26,
    197, 62,  94,  252, 219, 203, 117, 35,  11,  32,  57,  177, 33,  88,  237, 149, 56,  87,  174,
    20,  125, 136, 171, 168, 68,  175, 74,  165, 71,  134, 139, 48,  27,  166, 77,  146, 158, 231,
    83,  111, 229, 122, 60,  211, 133, 230, 220, 105, 92,  41,  55,  46,  245, 40,  244, 102, 143,
    54,  65,  25,  63,  161, 1,   216, 80,  73,  209, 76,  132, 187, 208, 89,  18,  169, 200, 196,
    135, 130, 116, 188, 159, 86,  164, 100, 109, 198, 173, 186, 3,   64,  52,  217, 226, 250, 124,
    123, 5,   202, 38,  147, 118, 126, 255, 82,  85,  212, 207, 206, 59,  227, 47,  16,  58,  17,
    182, 189, 28,  42,  223, 183, 170, 213, 119, 248, 152, 2,   44,  154, 163, 70,  221, 153, 101,
    155, 167, 43,  172, 9,   129, 22,  39,  253, 19,  98,  108, 110, 79,  113, 224, 232, 178, 185,
    112, 104, 218, 246, 97,  228, 251, 34,  242, 193, 238, 210, 144, 12,  191, 179, 162, 241, 81,
    51,  145, 235, 249, 14,  239, 107, 49,  192, 214, 31,  181, 199, 106, 157, 184, 84,  204, 176,
    115, 121, 50,  45,  127, 4,   150, 254, 138, 236, 205, 93,  222, 114, 67,  29,  24,  72,  243,
    141, 128, 195, 78,  66,  215, 61,  156, 180};

constexpr bool isPermutation(const std::array<uint8_t, 256>& values) {
  std::array<bool, 256> seen{};
  for (uint8_t v : values) {
    if (seen[v]) return false;
    seen[v] = true;
  }
  return true;
}
static_assert(isPermutation(kPermutation));

constexpr std::array<uint8_t, 512> kHash = [] {
  std::array<uint8_t, 512> hash{};
  for (int i = 0; i < 512; ++i) hash[i] = kPermutation[i & 255];
  return hash;
}();

// The 12 cube-edge gradients, padded to 16 by repeating four of them (as in Perlin's
// reference) so that the low 4 hash bits select one without a modulo.
constexpr double kGrad3[16][3] = {
    {1, 1, 0}, {-1, 1, 0}, {1, -1, 0}, {-1, -1, 0}, {1, 0, 1}, {-1, 0, 1}, {1, 0, -1}, {-1, 0, -1},
    {0, 1, 1}, {0, -1, 1}, {0, 1, -1}, {0, -1, -1}, {1, 1, 0}, {0, -1, 1}, {-1, 1, 0}, {0, -1, -1}};

// The 32 4D gradients: one component 0, the other three +-1.
constexpr std::array<std::array<double, 4>, 32> kGrad4 = [] {
  std::array<std::array<double, 4>, 32> grad{};
  for (int h = 0; h < 32; ++h) {
    const int zeroAxis = h >> 3;
    int signBit = 0;
    for (int axis = 0; axis < 4; ++axis) {
      if (axis == zeroAxis) continue;
      grad[h][axis] = ((h >> signBit) & 1) ? -1.0 : 1.0;
      ++signBit;
    }
  }
  return grad;
}();

// Per-octave sample offsets (x, y, z, time). Their fractional parts lie in [0.2, 0.8] so
// samples on the lattice planes x = 0, z = 0 or t = 0 never fall onto an octave's lattice.
constexpr double kOctaveOffset[kMaxTurbulenceOctaves][4] = {
    {11.4140049303, 6.3403351140, 1.2772240326, 60.2231583543},
    {48.3280098606, 43.7806702280, 38.6544480652, 33.5463167087},
    {21.2420147909, 16.6210053419, 11.4316720979, 6.2694750630},
    {58.7560197213, 53.4613404559, 48.2088961305, 43.5926334173},
    {31.6700246516, 26.3016755699, 21.5861201631, 16.3157917717},
    {4.5840295819, 63.7420106839, 58.3633441957, 53.6389501260},
    {41.4980345122, 36.5823457978, 31.7405682284, 26.3621084803},
    {14.4120394425, 9.4226809118, 4.5177922610, 63.6852668347},
    {51.3260443728, 46.2630160258, 41.2950162936, 36.4084251890},
    {24.2400493031, 19.7033511398, 14.6722403262, 9.7315835433},
    {61.7540542334, 56.5436862537, 51.4494643588, 46.4547418977},
    {34.6680591638, 29.3840213677, 24.2266883915, 19.7779002520},
    {7.5820640941, 2.2243564817, 61.6039124241, 56.5010586063},
    {44.4960690244, 39.6646915957, 34.3811364567, 29.2242169607},
    {17.4100739547, 12.5050267096, 7.7583604893, 2.5473753150},
    {54.3240788850, 49.3453618236, 44.5355845220, 39.2705336693},
    {27.2380838153, 22.7856969376, 17.3128085546, 12.5936920237},
    {0.7520887456, 59.6260320516, 54.6900325872, 49.3168503780},
    {37.6660936759, 32.4663671655, 27.4672566198, 22.6400087323},
    {10.5800986063, 5.3067022795, 0.2444806525, 59.3631670867},
    {47.4941035366, 42.7470373935, 37.6217046851, 32.6863254410},
    {20.4081084669, 15.5873725075, 10.3989287177, 5.4094837954},
    {57.3221133972, 52.4277076215, 47.7761527503, 42.7326421497},
    {30.2361183275, 25.2680427354, 20.5533767829, 15.4558005040},
    {3.7501232578, 62.7083778494, 57.3306008156, 52.7789588584},
    {40.6641281881, 35.5487129634, 30.7078248482, 25.5021172127},
    {13.5781331184, 8.3890480774, 3.4850488808, 62.2252755670},
    {50.4921380488, 45.2293831913, 40.2622729134, 35.5484339214},
    {23.4061429791, 18.6697183053, 13.6394969461, 8.2715922757},
    {60.3201479094, 55.5100534193, 50.4167209787, 45.5947506300},
    {33.2341528397, 28.3503885333, 23.7939450113, 18.3179089844},
    {6.7481577700, 1.7907236472, 60.5711690439, 55.6410673387}};

// A coordinate split into its lattice cell modulo 256 and the position inside the cell.
struct Lattice {
  int cell;     // floor(v) mod 256, in [0, 255]
  double frac;  // v - floor(v): [0, 1) for finite v, NaN otherwise
};

inline Lattice lattice(double v) {
  // Below 2^60 in magnitude the truncation to int64 is exact, and two's complement & 255 is
  // the modulo. Doubles of magnitude 2^60 and above are integral multiples of 256, so their
  // cell is 0 and their fraction 0; NaN and infinities fail the range test too and get a
  // NaN fraction from v - v.
  constexpr double kLimit = 0x1p60;
  if (v > -kLimit && v < kLimit) {
    int64_t cell = static_cast<int64_t>(v);
    double floored = static_cast<double>(cell);
    if (floored > v) {  // negative non-integer: truncation went up
      --cell;
      floored -= 1.0;
    }
    return {static_cast<int>(cell & 255), v - floored};
  }
  return {0, v - v};
}

inline double fade(double t) {
  return t * t * t * (t * (t * 6.0 - 15.0) + 10.0);
}

inline double lerp(double t, double a, double b) {
  return a + t * (b - a);
}

inline double grad3(int hash, double x, double y, double z) {
  const double* g = kGrad3[hash & 15];
  return g[0] * x + g[1] * y + g[2] * z;
}

inline double grad4(int hash, double x, double y, double z, double w) {
  const std::array<double, 4>& g = kGrad4[hash & 31];
  return g[0] * x + g[1] * y + g[2] * z + g[3] * w;
}

inline double noise3Impl(double px, double py, double pz) {
  const Lattice lx = lattice(px), ly = lattice(py), lz = lattice(pz);
  const double x = lx.frac, y = ly.frac, z = lz.frac;
  const double u = fade(x), v = fade(y), w = fade(z);

  const int a = kHash[lx.cell] + ly.cell, b = kHash[lx.cell + 1] + ly.cell;
  const int aa = kHash[a] + lz.cell, ab = kHash[a + 1] + lz.cell;
  const int ba = kHash[b] + lz.cell, bb = kHash[b + 1] + lz.cell;

  return lerp(
      w,
      lerp(v, lerp(u, grad3(kHash[aa], x, y, z), grad3(kHash[ba], x - 1, y, z)),
           lerp(u, grad3(kHash[ab], x, y - 1, z), grad3(kHash[bb], x - 1, y - 1, z))),
      lerp(v, lerp(u, grad3(kHash[aa + 1], x, y, z - 1), grad3(kHash[ba + 1], x - 1, y, z - 1)),
           lerp(u, grad3(kHash[ab + 1], x, y - 1, z - 1),
                grad3(kHash[bb + 1], x - 1, y - 1, z - 1))));
}

inline double noise4Impl(double px, double py, double pz, double pw) {
  const Lattice lx = lattice(px), ly = lattice(py), lz = lattice(pz), lw = lattice(pw);
  const double x = lx.frac, y = ly.frac, z = lz.frac, w = lw.frac;
  const double fx = fade(x), fy = fade(y), fz = fade(z), fw = fade(w);

  // Corner (i, j, k, l) hashes to kHash[kHash[hxy[i][j] + k] + W + l], where
  // hxy[i][j] = kHash[kHash[X + i] + Y + j] + Z.
  const int hx0 = kHash[lx.cell] + ly.cell, hx1 = kHash[lx.cell + 1] + ly.cell;
  const int hxy[2][2] = {{kHash[hx0] + lz.cell, kHash[hx0 + 1] + lz.cell},
                         {kHash[hx1] + lz.cell, kHash[hx1 + 1] + lz.cell}};
  const auto corner = [&](int i, int j, int k, int l) {
    return kHash[kHash[hxy[i][j] + k] + lw.cell + l];
  };
  // Interpolate along x first, then y, z and w, as in the 3D form. Written as calls with
  // constant arguments rather than loops so that every compiler flattens them.
  const auto alongX = [&](int j, int k, int l) {
    const double dy = y - j, dz = z - k, dw = w - l;
    return lerp(fx, grad4(corner(0, j, k, l), x, dy, dz, dw),
                grad4(corner(1, j, k, l), x - 1, dy, dz, dw));
  };
  const auto alongY = [&](int k, int l) { return lerp(fy, alongX(0, k, l), alongX(1, k, l)); };
  const auto alongZ = [&](int l) { return lerp(fz, alongY(0, l), alongY(1, l)); };
  return lerp(fw, alongZ(0), alongZ(1));
}

// Splits a requested octave count into whole octaves and the blend of the next one.
// Zero, negative and NaN counts give no octaves; counts above `limit` give `limit`.
inline OctaveCount octaveCount(double octaves, int limit) {
  if (!(octaves > 0.0)) return {0, 0.0};
  if (!(octaves < limit)) return {limit, 0.0};
  const int whole = static_cast<int>(octaves);
  return {whole, octaves - whole};
}

// Octave i of a sum: whole octaves count fully, the blended one by its fraction.
inline double addOctave(double sum, double n, int i, OctaveCount count) {
  return sum + (i < count.whole ? n : count.fraction * n);
}

// The turbulence octave scales 2^i and amplitudes 2^-i, all exact.
constexpr std::array<std::array<double, kMaxTurbulenceOctaves>, 2> kTurbulenceScale = [] {
  std::array<std::array<double, kMaxTurbulenceOctaves>, 2> scale{};
  double s = 1.0, a = 1.0;
  for (int i = 0; i < kMaxTurbulenceOctaves; ++i, s *= 2.0, a *= 0.5) {
    scale[0][i] = s;
    scale[1][i] = a;
  }
  return scale;
}();

// Octave i of fbm at `frequency` (the product of i lacunarities) times `weight` (the spectral
// table's entry; 1 for octave 0, and n * 1 is n). The scalar path computes every octave so,
// the vector paths a last one that fills no register.
inline double fbmOctave(HostVector p, int i, double frequency, double weight) {
  const double* o = kOctaveOffset[i];
  return noise3Impl(p.x * frequency + o[0], p.y * frequency + o[1], p.z * frequency + o[2]) *
         weight;
}

// Octave i of turbulence, weighted, as fbmOctave.
template <bool kAbsolute, bool kWithTime>
inline double turbulenceOctave(HostVector p, [[maybe_unused]] double time, int i) {
  const double* o = kOctaveOffset[i];
  const double scale = kTurbulenceScale[0][i];
  const double x = p.x * scale + o[0], y = p.y * scale + o[1], z = p.z * scale + o[2];
  double n;
  if constexpr (kWithTime) {
    n = noise4Impl(x, y, z, time * scale + o[3]);
  } else {
    n = noise3Impl(x, y, z);
  }
  if constexpr (kAbsolute) n = std::fabs(n);
  return n * kTurbulenceScale[1][i];
}

#ifdef NIMBARA_NOISE_VECTOR
// Tables and steps of the vector paths.

// Gradient rows by the corner's last hash input i: kGrad3[kHash[i] & 15] (padded to four
// doubles) and kGrad4[kHash[i] & 31], so that a corner's gradient takes one lookup per lane.
// (Gathers were slower than these plain loads on the machines measured.)
using GradientRows = std::array<std::array<double, 4>, 512>;
alignas(32) constexpr GradientRows kCornerGrad3 = [] {
  GradientRows rows{};
  for (int i = 0; i < 512; ++i)
    for (int c = 0; c < 3; ++c) rows[i][c] = kGrad3[kHash[i] & 15][c];
  return rows;
}();
alignas(32) constexpr GradientRows kCornerGrad4 = [] {
  GradientRows rows{};
  for (int i = 0; i < 512; ++i) rows[i] = kGrad4[kHash[i] & 31];
  return rows;
}();

// kOctaveOffset by axis, so that successive octaves are one load.
constexpr std::array<std::array<double, kMaxTurbulenceOctaves>, 4> kOffsetByAxis = [] {
  std::array<std::array<double, kMaxTurbulenceOctaves>, 4> columns{};
  for (int i = 0; i < kMaxTurbulenceOctaves; ++i)
    for (int axis = 0; axis < 4; ++axis) columns[axis][i] = kOctaveOffset[i][axis];
  return columns;
}();

// Adds the octaves first .. last - 1 of `n` (lane k holding octave first + k) to `sum` one by
// one in the scalar path's order.
inline double addOctaves(double sum, const double* n, int first, int last, OctaveCount count) {
  for (int i = first; i < last; ++i) sum = addOctave(sum, n[i - first], i, count);
  return sum;
}
#endif

}  // namespace

}  // namespace host::noise::detail
