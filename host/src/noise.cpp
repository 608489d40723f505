#include "host/noise.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <type_traits>

#include "nimbara_math.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define NIMBARA_NOISE_AVX2 1
#include <immintrin.h>
#endif
// Advanced SIMD is part of every arm64 processor an OS runs on, so it needs no run-time check.
#if defined(__aarch64__) && defined(__ARM_NEON)
#define NIMBARA_NOISE_NEON 1
#include <arm_neon.h>
#endif
#if defined(NIMBARA_NOISE_AVX2) || defined(NIMBARA_NOISE_NEON)
#define NIMBARA_NOISE_VECTOR 1
#endif

namespace host::noise {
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
struct OctaveCount {
  int whole;
  double fraction;
};

inline OctaveCount octaveCount(double octaves, int limit) {
  if (!(octaves > 0.0)) return {0, 0.0};
  if (!(octaves < limit)) return {limit, 0.0};
  const int whole = static_cast<int>(octaves);
  return {whole, octaves - whole};
}

// Every NaN result leaves as the same quiet NaN: which of several NaN operands an operation
// passes on differs between processors, and between the vector and scalar paths.
inline double canonicalNaN(double v) {
  return std::isnan(v) ? std::numeric_limits<double>::quiet_NaN() : v;
}

inline double fbmScalar(const double* table, HostVector p, OctaveCount count) {
  // A fraction only occurs below kFbmTableSize, so the blended octave still has an entry.
  const int last = count.fraction > 0.0 ? count.whole + 1 : count.whole;
  const double lacunarity = table[0];
  double sum = 0.0;
  double frequency = 1.0;
  for (int i = 0; i < last; ++i) {
    const double* o = kOctaveOffset[i];
    double n = noise3Impl(p.x * frequency + o[0], p.y * frequency + o[1], p.z * frequency + o[2]);
    if (i > 0) n *= table[i];
    sum += i < count.whole ? n : count.fraction * n;
    frequency *= lacunarity;
  }
  return sum;
}

template <bool kAbsolute, bool kWithTime>
inline double turbulenceScalar(HostVector p, [[maybe_unused]] double time, OctaveCount count) {
  double sum = 0.0;
  double scale = 1.0;      // 2^i
  double amplitude = 1.0;  // 2^-i
  const int last = count.fraction > 0.0 ? count.whole + 1 : count.whole;
  for (int i = 0; i < last; ++i) {
    const double* o = kOctaveOffset[i];
    const double x = p.x * scale + o[0], y = p.y * scale + o[1], z = p.z * scale + o[2];
    double n;
    if constexpr (kWithTime) {
      n = noise4Impl(x, y, z, time * scale + o[3]);
    } else {
      n = noise3Impl(x, y, z);
    }
    if constexpr (kAbsolute) n = std::fabs(n);
    n *= amplitude;
    sum += i < count.whole ? n : count.fraction * n;
    scale *= 2.0;
    amplitude *= 0.5;
  }
  return sum;
}

#ifdef NIMBARA_NOISE_VECTOR
// Tables shared by the vector paths.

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

// The turbulence octave scales 2^i and amplitudes 2^-i (the scalar path's doublings and
// halvings are exact, so these are the same values).
constexpr std::array<std::array<double, kMaxTurbulenceOctaves>, 2> kTurbulenceScale = [] {
  std::array<std::array<double, kMaxTurbulenceOctaves>, 2> scale{};
  double s = 1.0, a = 1.0;
  for (int i = 0; i < kMaxTurbulenceOctaves; ++i, s *= 2.0, a *= 0.5) {
    scale[0][i] = s;
    scale[1][i] = a;
  }
  return scale;
}();

// Adds the octaves first .. last - 1 of `n` (lane k holding octave first + k) to `sum` one by
// one in the scalar path's order.
inline double addOctaves(double sum, const double* n, int first, int last, OctaveCount count) {
  for (int i = first; i < last; ++i) {
    sum += i < count.whole ? n[i - first] : count.fraction * n[i - first];
  }
  return sum;
}

#endif

#ifdef NIMBARA_NOISE_AVX2
// The AVX2 path: lane k of a register holds octave i + k of the same sum. Every lane performs
// the scalar path's operations in its order, so each octave gets the same bits; only the hash
// lookups stay scalar. The functions are compiled for AVX2 one by one (the file itself stays
// baseline x86-64) and are only reached once the processor check passed.
#define NIMBARA_AVX2 __attribute__((target("avx2")))
namespace avx2 {

constexpr int kLanes = 4;

// floor(v) mod 256 for coordinates of any magnitude: the scalings by 2^-8 and 2^8 and the
// difference are exact. Lanes of 2^60 and beyond (cell 0) and non-finite ones are masked
// before the conversion.
NIMBARA_AVX2 inline __m128i cellBeyondInt32(__m256d floored, __m256d magnitude) {
  const __m256d inRange = _mm256_cmp_pd(magnitude, _mm256_set1_pd(0x1p60), _CMP_LT_OQ);
  const __m256d below = _mm256_mul_pd(
      _mm256_floor_pd(_mm256_mul_pd(floored, _mm256_set1_pd(0x1p-8))), _mm256_set1_pd(256.0));
  return _mm256_cvttpd_epi32(_mm256_and_pd(_mm256_sub_pd(floored, below), inRange));
}

// lattice() for four coordinates: returns the fractions and stores the cells.
NIMBARA_AVX2 inline __m256d lattice(__m256d v, int* cell) {
  const __m256d floored = _mm256_floor_pd(v);
  // The conversion is exact below 2^31 in magnitude. Beyond, it gives INT_MIN, whose low
  // byte 0 is the right cell for 2^60 and above, infinities and NaN; the lanes in between,
  // which no ordinary sample reaches, take the exact but longer way.
  __m128i cells = _mm256_cvttpd_epi32(floored);
  const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
  const __m256d between =
      _mm256_andnot_pd(_mm256_cmp_pd(magnitude, _mm256_set1_pd(0x1p31), _CMP_LT_OQ),
                       _mm256_cmp_pd(magnitude, _mm256_set1_pd(0x1p60), _CMP_LT_OQ));
  if (_mm256_movemask_pd(between) != 0) cells = cellBeyondInt32(floored, magnitude);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cell), _mm_and_si128(cells, _mm_set1_epi32(255)));
  // The scalar path subtracts the integer round trip of floor(v), which is +0 for v = -0, so
  // its fraction of -0 is -0 where v - floor(v) is +0: put v's sign back on zero lanes. Beyond
  // 2^52 floor(v) is v itself, so huge, infinite and NaN coordinates get v - v, as there.
  const __m256d zero = _mm256_cmp_pd(v, _mm256_setzero_pd(), _CMP_EQ_OQ);
  return _mm256_or_pd(_mm256_sub_pd(v, floored), _mm256_and_pd(v, zero));
}

NIMBARA_AVX2 inline __m256d fade(__m256d t) {
  const __m256d inner = _mm256_add_pd(
      _mm256_mul_pd(t, _mm256_sub_pd(_mm256_mul_pd(t, _mm256_set1_pd(6.0)), _mm256_set1_pd(15.0))),
      _mm256_set1_pd(10.0));
  return _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(t, t), t), inner);
}

NIMBARA_AVX2 inline __m256d lerp(__m256d t, __m256d a, __m256d b) {
  return _mm256_add_pd(a, _mm256_mul_pd(t, _mm256_sub_pd(b, a)));
}

// Components c and c + 1 of the gradient rows of four corners (one per lane), one register
// each.
NIMBARA_AVX2 inline void gradientPair(const GradientRows& rows, const int* corner, int c,
                                      __m256d& first, __m256d& second) {
  const __m256d a = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(&rows[corner[0]][c])),
                                         _mm_load_pd(&rows[corner[2]][c]), 1);
  const __m256d b = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(&rows[corner[1]][c])),
                                         _mm_load_pd(&rows[corner[3]][c]), 1);
  first = _mm256_unpacklo_pd(a, b);
  second = _mm256_unpackhi_pd(a, b);
}

NIMBARA_AVX2 inline __m256d grad3(const int* corner, __m256d x, __m256d y, __m256d z) {
  __m256d g0, g1, g2, unused;
  gradientPair(kCornerGrad3, corner, 0, g0, g1);
  gradientPair(kCornerGrad3, corner, 2, g2, unused);
  return _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(g0, x), _mm256_mul_pd(g1, y)),
                       _mm256_mul_pd(g2, z));
}

NIMBARA_AVX2 inline __m256d grad4(const int* corner, __m256d x, __m256d y, __m256d z, __m256d w) {
  __m256d g0, g1, g2, g3;
  gradientPair(kCornerGrad4, corner, 0, g0, g1);
  gradientPair(kCornerGrad4, corner, 2, g2, g3);
  return _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(g0, x), _mm256_mul_pd(g1, y)),
                                     _mm256_mul_pd(g2, z)),
                       _mm256_mul_pd(g3, w));
}

// noise3Impl of four points.
NIMBARA_AVX2 inline __m256d noise3(__m256d px, __m256d py, __m256d pz) {
  alignas(16) int cx[kLanes], cy[kLanes], cz[kLanes];
  const __m256d x = lattice(px, cx), y = lattice(py, cy), z = lattice(pz, cz);
  const __m256d u = fade(x), v = fade(y), w = fade(z);

  // The last hash input of each corner (x + 2y + 4z offsets) by lane.
  int corner[8][kLanes];
  for (int k = 0; k < kLanes; ++k) {
    const int a = kHash[cx[k]] + cy[k], b = kHash[cx[k] + 1] + cy[k];
    const int aa = kHash[a] + cz[k], ab = kHash[a + 1] + cz[k];
    const int ba = kHash[b] + cz[k], bb = kHash[b + 1] + cz[k];
    corner[0][k] = aa;
    corner[1][k] = ba;
    corner[2][k] = ab;
    corner[3][k] = bb;
    corner[4][k] = aa + 1;
    corner[5][k] = ba + 1;
    corner[6][k] = ab + 1;
    corner[7][k] = bb + 1;
  }
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d x1 = _mm256_sub_pd(x, one), y1 = _mm256_sub_pd(y, one), z1 = _mm256_sub_pd(z, one);
  return lerp(w,
              lerp(v, lerp(u, grad3(corner[0], x, y, z), grad3(corner[1], x1, y, z)),
                   lerp(u, grad3(corner[2], x, y1, z), grad3(corner[3], x1, y1, z))),
              lerp(v, lerp(u, grad3(corner[4], x, y, z1), grad3(corner[5], x1, y, z1)),
                   lerp(u, grad3(corner[6], x, y1, z1), grad3(corner[7], x1, y1, z1))));
}

// noise4Impl of four points.
NIMBARA_AVX2 inline __m256d noise4(__m256d px, __m256d py, __m256d pz, __m256d pw) {
  alignas(16) int cx[kLanes], cy[kLanes], cz[kLanes], cw[kLanes];
  const __m256d x = lattice(px, cx), y = lattice(py, cy), z = lattice(pz, cz), w = lattice(pw, cw);
  const __m256d fx = fade(x), fy = fade(y), fz = fade(z), fw = fade(w);

  // The last hash input of corner (i, j, k, l), hashed as in noise4Impl, at i + 2j + 4k + 8l.
  int corner[16][kLanes];
  for (int lane = 0; lane < kLanes; ++lane) {
    for (int i = 0; i < 2; ++i) {
      const int hx = kHash[cx[lane] + i] + cy[lane];
      for (int j = 0; j < 2; ++j) {
        const int hxy = kHash[hx + j] + cz[lane];
        for (int k = 0; k < 2; ++k) {
          const int hxyz = kHash[hxy + k] + cw[lane];
          corner[i + 2 * j + 4 * k][lane] = hxyz;
          corner[i + 2 * j + 4 * k + 8][lane] = hxyz + 1;
        }
      }
    }
  }
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d x1 = _mm256_sub_pd(x, one);
  const __m256d ys[2] = {y, _mm256_sub_pd(y, one)}, zs[2] = {z, _mm256_sub_pd(z, one)},
                ws[2] = {w, _mm256_sub_pd(w, one)};
  // Interpolate along x, then y, z and w, as noise4Impl does.
  __m256d alongX[8];
  for (int c = 0; c < 8; ++c) {
    const int j = c & 1, k = (c >> 1) & 1, l = c >> 2;
    alongX[c] = lerp(fx, grad4(corner[2 * c], x, ys[j], zs[k], ws[l]),
                     grad4(corner[2 * c + 1], x1, ys[j], zs[k], ws[l]));
  }
  __m256d alongY[4];
  for (int c = 0; c < 4; ++c) alongY[c] = lerp(fy, alongX[2 * c], alongX[2 * c + 1]);
  const __m256d alongZ0 = lerp(fz, alongY[0], alongY[1]);
  const __m256d alongZ1 = lerp(fz, alongY[2], alongY[3]);
  return lerp(fw, alongZ0, alongZ1);
}

NIMBARA_AVX2 double fbm(const double* table, HostVector p, OctaveCount count) {
  const int last = count.fraction > 0.0 ? count.whole + 1 : count.whole;
  constexpr int kPadded = (kFbmTableSize + kLanes - 1) / kLanes * kLanes;
  static_assert(kPadded <= kMaxTurbulenceOctaves, "offsets for every padded lane");
  // Frequencies by the scalar path's products, weights with 1 for octave 0 (n * 1 is n).
  // Lanes past the last octave see frequency 0 and are dropped.
  const int padded = (last + kLanes - 1) / kLanes * kLanes;
  double frequency[kPadded], weight[kPadded];
  double f = 1.0;
  for (int i = 0; i < padded; ++i) {
    frequency[i] = i < last ? f : 0.0;
    weight[i] = i == 0 ? 1.0 : i < last ? table[i] : 0.0;
    f *= table[0];
  }
  const __m256d px = _mm256_set1_pd(p.x), py = _mm256_set1_pd(p.y), pz = _mm256_set1_pd(p.z);
  double sum = 0.0;
  int i = 0;
  for (; last - i >= 2; i += kLanes) {
    const __m256d fi = _mm256_loadu_pd(frequency + i);
    const __m256d n =
        noise3(_mm256_add_pd(_mm256_mul_pd(px, fi), _mm256_loadu_pd(&kOffsetByAxis[0][i])),
               _mm256_add_pd(_mm256_mul_pd(py, fi), _mm256_loadu_pd(&kOffsetByAxis[1][i])),
               _mm256_add_pd(_mm256_mul_pd(pz, fi), _mm256_loadu_pd(&kOffsetByAxis[2][i])));
    double weighted[kLanes];
    _mm256_storeu_pd(weighted, _mm256_mul_pd(n, _mm256_loadu_pd(weight + i)));
    sum = addOctaves(sum, weighted, i, std::min(i + kLanes, last), count);
  }
  if (i < last) {  // a lone last octave is cheaper on its own
    const double* o = kOctaveOffset[i];
    const double n = noise3Impl(p.x * frequency[i] + o[0], p.y * frequency[i] + o[1],
                                p.z * frequency[i] + o[2]) *
                     weight[i];
    sum = addOctaves(sum, &n, i, last, count);
  }
  return sum;
}

template <bool kAbsolute, bool kWithTime>
NIMBARA_AVX2 double turbulence(HostVector p, [[maybe_unused]] double time, OctaveCount count) {
  const int last = count.fraction > 0.0 ? count.whole + 1 : count.whole;
  static_assert(kMaxTurbulenceOctaves % kLanes == 0);
  const __m256d px = _mm256_set1_pd(p.x), py = _mm256_set1_pd(p.y), pz = _mm256_set1_pd(p.z);
  double sum = 0.0;
  int i = 0;
  for (; last - i >= 2; i += kLanes) {
    const __m256d scale = _mm256_loadu_pd(&kTurbulenceScale[0][i]);
    const __m256d x =
        _mm256_add_pd(_mm256_mul_pd(px, scale), _mm256_loadu_pd(&kOffsetByAxis[0][i]));
    const __m256d y =
        _mm256_add_pd(_mm256_mul_pd(py, scale), _mm256_loadu_pd(&kOffsetByAxis[1][i]));
    const __m256d z =
        _mm256_add_pd(_mm256_mul_pd(pz, scale), _mm256_loadu_pd(&kOffsetByAxis[2][i]));
    __m256d n;
    if constexpr (kWithTime) {
      n = noise4(x, y, z,
                 _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(time), scale),
                               _mm256_loadu_pd(&kOffsetByAxis[3][i])));
    } else {
      n = noise3(x, y, z);
    }
    if constexpr (kAbsolute) n = _mm256_andnot_pd(_mm256_set1_pd(-0.0), n);
    double weighted[kLanes];
    _mm256_storeu_pd(weighted, _mm256_mul_pd(n, _mm256_loadu_pd(&kTurbulenceScale[1][i])));
    sum = addOctaves(sum, weighted, i, std::min(i + kLanes, last), count);
  }
  if (i < last) {  // a lone last octave is cheaper on its own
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
    n *= kTurbulenceScale[1][i];
    sum = addOctaves(sum, &n, i, last, count);
  }
  return sum;
}

}  // namespace avx2
#undef NIMBARA_AVX2
#endif

#ifdef NIMBARA_NOISE_NEON
// The NEON path: as the AVX2 one, with two octaves per register (lane k holds octave i + k).
// Only vmulq/vaddq/vsubq, never vfmaq; and as everywhere, the build must not contract (GCC
// turns a separate multiply and add into fmla unless -ffp-contract=off).
namespace neon {

constexpr int kLanes = 2;

// Gradient components by the corner's last hash input i, in rows of two doubles so that a row
// is one load at a scaled index: components 0 and 1 of kCornerGrad3[i] and component 2 alone,
// components 0 and 1 and 2 and 3 of kCornerGrad4[i].
using GradientPairs = std::array<std::array<double, 2>, 512>;
constexpr GradientPairs gradientPairs(const GradientRows& rows, int c) {
  GradientPairs pairs{};
  for (int i = 0; i < 512; ++i) pairs[i] = {rows[i][c], rows[i][c + 1]};
  return pairs;
}
alignas(16) constexpr GradientPairs kGrad3XY = gradientPairs(kCornerGrad3, 0);
alignas(16) constexpr std::array<double, 512> kGrad3Z = [] {
  std::array<double, 512> z{};
  for (int i = 0; i < 512; ++i) z[i] = kCornerGrad3[i][2];
  return z;
}();
alignas(16) constexpr GradientPairs kGrad4XY = gradientPairs(kCornerGrad4, 0);
alignas(16) constexpr GradientPairs kGrad4ZW = gradientPairs(kCornerGrad4, 2);

// The cells of two coordinates, one per lane.
struct Cells {
  int lane[kLanes];
};

// lattice() for two coordinates: returns the fractions and sets the cells. The conversion of
// floor(v) to int64 is exact below 2^63 in magnitude, where doubles of 2^60 and beyond are
// multiples of 256 (cell 0); it saturates beyond, so those lanes, infinities and NaN (which
// fail the comparison) are masked to cell 0.
inline float64x2_t lattice(float64x2_t v, Cells& cells) {
  const float64x2_t floored = vrndmq_f64(v);
  const uint64x2_t inRange = vcaltq_f64(v, vdupq_n_f64(0x1p60));
  const uint64x2_t cell = vandq_u64(
      vandq_u64(vreinterpretq_u64_s64(vcvtq_s64_f64(floored)), inRange), vdupq_n_u64(255));
  cells.lane[0] = static_cast<int>(vgetq_lane_u64(cell, 0));
  cells.lane[1] = static_cast<int>(vgetq_lane_u64(cell, 1));
  // The scalar fraction of -0 is -0 where v - floor(v) is +0: zero lanes keep v (see the AVX2
  // path). Beyond 2^52 floor(v) is v, so huge, infinite and NaN coordinates get v - v.
  return vbslq_f64(vceqzq_f64(v), v, vsubq_f64(v, floored));
}

inline float64x2_t fade(float64x2_t t) {
  const float64x2_t inner =
      vaddq_f64(vmulq_f64(t, vsubq_f64(vmulq_f64(t, vdupq_n_f64(6.0)), vdupq_n_f64(15.0))),
                vdupq_n_f64(10.0));
  return vmulq_f64(vmulq_f64(vmulq_f64(t, t), t), inner);
}

inline float64x2_t lerp(float64x2_t t, float64x2_t a, float64x2_t b) {
  return vaddq_f64(a, vmulq_f64(t, vsubq_f64(b, a)));
}

// The two components of row `a` (lane 0) and row `b` (lane 1), one register each.
inline void gradientPair(const GradientPairs& rows, int a, int b, float64x2_t& first,
                         float64x2_t& second) {
  const float64x2_t ra = vld1q_f64(rows[a].data()), rb = vld1q_f64(rows[b].data());
  first = vzip1q_f64(ra, rb);
  second = vzip2q_f64(ra, rb);
}

// The gradients of corner a (lane 0) and corner b (lane 1), given by their last hash inputs.
inline float64x2_t grad3(int a, int b, float64x2_t x, float64x2_t y, float64x2_t z) {
  float64x2_t g0, g1;
  gradientPair(kGrad3XY, a, b, g0, g1);
  const float64x2_t g2 = vcombine_f64(vld1_f64(&kGrad3Z[a]), vld1_f64(&kGrad3Z[b]));
  return vaddq_f64(vaddq_f64(vmulq_f64(g0, x), vmulq_f64(g1, y)), vmulq_f64(g2, z));
}

inline float64x2_t grad4(int a, int b, float64x2_t x, float64x2_t y, float64x2_t z, float64x2_t w) {
  float64x2_t g0, g1, g2, g3;
  gradientPair(kGrad4XY, a, b, g0, g1);
  gradientPair(kGrad4ZW, a, b, g2, g3);
  return vaddq_f64(vaddq_f64(vaddq_f64(vmulq_f64(g0, x), vmulq_f64(g1, y)), vmulq_f64(g2, z)),
                   vmulq_f64(g3, w));
}

// The last hash inputs of the corners of one lane's cell, at x + 2y + 4z (noise3Impl's hashing).
struct Corners3 {
  int at[8];
};

inline Corners3 corners3(int cx, int cy, int cz) {
  const int a = kHash[cx] + cy, b = kHash[cx + 1] + cy;
  const int aa = kHash[a] + cz, ab = kHash[a + 1] + cz;
  const int ba = kHash[b] + cz, bb = kHash[b + 1] + cz;
  return {{aa, ba, ab, bb, aa + 1, ba + 1, ab + 1, bb + 1}};
}

// noise3Impl of two points.
inline float64x2_t noise3(float64x2_t px, float64x2_t py, float64x2_t pz) {
  Cells cx, cy, cz;
  const float64x2_t x = lattice(px, cx), y = lattice(py, cy), z = lattice(pz, cz);
  const float64x2_t u = fade(x), v = fade(y), w = fade(z);
  const Corners3 c0 = corners3(cx.lane[0], cy.lane[0], cz.lane[0]);
  const Corners3 c1 = corners3(cx.lane[1], cy.lane[1], cz.lane[1]);
  const auto g = [&](int corner, float64x2_t gx, float64x2_t gy, float64x2_t gz) {
    return grad3(c0.at[corner], c1.at[corner], gx, gy, gz);
  };
  const float64x2_t one = vdupq_n_f64(1.0);
  const float64x2_t x1 = vsubq_f64(x, one), y1 = vsubq_f64(y, one), z1 = vsubq_f64(z, one);
  return lerp(
      w, lerp(v, lerp(u, g(0, x, y, z), g(1, x1, y, z)), lerp(u, g(2, x, y1, z), g(3, x1, y1, z))),
      lerp(v, lerp(u, g(4, x, y, z1), g(5, x1, y, z1)),
           lerp(u, g(6, x, y1, z1), g(7, x1, y1, z1))));
}

// The last hash inputs of the corners (i, j, k, l) of one lane's cell, at i + 2j + 4k + 8l
// (noise4Impl's hashing).
struct Corners4 {
  int at[16];
};

inline Corners4 corners4(int cx, int cy, int cz, int cw) {
  // Spelt out rather than looped, so that the compiler keeps the hashes in registers.
  Corners4 corners;
  const auto alongZW = [&](int ij, int hxy) {  // ij = i + 2j
    const int h0 = kHash[hxy] + cw, h1 = kHash[hxy + 1] + cw;
    corners.at[ij] = h0;
    corners.at[ij + 4] = h1;
    corners.at[ij + 8] = h0 + 1;
    corners.at[ij + 12] = h1 + 1;
  };
  const int hx0 = kHash[cx] + cy, hx1 = kHash[cx + 1] + cy;
  alongZW(0, kHash[hx0] + cz);
  alongZW(1, kHash[hx1] + cz);
  alongZW(2, kHash[hx0 + 1] + cz);
  alongZW(3, kHash[hx1 + 1] + cz);
  return corners;
}

// noise4Impl of two points.
inline float64x2_t noise4(float64x2_t px, float64x2_t py, float64x2_t pz, float64x2_t pw) {
  Cells cx, cy, cz, cw;
  const float64x2_t x = lattice(px, cx), y = lattice(py, cy), z = lattice(pz, cz),
                    w = lattice(pw, cw);
  const float64x2_t fx = fade(x), fy = fade(y), fz = fade(z), fw = fade(w);
  const Corners4 c0 = corners4(cx.lane[0], cy.lane[0], cz.lane[0], cw.lane[0]);
  const Corners4 c1 = corners4(cx.lane[1], cy.lane[1], cz.lane[1], cw.lane[1]);
  const float64x2_t one = vdupq_n_f64(1.0);
  const float64x2_t x1 = vsubq_f64(x, one);
  const float64x2_t ys[2] = {y, vsubq_f64(y, one)}, zs[2] = {z, vsubq_f64(z, one)},
                    ws[2] = {w, vsubq_f64(w, one)};
  // Interpolate along x, then y, z and w, as noise4Impl does (and as there, with calls of
  // constant arguments that the compiler flattens).
  const auto alongX = [&](int j, int k, int l) {
    const int c = 2 * j + 4 * k + 8 * l;
    return lerp(fx, grad4(c0.at[c], c1.at[c], x, ys[j], zs[k], ws[l]),
                grad4(c0.at[c + 1], c1.at[c + 1], x1, ys[j], zs[k], ws[l]));
  };
  const auto alongY = [&](int k, int l) { return lerp(fy, alongX(0, k, l), alongX(1, k, l)); };
  const auto alongZ = [&](int l) { return lerp(fz, alongY(0, l), alongY(1, l)); };
  return lerp(fw, alongZ(0), alongZ(1));
}

double fbm(const double* table, HostVector p, OctaveCount count) {
  const int last = count.fraction > 0.0 ? count.whole + 1 : count.whole;
  const double lacunarity = table[0];
  const float64x2_t px = vdupq_n_f64(p.x), py = vdupq_n_f64(p.y), pz = vdupq_n_f64(p.z);
  double sum = 0.0;
  double frequency = 1.0;  // by the scalar path's products
  int i = 0;
  for (; last - i >= kLanes; i += kLanes) {
    const double next = frequency * lacunarity;
    const float64x2_t fi = vcombine_f64(vdup_n_f64(frequency), vdup_n_f64(next));
    frequency = next * lacunarity;
    const float64x2_t n = noise3(vaddq_f64(vmulq_f64(px, fi), vld1q_f64(&kOffsetByAxis[0][i])),
                                 vaddq_f64(vmulq_f64(py, fi), vld1q_f64(&kOffsetByAxis[1][i])),
                                 vaddq_f64(vmulq_f64(pz, fi), vld1q_f64(&kOffsetByAxis[2][i])));
    // Octave 0 has weight 1 (n * 1 is n); table[0] holds the lacunarity.
    float64x2_t weight = vld1q_f64(table + i);
    if (i == 0) weight = vsetq_lane_f64(1.0, weight, 0);
    double weighted[kLanes];
    vst1q_f64(weighted, vmulq_f64(n, weight));
    sum = addOctaves(sum, weighted, i, i + kLanes, count);
  }
  if (i < last) {  // an odd last octave on its own
    const double* o = kOctaveOffset[i];
    double n = noise3Impl(p.x * frequency + o[0], p.y * frequency + o[1], p.z * frequency + o[2]);
    if (i > 0) n *= table[i];
    sum = addOctaves(sum, &n, i, last, count);
  }
  return sum;
}

template <bool kAbsolute, bool kWithTime>
double turbulence(HostVector p, [[maybe_unused]] double time, OctaveCount count) {
  const int last = count.fraction > 0.0 ? count.whole + 1 : count.whole;
  const float64x2_t px = vdupq_n_f64(p.x), py = vdupq_n_f64(p.y), pz = vdupq_n_f64(p.z);
  double sum = 0.0;
  int i = 0;
  for (; last - i >= kLanes; i += kLanes) {
    const float64x2_t scale = vld1q_f64(&kTurbulenceScale[0][i]);
    const float64x2_t x = vaddq_f64(vmulq_f64(px, scale), vld1q_f64(&kOffsetByAxis[0][i]));
    const float64x2_t y = vaddq_f64(vmulq_f64(py, scale), vld1q_f64(&kOffsetByAxis[1][i]));
    const float64x2_t z = vaddq_f64(vmulq_f64(pz, scale), vld1q_f64(&kOffsetByAxis[2][i]));
    float64x2_t n;
    if constexpr (kWithTime) {
      n = noise4(x, y, z,
                 vaddq_f64(vmulq_f64(vdupq_n_f64(time), scale), vld1q_f64(&kOffsetByAxis[3][i])));
    } else {
      n = noise3(x, y, z);
    }
    if constexpr (kAbsolute) n = vabsq_f64(n);
    double weighted[kLanes];
    vst1q_f64(weighted, vmulq_f64(n, vld1q_f64(&kTurbulenceScale[1][i])));
    sum = addOctaves(sum, weighted, i, i + kLanes, count);
  }
  if (i < last) {  // an odd last octave on its own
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
    n *= kTurbulenceScale[1][i];
    sum = addOctaves(sum, &n, i, last, count);
  }
  return sum;
}

}  // namespace neon
#endif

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
    case Path::automatic:
      break;
  }
  return vectorPath();
}

// The path in use, or kUnresolved until the first call or setPath picks one.
constexpr int kUnresolved = -1;
std::atomic<int> gPath{kUnresolved};

inline Path activePath() {
  int current = gPath.load(std::memory_order_relaxed);
  if (current == kUnresolved) {
    const char* requested = std::getenv("NIMBARA_NOISE");
    const bool scalar = requested != nullptr && std::string_view(requested) == "scalar";
    const int resolved = static_cast<int>(resolvePath(scalar ? Path::scalar : Path::automatic));
    // A concurrent setPath wins; otherwise every thread resolves the same value.
    current = gPath.compare_exchange_strong(current, resolved, std::memory_order_relaxed) ? resolved
                                                                                          : current;
  }
  return static_cast<Path>(current);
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

bool neonSupported() {
#ifdef NIMBARA_NOISE_NEON
  return true;
#else
  return false;
#endif
}

Path vectorPath() {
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
#ifdef NIMBARA_NOISE_NEON
  if (activePath() == Path::neon) return canonicalNaN(neon::fbm(table, p, count));
#endif
  return canonicalNaN(fbmScalar(table, p, count));
}

double turbulence(HostVector p, double octaves, bool absolute) {
  const OctaveCount count = octaveCount(octaves, kMaxTurbulenceOctaves);
#ifdef NIMBARA_NOISE_AVX2
  if (activePath() == Path::avx2) {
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
  if (activePath() == Path::avx2) {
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
