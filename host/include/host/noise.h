// Procedural noise for shaders: Perlin's improved gradient noise in 3D and 4D, fractal sums of
// it (fbm, turbulence), and the C-ABI adapters the host function table points at.
//
// Every function here is pure: no allocation, no locks, no mutable global or thread-local
// state apart from the implementation choice below, so any number of threads may call them at
// once. Results are bit-identical on every platform for the same arguments: the noise uses only
// IEEE +, -, *, /, fabs, floor and exact double/integer conversions (build without fast-math
// and without FP contraction, as the project does). Only initFbm calls std::pow, once per table
// entry.
//
// Implementations: fbm and both turbulence forms have a scalar path everywhere and a vector
// path that evaluates several octaves at once: four per register on x86-64 processors with
// AVX2, two per register with NEON on arm64. The vector paths perform the same operations in the
// same order per octave (never fused multiply-add), so every path gives the same bits for every
// input. The vector path is used when the processor offers one, unless the environment variable
// NIMBARA_NOISE is "scalar" when the path is first needed, or setPath chooses otherwise. Every
// NaN result is the same quiet NaN, whatever the path or platform.
// noise3, noise4 and snoise evaluate one point and always take the scalar path.
//
// Value ranges (B3 and B4 bound the base noises, see kNoise3Bound / kNoise4Bound):
//   noise3, snoise           [-B3, B3], B3 = 1.0364; almost all values lie in [-1, 1]
//   noise4                   [-B4, B4], B4 = 1.5366
//   fbm                      |fbm| <= B3 * (sum of the octave weights used), see fbm
//   turbulence               absolute: [0, 2 * B3); signed: (-2 * B3, 2 * B3)
//   turbulence with time     absolute: [0, 2 * B4); signed: (-2 * B4, 2 * B4)
// A NaN or infinite coordinate or time gives NaN, and so does a finite one that overflows to
// infinity once scaled by an octave's frequency (beyond about 1e298 for 32 octaves).
// Otherwise results are finite, for fbm given a table initFbm filled from valid arguments.
#ifndef NIMBARA_HOST_NOISE_H
#define NIMBARA_HOST_NOISE_H

#include <cstdint>

#include "host_abi.h"

namespace host::noise {

// The spectral table filled by initFbm and read by fbm: kFbmTableSize doubles.
//   table[0]      the lacunarity (frequency ratio between octaves). Octave 0 always has
//                 weight 1, so it needs no entry.
//   table[i], i >= 1
//                 the weight of octave i, lacunarity^(-h * i), for the octaves that were
//                 prepared; 0 for the others.
// fbm never reads past table[kFbmTableSize - 1], so at most kFbmTableSize octaves are summed.
constexpr int kFbmTableSize = 20;
static_assert(kFbmTableSize == HOST_FBM_TABLE_SIZE);

// Octave count at which turbulence stops adding octaves (finer ones are below 2^-31 anyway).
constexpr int kMaxTurbulenceOctaves = 32;

// Bounds of the base noises: the largest value the fade-weighted sum of corner gradients can
// reach anywhere in a cell, whatever gradients the hash picks: 1.036354 and 1.536583 found by
// numerical maximisation, rounded up.
constexpr double kNoise3Bound = 1.0364;
constexpr double kNoise4Bound = 1.5366;

// Fills all kFbmTableSize entries of `table`. `octaves` is clamped to [0, kFbmTableSize]: the
// weights of octaves 1 .. octaves-1 are prepared, later entries are set to 0 (a table for 0
// or 1 octaves still gives octave 0 its weight of 1). Expects a finite lacunarity > 0 and a
// finite h; otherwise the weights, and so fbm, may be non-finite.
void initFbm(double* table, int32_t octaves, double lacunarity, double h);

// Fractal sum over octaves i = 0, 1, ...:
//   weight_i * noise3(p * lacunarity^i + o_i)
// with weight_0 = 1, weight_i = table[i] and fixed per-octave offsets o_i (which keep the
// lattice points of each octave away from axis-aligned sample lines such as x = 0).
// `octaves` may be fractional: the last octave is blended in by the fraction, so the result is
// continuous in `octaves`. Counts above kFbmTableSize (including +inf) sum kFbmTableSize
// octaves; zero, negative or NaN counts give 0. Not normalised:
//   |fbm| <= B3 * (1 + table[1] + ... + table[n-1] + fraction * table[n]).
// For the table initFbm(t, 20, 2.0, 0.5) and 20 octaves that is B3 * 3.4108 = 3.535; the
// values are mostly within [-1, 1].
double fbm(const double* table, HostVector p, double octaves);

// Sum over octaves i of noise3(p * 2^i + o_i) / 2^i, each term taken as its absolute value
// when `absolute` (a non-negative result), signed otherwise. Fractional counts blend the last
// octave in; counts above kMaxTurbulenceOctaves (including +inf) are capped there; zero,
// negative or NaN counts give 0. Range: see the top of this file.
double turbulence(HostVector p, double octaves, bool absolute);

// As above with noise4 and `time` as the fourth coordinate. Time is scaled with the octave
// like space (octave i samples time * 2^i), so finer octaves also change faster: the sum is an
// isotropic 4D fractal.
double turbulence(HostVector p, double time, double octaves, bool absolute);

// The shift of snoise's domain against the lattice of noise3: sqrt(3) - 1, (sqrt(5) - 1) / 2
// and sqrt(2) - 1. Such quadratic irrationals keep away from fractions: each differs from
// every p / q by more than 0.26 / q^2. So sample coordinates on a rational grid (a texture's
// u, v and w times a whole-number scale, say) never meet the lattice, and on the plane z = 0
// every sample is 0.41 of a cell away from it. 1 and the three roots are linearly independent
// over the rationals, so no rational line through the grid meets the lattice either.
constexpr double kSnoiseOffset[3] = {0.7320508075688772, 0.6180339887498949, 0.41421356237309515};

// Signed 3D gradient noise on the shifted domain, noise3(p + kSnoiseOffset): in [-B3, B3] and
// continuous like noise3, but not 0 at integer points, so samples at whole-number coordinates
// vary. Beyond about 2^51 in magnitude a coordinate absorbs the shift in rounding.
double snoise(HostVector p);

// Ken Perlin's improved noise (2002) in 3D: quintic fade, the 12 cube-edge gradients and his
// permutation table. Periodic with period 256 on every axis; exactly 0 at integer points.
// Lattice coordinates are reduced modulo 256 in a way defined for every double.
double noise3(HostVector p);

// The 4D form with time as fourth coordinate: the same construction with the 32 gradients
// that have one zero and three +-1 components. Exactly 0 at integer points; smooth in t.
double noise4(HostVector p, double t);

enum class Path {
  automatic,  // the fastest path the processor offers
  scalar,     // plain double arithmetic, on every processor
  avx2,       // four octaves per AVX2 register; falls back to scalar without AVX2
  neon,       // two octaves per NEON register on arm64; falls back to scalar elsewhere
  avx512,     // fbm with eight octaves per AVX-512 register, turbulence as avx2; falls back
              // to scalar without AVX-512F
};

// True when this build has the AVX2 path and the processor (and OS) can run it.
bool avx2Supported();

// True when this build has the AVX-512 path and the processor (and OS) can run it.
bool avx512Supported();

// True when this build has the NEON path (every arm64 build: arm64 processors all have it).
bool neonSupported();

// The fastest vector path this build and processor offer, Path::avx512, Path::avx2 or
// Path::neon, or Path::scalar when there is none: what Path::automatic chooses.
Path vectorPath();

// Chooses the implementation of fbm and turbulence for all threads from now on (calls already
// running finish on the old one) and returns the path now in use: never Path::automatic, and
// Path::scalar when a vector path was asked for on a processor or build without it.
Path setPath(Path requested);

// The path fbm and turbulence use now.
Path path();

// Adapters with the plain signatures of the host function table (HostTable::initFbm etc.).
namespace abi {
void initFbm(double* table, int32_t octaves, double lacunarity, double h) noexcept;
double fbm(const double* table, HostVector p, double octaves) noexcept;
double turbulence(HostVector p, double octaves, uint8_t absolute) noexcept;
double turbulenceTime(HostVector p, double time, double octaves, uint8_t absolute) noexcept;
double snoise(HostVector p) noexcept;
}  // namespace abi

}  // namespace host::noise

#endif
