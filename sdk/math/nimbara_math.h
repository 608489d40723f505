// pow, sin, cos, atan2 and acos that give the same bits on every platform and compiler: they
// use only IEEE basic operations (+ - * /, sqrt, comparisons, conversions and bit
// manipulation), no fused multiply-add, no extended precision and no maths library, and must
// be compiled without contraction (-ffp-contract=off, /fp:precise). Intermediate results are
// carried as unevaluated sums of two doubles (hi + lo), so the results are nearly always
// correctly rounded (tests/math_test.cpp measures the error).
//
// Special values follow C99 Annex F. NaN results have fixed bits, those of glibc on x86-64: a
// NaN argument comes back quieted with its payload, an invalid operation gives the negative
// default NaN (acos of |x| > 1 the positive one).
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "nimbara_math_tables.h"

namespace nbmath {
namespace detail {

inline constexpr std::uint64_t kSignBit = 0x8000000000000000u;
inline constexpr std::uint64_t kInfBits = 0x7FF0000000000000u;
inline constexpr std::uint64_t kQuietBit = 0x0008000000000000u;
inline constexpr std::uint64_t kOneBits = 0x3FF0000000000000u;
inline constexpr std::uint64_t kMantissa = 0x000FFFFFFFFFFFFFu;

inline std::uint64_t toBits(double x) {
  return std::bit_cast<std::uint64_t>(x);
}
inline double fromBits(std::uint64_t b) {
  return std::bit_cast<double>(b);
}
inline double infinity() {
  return fromBits(kInfBits);
}
inline double quiet(double x) {
  return fromBits(toBits(x) | kQuietBit);
}
inline double invalidNaN() {
  return fromBits(0xFFF8000000000000u);
}
inline bool isSignalingNaN(std::uint64_t b) {
  return (b & ~kSignBit) > kInfBits && (b & kQuietBit) == 0;
}
// 2^n for -1022 <= n <= 1023.
inline double powerOfTwo(int n) {
  return fromBits(static_cast<std::uint64_t>(n + 1023) << 52);
}

// hi + lo, the exact value of a sum or product.
struct Pair {
  double hi, lo;
};

// a + b exactly, for |a| >= |b| (or a == 0).
inline Pair quickSum(double a, double b) {
  const double s = a + b;
  return {s, b - (s - a)};
}

inline Pair twoSum(double a, double b) {
  const double s = a + b;
  const double bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}

// a = ah + al with halves of 26 bits or fewer (Dekker), for |a| below 2^995.
inline void split(double a, double& ah, double& al) {
  constexpr double kSplitter = 134217729.0;  // 2^27 + 1
  const double c = kSplitter * a;
  ah = c - (c - a);
  al = a - ah;
}

// a * b exactly, a given also split (the tables hold their entries' splits), for no
// underflow of the error.
inline Pair twoProduct(double a, double ah, double al, double b) {
  const double p = a * b;
  double bh, bl;
  split(b, bh, bl);
  return {p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
}

inline Pair twoProduct(double a, double b) {
  double ah, al;
  split(a, ah, al);
  return twoProduct(a, ah, al, b);
}

// Rounds to the nearest integer (ties to even) for |x| < 2^51.
inline double roundToInteger(double x) {
  constexpr double kShift = 0x1.8p52;
  return (x + kShift) - kShift;
}

// ---------------------------------------------------------------------------------------
// pow

// 0: not an integer, 1: an odd integer, 2: an even integer (and infinities).
inline int integerKind(std::uint64_t iy) {
  const int e = static_cast<int>((iy >> 52) & 0x7FF);
  if (e < 0x3FF) return (iy << 1) == 0 ? 2 : 0;
  if (e >= 0x3FF + 53) return 2;
  const std::uint64_t unit = std::uint64_t{1} << (0x3FF + 52 - e);
  if ((iy & (unit - 1)) != 0) return 0;
  return (iy & unit) != 0 ? 1 : 2;
}

// log(x) for positive finite x given as bits. x = 2^k z with z in [kLogOffset, 2 kLogOffset)
// and z = c (1 + r), c the centre of one of 128 intervals; r is exact as a pair.
inline Pair logPair(std::uint64_t ix) {
  int k = 0;
  if (ix < 0x0010000000000000u) {  // subnormal
    ix = toBits(fromBits(ix) * 0x1p52);
    k = -52;
  }
  const std::uint64_t t = ix - kLogOffset;
  k += static_cast<int>(static_cast<std::int64_t>(t) >> 52);
  const LogEntry& e = kLogTable[(t >> 45) & 127];
  const double z = fromBits(ix - (t & 0xFFF0000000000000u));
  const Pair zc = twoProduct(e.invc, e.invcHigh, e.invcLow, z);
  // zc.hi - 1 is exact, and a multiple of 2^-53 at least as large as zc.lo unless 0.
  const Pair r = quickSum(zc.hi - 1.0, zc.lo);
  const double rh = r.hi;
  const Pair r2 = twoProduct(rh, rh);
  // log(1 + r) = r - r^2/2 + r^3 (1/3 - r/4 + ... + r^6/9), |r| < 2^-8, evaluated in
  // independent pieces (short chains of dependent operations are faster).
  const double r4 = r2.hi * r2.hi;
  const double tail =
      rh * r2.hi *
      ((1.0 / 3 - 0.25 * rh) + r2.hi * (0.2 - rh / 6) + r4 * ((1.0 / 7 - 0.125 * rh) + r2.hi / 9));
  const double kd = k;
  // Each sum's first term is the larger: |log c| >= |r| except for c = 1, where it is 0.
  const Pair a = quickSum(kd * kLn2Hi, e.logcHi);
  const Pair b = quickSum(a.hi, rh);
  const Pair c = quickSum(b.hi, -0.5 * r2.hi);
  const double lo = ((kd * kLn2Lo + e.logcLo) + (a.lo + b.lo)) +
                    ((c.lo + r.lo) + (tail - (0.5 * r2.lo + rh * r.lo)));
  return quickSum(c.hi, lo);
}

// sign * e^(eh + el) for -746 <= eh <= 710, correctly rounded also where it is subnormal.
inline double expPair(double eh, double el, double sign) {
  const double kd = roundToInteger(eh * k128ByLn2);
  const auto ki = static_cast<std::int64_t>(kd);
  // eh + el = kd ln2/128 + r, |r| < ln2/256 (a little more).
  const Pair r1 = twoSum(eh, -kd * kLn2By128Hi);  // kd * kLn2By128Hi is exact
  const Pair r = twoSum(r1.hi, r1.lo + (el - kd * kLn2By128Lo));
  const double rh = r.hi, rl = r.lo;
  const double r2 = rh * rh;  // its rounding error is below 2^-70 of the result
  // e^r - 1 = r + r^2/2 + r^3 (1/6 + r/24 + r^2/120 + r^3/720).
  const double tail = rh * r2 * ((1.0 / 6 + rh / 24) + r2 * (1.0 / 120 + rh / 720));
  const Pair p = quickSum(rh, 0.5 * r2);
  const double pl = (p.lo + rl) + (rh * rl + tail);
  const double* tj = kExp2Table[ki & 127];
  const Pair tp = twoProduct(tj[0], tj[2], tj[3], p.hi);
  const Pair s = quickSum(tj[0], tp.hi);
  const double lo = (s.lo + tp.lo) + ((tj[0] * pl + tj[1]) + tj[1] * p.hi);
  // The result is (s.hi + lo) 2^m, s.hi + lo in [0.99, 2.01).
  const int m = static_cast<int>(ki >> 7);  // floor(ki / 128)
  if (m > -1022 && m < 1023) return sign * ((s.hi + lo) * powerOfTwo(m));
  if (m >= 1023) return sign * (((s.hi + lo) * powerOfTwo(m - 3)) * 8.0);
  // Towards the subnormals: w = (s.hi + lo) 2^(m + 1022), exact, and the result w 2^-1022.
  // Below 1, w is rounded to a multiple of 2^-52 by adding 1, once.
  const double scale = powerOfTwo(m + 1022);
  const double wh = s.hi * scale, wl = lo * scale;
  if (wh > 1.0 || (wh == 1.0 && wl >= 0)) return sign * ((wh + wl) * 0x1p-1022);
  const Pair u = twoSum(1.0, wh);
  const double rounded = u.hi + (u.lo + wl);
  return sign * ((rounded - 1.0) * 0x1p-1022);
}

}  // namespace detail

// x^y, with pow(x, +-0) = 1 and pow(1, y) = 1 even for a quiet NaN.
inline double pow(double x, double y) {
  using namespace detail;
  std::uint64_t ix = toBits(x);
  const std::uint64_t iy = toBits(y);
  const std::uint64_t ax = ix & ~kSignBit, ay = iy & ~kSignBit;
  if (ay == 0) return isSignalingNaN(ix) ? quiet(x) : 1.0;
  if (ix == kOneBits) return isSignalingNaN(iy) ? quiet(y) : 1.0;
  if (ax > kInfBits) {
    // A negative NaN to an odd power comes back positive, as the sign of the result is flipped.
    if (ay < kInfBits && integerKind(iy) == 1) return fromBits((ix | kQuietBit) & ~kSignBit);
    return quiet(x);
  }
  if (ay > kInfBits) return quiet(y);
  if (ay == kInfBits) {
    if (ax == kOneBits) return 1.0;  // x = -1
    return (ax < kOneBits) == ((iy >> 63) == 0) ? 0.0 : infinity();
  }
  double sign = 1.0;
  if ((ix >> 63) != 0) {
    const int kind = integerKind(iy);
    if (kind == 1) {
      sign = -1.0;
    } else if (kind == 0 && ax != 0 && ax != kInfBits) {
      return invalidNaN();
    }
    ix = ax;
  }
  if (ax == 0) return y < 0 ? sign * infinity() : sign * 0.0;
  if (ax == kInfBits) return y < 0 ? sign * 0.0 : sign * infinity();
  if (ax == kOneBits) return sign;
  // |log x| >= 2^-54 for x != 1, so beyond 2^64 only overflow or underflow is left.
  if (ay >= 0x43F0000000000000u) {
    return (ax < kOneBits) == ((iy >> 63) == 0) ? sign * 0.0 : sign * infinity();
  }
  const Pair l = logPair(ix);
  const double eh = y * l.hi;
  if (eh > 710) return sign * infinity();
  if (eh < -746) return sign * 0.0;
  const Pair e = twoProduct(y, l.hi);
  return expPair(e.hi, e.lo + y * l.lo, sign);
}

// ---------------------------------------------------------------------------------------
// sin, cos

namespace detail {

// Adds v at bit 32 pos of z, carrying upwards (z has enough limbs for the carry).
inline void addAt(std::uint32_t* z, int pos, std::uint64_t v) {
  std::uint64_t carry = v;
  for (int i = pos; carry != 0; ++i) {
    const std::uint64_t s = static_cast<std::uint64_t>(z[i]) + (carry & 0xFFFFFFFFu);
    z[i] = static_cast<std::uint32_t>(s);
    carry = (carry >> 32) + (s >> 32);
  }
}

// The 32 bits of z from bit pos up; bits below 0 and above the limbs are 0.
inline std::uint32_t bitsAt(const std::uint32_t* z, int limbs, int pos) {
  auto limb = [&](int i) -> std::uint64_t { return i >= 0 && i < limbs ? z[i] : 0; };
  const int i = pos >= 0 ? pos / 32 : -((31 - pos) / 32);
  const int shift = pos - 32 * i;
  const std::uint64_t both = limb(i) | (limb(i + 1) << 32);
  return static_cast<std::uint32_t>(both >> shift);
}

// x = n pi/2 + r for x >= 2^20 (Payne-Hanek): x = m 2^e is multiplied by the bits of 2/pi
// that matter modulo 4, in integers. Returns n mod 4.
inline int reduceLarge(double x, Pair& r) {
  const std::uint64_t ix = toBits(x);
  const int e = static_cast<int>(ix >> 52) - 1023 - 52;  // >= -32
  const std::uint64_t m = (ix & kMantissa) | (kMantissa + 1);
  // Limb k of 2/pi weighs m 2^(e - 32k - 32); from those of weight 4 up, it adds multiples of 4.
  const int k0 = e >= 34 ? (e - 34) / 32 + 1 : 0;
  const int s = e - 32 * k0 - 32;  // weight of limb k0, in [-64, 1]
  constexpr int kLimbs = 8;        // of 2/pi: the product's error is below 2^-200
  std::uint32_t z[kLimbs + 2] = {};
  const std::uint64_t mh = m >> 32, ml = m & 0xFFFFFFFFu;
  for (int i = 0; i < kLimbs; ++i) {
    const std::uint64_t p = kTwoByPiBits[k0 + i];
    addAt(z, kLimbs - 1 - i, ml * p);
    addAt(z, kLimbs - i, mh * p);
  }
  // x 2/pi = z 2^-f; the integer part's low two bits are n, the next 192 the fraction.
  const int f = 32 * (kLimbs - 1) - s;
  int n = static_cast<int>(bitsAt(z, kLimbs + 2, f) & 3);
  std::uint32_t frac[6];
  for (int j = 0; j < 6; ++j) frac[j] = bitsAt(z, kLimbs + 2, f - 32 * (j + 1));
  double sign = 1.0;
  if ((frac[0] >> 31) != 0) {  // fraction >= 1/2: take fraction - 1
    ++n;
    sign = -1.0;
    std::uint64_t borrow = 0;
    for (int j = 5; j >= 0; --j) {
      const std::uint64_t d = 0 - static_cast<std::uint64_t>(frac[j]) - borrow;
      frac[j] = static_cast<std::uint32_t>(d);
      borrow = (d >> 32) != 0 ? 1 : 0;
    }
  }
  Pair v{0.0, 0.0};
  double weight = 0x1p-192;
  for (int j = 5; j >= 0; --j, weight *= 0x1p32) {
    const Pair t = twoSum(v.hi, frac[j] * weight);
    v = quickSum(t.hi, t.lo + v.lo);
  }
  const Pair p = twoProduct(v.hi, kPiBy2Hi);
  const Pair q = quickSum(p.hi, p.lo + v.hi * kPiBy2Lo + v.lo * kPiBy2Hi);
  r = {sign * q.hi, sign * q.lo};
  return n & 3;
}

// x = n pi/2 + r, |r| <= pi/4 (a little more), for finite x >= 0. Returns n mod 4.
inline int reduce(double x, Pair& r) {
  if (x <= kPiBy4Hi) {
    r = {x, 0.0};
    return 0;
  }
  if (x >= 0x1p20) return reduceLarge(x, r);
  // Cody-Waite: pi/2 in four parts, the first three short enough that n times them is exact.
  const double n = roundToInteger(x * k2ByPi);
  const double a = x - n * kPiBy2Part1;  // exact
  const Pair b = twoSum(a, -n * kPiBy2Part2);
  const Pair c = twoSum(b.hi, -n * kPiBy2Part3);
  r = twoSum(c.hi, (c.lo + b.lo) - n * kPiBy2Part4);
  return static_cast<int>(static_cast<std::int64_t>(n) & 3);
}

// sin(r) or cos(r) for |r| <= pi/4 + a little: r = j/64 + t, |t| <= 1/128, from the tables
// and short series in t.
inline double sinCosKernel(Pair r, bool cosine) {
  double sign = 1.0;
  if (r.hi < 0) {
    r = {-r.hi, -r.lo};
    if (!cosine) sign = -1.0;
  }
  const int j = static_cast<int>(r.hi * 64 + 0.5);
  // The difference is exact, and a multiple of r.hi's ulp: 0 or larger than r.lo.
  const Pair t = quickSum(r.hi - j * 0x1p-6, r.lo);
  const double th = t.hi, t2 = th * th;
  const double sinTail = th * t2 * (-1.0 / 6 + t2 * (1.0 / 120 + t2 * (-1.0 / 5040)));
  const double cosTail = t2 * (-0.5 + t2 * (1.0 / 24 + t2 * (-1.0 / 720 + t2 * (1.0 / 40320))));
  const double* e = kSinCosTable[j];
  const double sh = e[0], sl = e[1], ch = e[2], cl = e[3];
  if (!cosine) {
    // sin(a + t) = sin a + cos a t + (cos a (sin t - t) + sin a (cos t - 1))
    const Pair p = twoProduct(ch, e[6], e[7], th);
    const Pair s = quickSum(sh, p.hi);  // sin a >= cos a / 128 but for a = 0
    const double lo =
        ((s.lo + p.lo) + (sl + ch * t.lo)) + ((cl * th + ch * sinTail) + sh * cosTail);
    return sign * (s.hi + lo);
  }
  // cos(a + t) = cos a - sin a t + (cos a (cos t - 1) - sin a (sin t - t))
  const Pair p = twoProduct(sh, e[4], e[5], th);
  const Pair s = quickSum(ch, -p.hi);
  const double lo = ((s.lo - p.lo) + (cl - sh * t.lo)) + ((ch * cosTail - sl * th) - sh * sinTail);
  return s.hi + lo;
}

}  // namespace detail

inline double sin(double x) {
  using namespace detail;
  const std::uint64_t ax = toBits(x) & ~kSignBit;
  if (ax < 0x3E40000000000000u) return x;  // |x| < 2^-27: x - x^3/6 rounds to x
  if (ax >= kInfBits) return ax > kInfBits ? quiet(x) : invalidNaN();
  Pair r;
  const int n = reduce(fromBits(ax), r);
  double v = detail::sinCosKernel(r, (n & 1) != 0);
  if ((n & 2) != 0) v = -v;
  return (toBits(x) >> 63) != 0 ? -v : v;
}

inline double cos(double x) {
  using namespace detail;
  const std::uint64_t ax = toBits(x) & ~kSignBit;
  if (ax < 0x3E40000000000000u) return 1.0;  // |x| < 2^-27: 1 - x^2/2 rounds to 1
  if (ax >= kInfBits) return ax > kInfBits ? quiet(x) : invalidNaN();
  Pair r;
  const int n = reduce(fromBits(ax), r);
  const double v = detail::sinCosKernel(r, (n & 1) == 0);
  return ((n + 1) & 2) != 0 ? -v : v;
}

// ---------------------------------------------------------------------------------------
// atan2, acos

namespace detail {

// atan(num / den) for 0 < num <= den, both pairs near 1 in size, num / den >= 2^-62:
// t = c + (t - c), c = j/64, and atan t = atan c + atan((t - c) / (1 + t c)).
inline Pair atanRatio(Pair num, Pair den) {
  const double th = num.hi / den.hi;
  const Pair p = twoProduct(th, den.hi);
  const double tl = ((num.hi - p.hi) - p.lo + num.lo - th * den.lo) / den.hi;
  const int j = static_cast<int>(th * 64 + 0.5);
  const double c = j * 0x1p-6;
  const Pair n = twoSum(th - c, tl);  // the difference is exact
  const Pair tc = twoProduct(th, c);
  const Pair d = quickSum(1.0, tc.hi);
  const double dl = d.lo + tc.lo + tl * c;
  const double uh = n.hi / d.hi;
  const Pair q = twoProduct(uh, d.hi);
  const double ul = ((n.hi - q.hi) - q.lo + n.lo - uh * dl) / d.hi;
  const double u2 = uh * uh;
  // atan u - u, |u| <= 1/128.
  const double tail =
      uh * u2 * (-1.0 / 3 + u2 * (0.2 + u2 * (-1.0 / 7 + u2 * (1.0 / 9 + u2 * (-1.0 / 11)))));
  const Pair s = twoSum(kAtanTable[j][0], uh);
  return quickSum(s.hi, s.lo + kAtanTable[j][1] + ul + tail);
}

// k + sign * v rounded, k = kHi + kLo.
inline double addRounded(double kHi, double kLo, double sign, Pair v) {
  const Pair s = twoSum(kHi, sign * v.hi);
  return s.hi + (s.lo + kLo + sign * v.lo);
}

}  // namespace detail

inline double atan2(double y, double x) {
  using namespace detail;
  const std::uint64_t ix = toBits(x), iy = toBits(y);
  const std::uint64_t ax = ix & ~kSignBit, ay = iy & ~kSignBit;
  if (ax > kInfBits) return quiet(x);
  if (ay > kInfBits) return quiet(y);
  const bool xNegative = (ix >> 63) != 0;
  const double ySign = (iy >> 63) != 0 ? -1.0 : 1.0;
  if (ay == 0) return ySign * (xNegative ? kPiHi : 0.0);
  if (ax == 0) return ySign * kPiBy2Hi;
  if (ax == kInfBits) {
    if (ay == kInfBits) return ySign * (xNegative ? kThreePiBy4Hi : kPiBy4Hi);
    return ySign * (xNegative ? kPiHi : 0.0);
  }
  if (ay == kInfBits) return ySign * kPiBy2Hi;
  const bool swapped = ay > ax;
  double num = fromBits(swapped ? ax : ay), den = fromBits(swapped ? ay : ax);
  if (num / den < 0x1p-60) {
    // atan t rounds to t; added to a multiple of pi/2 it vanishes.
    if (!swapped) return xNegative ? ySign * kPiHi : y / x;
    return ySign * kPiBy2Hi;
  }
  // Scaled exactly so that den is in [1, 2) and num at least 2^-61.
  if (den < 0x1p-1000) {
    num *= 0x1p200;
    den *= 0x1p200;
  } else if (den >= 0x1p1000) {
    num *= 0x1p-200;
    den *= 0x1p-200;
  }
  const double scale = powerOfTwo(1023 - static_cast<int>(toBits(den) >> 52));
  const Pair a = atanRatio({num * scale, 0.0}, {den * scale, 0.0});
  if (!swapped) {
    if (!xNegative) return ySign * (a.hi + a.lo);
    return ySign * addRounded(kPiHi, kPiLo, -1.0, a);
  }
  return ySign * addRounded(kPiBy2Hi, kPiBy2Lo, xNegative ? 1.0 : -1.0, a);
}

inline double acos(double x) {
  using namespace detail;
  const std::uint64_t ax = toBits(x) & ~kSignBit;
  if (ax > kInfBits) return quiet(x);
  if (ax > kOneBits) return fromBits(0x7FF8000000000000u);
  const bool negative = (toBits(x) >> 63) != 0;
  if (ax == kOneBits) return negative ? kPiHi : 0.0;
  if (ax < 0x3C60000000000000u) return kPiBy2Hi;  // |x| < 2^-57
  const double a = fromBits(ax);
  // s = sqrt(1 - a^2) as a pair; acos a = atan(s / a).
  Pair w;
  if (a >= 0.5) {
    const double d = 1.0 - a;  // exact
    const Pair sum = twoSum(1.0, a);
    const Pair p = twoProduct(d, sum.hi);
    w = quickSum(p.hi, p.lo + d * sum.lo);
  } else {
    const Pair sq = twoProduct(a, a);
    const Pair t = quickSum(1.0, -sq.hi);
    w = quickSum(t.hi, t.lo - sq.lo);
  }
  const double sh = std::sqrt(w.hi);
  const Pair sq = twoProduct(sh, sh);
  const Pair s = quickSum(sh, ((w.hi - sq.hi) - sq.lo + w.lo) / (2 * sh));
  Pair v;  // acos a as a pair
  if (s.hi <= a) {
    v = atanRatio(s, {a, 0.0});
  } else {
    const Pair t = atanRatio({a, 0.0}, s);
    const Pair u = twoSum(kPiBy2Hi, -t.hi);
    v = quickSum(u.hi, u.lo + kPiBy2Lo - t.lo);
  }
  if (!negative) return v.hi + v.lo;
  return addRounded(kPiHi, kPiLo, -1.0, v);
}

}  // namespace nbmath
