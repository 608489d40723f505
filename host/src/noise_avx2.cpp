// The AVX2 path of the noise: lane k of a register holds octave i + k of the same sum; only
// the hash lookups stay scalar.
#include "noise_kernels.h"

#ifdef NIMBARA_NOISE_AVX2
// GCC 12's AVX-512 intrinsics start from a deliberately undefined register, which its
// -Wmaybe-uninitialized reports wherever they are inlined (GCC bug 105593, fixed in 13).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <algorithm>
#include <array>

namespace host::noise::detail::avx2 {

namespace {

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

// lattice() for four coordinates: returns the fractions and stores the cells. The cells and
// the hashes built from them are unsigned, so that indexing with them needs no sign extension.
NIMBARA_AVX2 inline __m256d lattice(__m256d v, unsigned* cell) {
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

// The gradient rows as one array of doubles, so that a row is found by its offset in doubles
// (4 per row), which addressing scales without a shift.
using FlatRows = std::array<double, 4 * 512>;
constexpr FlatRows flatRows(const GradientRows& rows) {
  FlatRows flat{};
  for (size_t i = 0; i < flat.size(); ++i) flat[i] = rows[i / 4][i % 4];
  return flat;
}
alignas(32) constexpr FlatRows kFlatGrad3 = flatRows(kCornerGrad3);
alignas(32) constexpr FlatRows kFlatGrad4 = flatRows(kCornerGrad4);

// The gradient rows of four corners (one per lane; `corner` holds the rows' offsets from
// `rows`) turned into one register per component: component c of lane k is row k's c.
struct Rows {
  __m256d t0, t1, t2, t3;  // the rows of lanes 0 and 1, 2 and 3 interleaved by pairs
};
NIMBARA_AVX2 inline Rows loadRows(const double* rows, const unsigned* corner) {
  const __m256d r0 = _mm256_load_pd(rows + corner[0]), r1 = _mm256_load_pd(rows + corner[1]);
  const __m256d r2 = _mm256_load_pd(rows + corner[2]), r3 = _mm256_load_pd(rows + corner[3]);
  return {_mm256_unpacklo_pd(r0, r1), _mm256_unpackhi_pd(r0, r1), _mm256_unpacklo_pd(r2, r3),
          _mm256_unpackhi_pd(r2, r3)};
}
NIMBARA_AVX2 inline __m256d component0(const Rows& r) {
  return _mm256_permute2f128_pd(r.t0, r.t2, 0x20);
}
NIMBARA_AVX2 inline __m256d component1(const Rows& r) {
  return _mm256_permute2f128_pd(r.t1, r.t3, 0x20);
}
NIMBARA_AVX2 inline __m256d component2(const Rows& r) {
  return _mm256_permute2f128_pd(r.t0, r.t2, 0x31);
}
NIMBARA_AVX2 inline __m256d component3(const Rows& r) {
  return _mm256_permute2f128_pd(r.t1, r.t3, 0x31);
}

// The dot product of each lane's gradient row with (x, y, z); `rows` is the flat table, or
// the table one row on for the corners whose last hash input is one more.
NIMBARA_AVX2 inline __m256d grad3(const double* rows, const unsigned* corner, __m256d x, __m256d y,
                                  __m256d z) {
  const Rows r = loadRows(rows, corner);
  return _mm256_add_pd(
      _mm256_add_pd(_mm256_mul_pd(component0(r), x), _mm256_mul_pd(component1(r), y)),
      _mm256_mul_pd(component2(r), z));
}

NIMBARA_AVX2 inline __m256d grad4(const unsigned* corner, __m256d x, __m256d y, __m256d z,
                                  __m256d w) {
  const Rows r = loadRows(kFlatGrad4.data(), corner);
  return _mm256_add_pd(
      _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(component0(r), x), _mm256_mul_pd(component1(r), y)),
                    _mm256_mul_pd(component2(r), z)),
      _mm256_mul_pd(component3(r), w));
}

// The row offsets of the last hash input of the corners at z = 0 (x + 2y offsets) for each
// of N lanes, from the lanes' cells; the corners at z = 1 hash one more, which is the next row.
template <int N>
inline void cornerRows(const unsigned* cx, const unsigned* cy, const unsigned* cz,
                       unsigned (&corner)[4][N]) {
  for (int k = 0; k < N; ++k) {
    const unsigned a = kHash[cx[k]] + cy[k], b = kHash[cx[k] + 1] + cy[k];
    corner[0][k] = 4 * (kHash[a] + cz[k]);
    corner[1][k] = 4 * (kHash[b] + cz[k]);
    corner[2][k] = 4 * (kHash[a + 1] + cz[k]);
    corner[3][k] = 4 * (kHash[b + 1] + cz[k]);
  }
}

// noise3Impl of four points.
NIMBARA_AVX2 inline __m256d noise3(__m256d px, __m256d py, __m256d pz) {
  alignas(16) unsigned cx[kLanes], cy[kLanes], cz[kLanes];
  const __m256d x = lattice(px, cx), y = lattice(py, cy), z = lattice(pz, cz);
  const __m256d u = fade(x), v = fade(y), w = fade(z);

  unsigned corner[4][kLanes];
  cornerRows(cx, cy, cz, corner);
  const double* near = kFlatGrad3.data();
  const double* far = kFlatGrad3.data() + 4;
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d x1 = _mm256_sub_pd(x, one), y1 = _mm256_sub_pd(y, one), z1 = _mm256_sub_pd(z, one);
  return lerp(w,
              lerp(v, lerp(u, grad3(near, corner[0], x, y, z), grad3(near, corner[1], x1, y, z)),
                   lerp(u, grad3(near, corner[2], x, y1, z), grad3(near, corner[3], x1, y1, z))),
              lerp(v, lerp(u, grad3(far, corner[0], x, y, z1), grad3(far, corner[1], x1, y, z1)),
                   lerp(u, grad3(far, corner[2], x, y1, z1), grad3(far, corner[3], x1, y1, z1))));
}

// noise4Impl of four points.
NIMBARA_AVX2 inline __m256d noise4(__m256d px, __m256d py, __m256d pz, __m256d pw) {
  alignas(16) unsigned cx[kLanes], cy[kLanes], cz[kLanes], cw[kLanes];
  const __m256d x = lattice(px, cx), y = lattice(py, cy), z = lattice(pz, cz), w = lattice(pw, cw);
  const __m256d fx = fade(x), fy = fade(y), fz = fade(z), fw = fade(w);

  // The row offset of the last hash input of corner (i, j, k, l), hashed as in noise4Impl, at
  // i + 2j + 4k + 8l.
  unsigned corner[16][kLanes];
  for (int lane = 0; lane < kLanes; ++lane) {
    for (int i = 0; i < 2; ++i) {
      const unsigned hx = kHash[cx[lane] + i] + cy[lane];
      for (int j = 0; j < 2; ++j) {
        const unsigned hxy = kHash[hx + j] + cz[lane];
        for (int k = 0; k < 2; ++k) {
          const unsigned hxyz = 4 * (kHash[hxy + k] + cw[lane]);
          corner[i + 2 * j + 4 * k][lane] = hxyz;
          corner[i + 2 * j + 4 * k + 8][lane] = hxyz + 4;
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

// The four lanes of n added to sum in order, taken from the register.
NIMBARA_AVX2 inline double addLanes(double sum, __m256d n) {
  const __m128d low = _mm256_castpd256_pd128(n), high = _mm256_extractf128_pd(n, 1);
  sum = sum + _mm_cvtsd_f64(low);
  sum = sum + _mm_cvtsd_f64(_mm_unpackhi_pd(low, low));
  sum = sum + _mm_cvtsd_f64(high);
  return sum + _mm_cvtsd_f64(_mm_unpackhi_pd(high, high));
}

// Adds octaves i to i + 3, all whole, of fbm at p to sum in order; f, the frequency of
// octave i, moves on to octave i + 4. The weights come in one load and every lane is added
// from the register, as the general loop adds them.
NIMBARA_AVX2 inline double addRegister(const double* table, const HostVector& p, int i, double& f,
                                       double sum) {
  const double lacunarity = table[0];
  const double f1 = f * lacunarity, f2 = f1 * lacunarity, f3 = f2 * lacunarity;
  const __m256d fi = _mm256_set_pd(f3, f2, f1, f);
  const __m256d wi =
      i == 0 ? _mm256_set_pd(table[3], table[2], table[1], 1.0) : _mm256_loadu_pd(table + i);
  f = f3 * lacunarity;
  const __m256d n = _mm256_mul_pd(noise3(_mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(p.x), fi),
                                                       _mm256_loadu_pd(&kOffsetByAxis[0][i])),
                                         _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(p.y), fi),
                                                       _mm256_loadu_pd(&kOffsetByAxis[1][i])),
                                         _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(p.z), fi),
                                                       _mm256_loadu_pd(&kOffsetByAxis[2][i]))),
                                  wi);
  return addLanes(sum, n);
}

}  // namespace

NIMBARA_AVX2 double fbm(const double* table, const HostVector& p, OctaveCount count) {
  const int last = count.fraction > 0.0 ? count.whole + 1 : count.whole;
  // Frequencies by the scalar path's running products, weights with 1 for octave 0 (n * 1 is
  // n); lanes past the last octave see frequency 0 and weight 0 and are dropped. Both are
  // built in registers: a vector load of values just stored one by one would wait for the
  // stores to reach the cache.
  static_assert((kFbmTableSize + kLanes - 1) / kLanes * kLanes <= kMaxTurbulenceOctaves,
                "offsets for every padded lane");
  const double lacunarity = table[0];
  const __m256d px = _mm256_set1_pd(p.x), py = _mm256_set1_pd(p.y), pz = _mm256_set1_pd(p.z);
  double f = 1.0;  // the frequency of octave i
  double sum = 0.0;
  if (last == count.whole && last % kLanes == 0) {
    // Whole registers of whole octaves, the common case: no lane to drop or blend.
    for (int i = 0; i < last; i += kLanes) sum = addRegister(table, p, i, f, sum);
    return sum;
  }
  int i = 0;
  for (; last - i >= 2; i += kLanes) {
    const double f1 = f * lacunarity, f2 = f1 * lacunarity, f3 = f2 * lacunarity;
    const bool has2 = i + 2 < last, has3 = i + 3 < last;
    const __m256d fi = _mm256_set_pd(has3 ? f3 : 0.0, has2 ? f2 : 0.0, f1, f);
    const __m256d wi = _mm256_set_pd(has3 ? table[i + 3] : 0.0, has2 ? table[i + 2] : 0.0,
                                     table[i + 1], i == 0 ? 1.0 : table[i]);
    f = f3 * lacunarity;
    const __m256d n =
        noise3(_mm256_add_pd(_mm256_mul_pd(px, fi), _mm256_loadu_pd(&kOffsetByAxis[0][i])),
               _mm256_add_pd(_mm256_mul_pd(py, fi), _mm256_loadu_pd(&kOffsetByAxis[1][i])),
               _mm256_add_pd(_mm256_mul_pd(pz, fi), _mm256_loadu_pd(&kOffsetByAxis[2][i])));
    double weighted[kLanes];
    _mm256_storeu_pd(weighted, _mm256_mul_pd(n, wi));
    sum = addOctaves(sum, weighted, i, std::min(i + kLanes, last), count);
  }
  if (i < last) {  // a lone last octave is cheaper on its own
    sum = addOctave(sum, fbmOctave(p, i, f, i == 0 ? 1.0 : table[i]), i, count);
  }
  return sum;
}

template <bool kAbsolute, bool kWithTime>
NIMBARA_AVX2 double turbulence(const HostVector& p, [[maybe_unused]] double time,
                               OctaveCount count) {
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
    sum = addOctave(sum, turbulenceOctave<kAbsolute, kWithTime>(p, time, i), i, count);
  }
  return sum;
}

template double turbulence<false, false>(const HostVector&, double, OctaveCount);
template double turbulence<true, false>(const HostVector&, double, OctaveCount);
template double turbulence<false, true>(const HostVector&, double, OctaveCount);
template double turbulence<true, true>(const HostVector&, double, OctaveCount);

}  // namespace host::noise::detail::avx2
#endif

#ifdef NIMBARA_NOISE_AVX512
// The AVX-512 form of fbm: lane k of a register holds octave i + k of eight. Every step is the
// AVX2 path's on twice the lanes, so each octave keeps the scalar path's bits.
namespace host::noise::detail::avx512 {

namespace {

constexpr int kWide = 8;

// avx2's cellBeyondInt32 on eight lanes.
NIMBARA_AVX512 inline __m256i cellBeyondInt32(__m512d floored, __m512d magnitude) {
  const __mmask8 inRange = _mm512_cmp_pd_mask(magnitude, _mm512_set1_pd(0x1p60), _CMP_LT_OQ);
  const __m512d below = _mm512_mul_pd(
      _mm512_roundscale_pd(_mm512_mul_pd(floored, _mm512_set1_pd(0x1p-8)), _MM_FROUND_TO_NEG_INF),
      _mm512_set1_pd(256.0));
  return _mm512_cvttpd_epi32(_mm512_maskz_mov_pd(inRange, _mm512_sub_pd(floored, below)));
}

// avx2's lattice on eight lanes.
NIMBARA_AVX512 inline __m512d lattice(__m512d v, unsigned* cell) {
  const __m512d floored = _mm512_roundscale_pd(v, _MM_FROUND_TO_NEG_INF);
  __m256i cells = _mm512_cvttpd_epi32(floored);
  const __m512d magnitude = _mm512_abs_pd(v);
  const __mmask8 between =
      _mm512_cmp_pd_mask(magnitude, _mm512_set1_pd(0x1p60), _CMP_LT_OQ) &
      static_cast<__mmask8>(~_mm512_cmp_pd_mask(magnitude, _mm512_set1_pd(0x1p31), _CMP_LT_OQ));
  if (between != 0) cells = cellBeyondInt32(floored, magnitude);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(cell),
                      _mm256_and_si256(cells, _mm256_set1_epi32(255)));
  // Zero lanes keep v's sign, as there: v - floor(v) is +0 for them.
  const __mmask8 zero = _mm512_cmp_pd_mask(v, _mm512_setzero_pd(), _CMP_EQ_OQ);
  return _mm512_mask_mov_pd(_mm512_sub_pd(v, floored), zero, v);
}

NIMBARA_AVX512 inline __m512d fade(__m512d t) {
  const __m512d inner = _mm512_add_pd(
      _mm512_mul_pd(t, _mm512_sub_pd(_mm512_mul_pd(t, _mm512_set1_pd(6.0)), _mm512_set1_pd(15.0))),
      _mm512_set1_pd(10.0));
  return _mm512_mul_pd(_mm512_mul_pd(_mm512_mul_pd(t, t), t), inner);
}

NIMBARA_AVX512 inline __m512d lerp(__m512d t, __m512d a, __m512d b) {
  return _mm512_add_pd(a, _mm512_mul_pd(t, _mm512_sub_pd(b, a)));
}

// The gradient rows of lanes k and k + 4 in one register.
NIMBARA_AVX512 inline __m512d rowPair(const double* rows, const unsigned* corner, int k) {
  return _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_load_pd(rows + corner[k])),
                            _mm256_load_pd(rows + corner[k + 4]), 1);
}

// The dot product of each lane's gradient row with (x, y, z): the rows of lanes k and k + 4
// share a register, are interleaved by pairs within each half and then gathered by component.
NIMBARA_AVX512 inline __m512d grad3(const double* rows, const unsigned* corner, __m512d x,
                                    __m512d y, __m512d z) {
  const __m512d a = rowPair(rows, corner, 0), b = rowPair(rows, corner, 1);
  const __m512d c = rowPair(rows, corner, 2), d = rowPair(rows, corner, 3);
  const __m512d t0 = _mm512_unpacklo_pd(a, b), t1 = _mm512_unpackhi_pd(a, b);
  const __m512d t2 = _mm512_unpacklo_pd(c, d), t3 = _mm512_unpackhi_pd(c, d);
  const __m512i even = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
  const __m512i odd = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
  const __m512d g0 = _mm512_permutex2var_pd(t0, even, t2);
  const __m512d g1 = _mm512_permutex2var_pd(t1, even, t3);
  const __m512d g2 = _mm512_permutex2var_pd(t0, odd, t2);
  return _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(g0, x), _mm512_mul_pd(g1, y)),
                       _mm512_mul_pd(g2, z));
}

// avx2's noise3 on eight points.
NIMBARA_AVX512 inline __m512d noise3(__m512d px, __m512d py, __m512d pz) {
  alignas(32) unsigned cx[kWide], cy[kWide], cz[kWide];
  const __m512d x = lattice(px, cx), y = lattice(py, cy), z = lattice(pz, cz);
  const __m512d u = fade(x), v = fade(y), w = fade(z);
  unsigned corner[4][kWide];
  avx2::cornerRows(cx, cy, cz, corner);
  const double* near = avx2::kFlatGrad3.data();
  const double* far = avx2::kFlatGrad3.data() + 4;
  const __m512d one = _mm512_set1_pd(1.0);
  const __m512d x1 = _mm512_sub_pd(x, one), y1 = _mm512_sub_pd(y, one), z1 = _mm512_sub_pd(z, one);
  return lerp(w,
              lerp(v, lerp(u, grad3(near, corner[0], x, y, z), grad3(near, corner[1], x1, y, z)),
                   lerp(u, grad3(near, corner[2], x, y1, z), grad3(near, corner[3], x1, y1, z))),
              lerp(v, lerp(u, grad3(far, corner[0], x, y, z1), grad3(far, corner[1], x1, y, z1)),
                   lerp(u, grad3(far, corner[2], x, y1, z1), grad3(far, corner[3], x1, y1, z1))));
}

}  // namespace

NIMBARA_AVX512 double fbm(const double* table, const HostVector& p, OctaveCount count) {
  // Eight lanes only for whole registers of whole octaves; the rest as the AVX2 path has it.
  const int last = count.fraction > 0.0 ? count.whole + 1 : count.whole;
  if (last != count.whole || last % avx2::kLanes != 0) return avx2::fbm(table, p, count);
  static_assert(kFbmTableSize <= kMaxTurbulenceOctaves, "offsets for every octave");
  const double lacunarity = table[0];
  const __m512d px = _mm512_set1_pd(p.x), py = _mm512_set1_pd(p.y), pz = _mm512_set1_pd(p.z);
  double f = 1.0;  // the frequency of octave i, by the scalar path's running products
  double sum = 0.0;
  int i = 0;
  for (; last - i >= kWide; i += kWide) {
    double fk[kWide];
    fk[0] = f;
    for (int k = 1; k < kWide; ++k) fk[k] = fk[k - 1] * lacunarity;
    f = fk[kWide - 1] * lacunarity;
    const __m512d fi = _mm512_set_pd(fk[7], fk[6], fk[5], fk[4], fk[3], fk[2], fk[1], fk[0]);
    const __m512d wi = i == 0 ? _mm512_set_pd(table[7], table[6], table[5], table[4], table[3],
                                              table[2], table[1], 1.0)
                              : _mm512_loadu_pd(table + i);
    const __m512d n = _mm512_mul_pd(
        noise3(_mm512_add_pd(_mm512_mul_pd(px, fi), _mm512_loadu_pd(&kOffsetByAxis[0][i])),
               _mm512_add_pd(_mm512_mul_pd(py, fi), _mm512_loadu_pd(&kOffsetByAxis[1][i])),
               _mm512_add_pd(_mm512_mul_pd(pz, fi), _mm512_loadu_pd(&kOffsetByAxis[2][i]))),
        wi);
    sum = avx2::addLanes(sum, _mm512_castpd512_pd256(n));
    sum = avx2::addLanes(sum, _mm512_extractf64x4_pd(n, 1));
  }
  for (; i < last; i += avx2::kLanes) sum = avx2::addRegister(table, p, i, f, sum);
  return sum;
}

}  // namespace host::noise::detail::avx512
#endif
