// The NEON path of the noise: as the AVX2 one, with two octaves per register (lane k holds
// octave i + k). Only vmulq/vaddq/vsubq, never vfmaq; and as everywhere, the build must not
// contract (GCC turns a separate multiply and add into fmla unless -ffp-contract=off).
#include "noise_kernels.h"

#ifdef NIMBARA_NOISE_NEON
#include <arm_neon.h>

namespace host::noise::detail::neon {

namespace {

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

}  // namespace

double fbm(const double* table, const HostVector& p, OctaveCount count) {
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
    sum = addOctave(sum, fbmOctave(p, i, frequency, i > 0 ? table[i] : 1.0), i, count);
  }
  return sum;
}

template <bool kAbsolute, bool kWithTime>
double turbulence(const HostVector& p, [[maybe_unused]] double time, OctaveCount count) {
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
    sum = addOctave(sum, turbulenceOctave<kAbsolute, kWithTime>(p, time, i), i, count);
  }
  return sum;
}

template double turbulence<false, false>(const HostVector&, double, OctaveCount);
template double turbulence<true, false>(const HostVector&, double, OctaveCount);
template double turbulence<false, true>(const HostVector&, double, OctaveCount);
template double turbulence<true, true>(const HostVector&, double, OctaveCount);

}  // namespace host::noise::detail::neon
#endif
