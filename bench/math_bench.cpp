// nbmath's functions against the maths library's, at the arguments the module and the host
// give them: gamma exponents on [0, 1), angles of a turn, directions about the origin.
#include <cmath>

#include "bench.h"
#include "nimbara_math.h"

namespace {

template <bool Ours>
struct Pow {
  explicit Pow(benchmark::State&) {}
  bench::Walk walk;
  double operator()() {
    const double x = walk.next().x;
    return Ours ? nbmath::pow(x, 1 / 2.2) : std::pow(x, 1 / 2.2);
  }
};

template <bool Ours>
struct Sin {
  explicit Sin(benchmark::State&) {}
  bench::Walk walk;
  double operator()() {
    const double x = 6.5 * walk.next().x - 3.25;
    return Ours ? nbmath::sin(x) : std::sin(x);
  }
};

template <bool Ours>
struct Atan2 {
  explicit Atan2(benchmark::State&) {}
  bench::Walk walk;
  double operator()() {
    const HostVector& p = walk.next();
    return Ours ? nbmath::atan2(p.y - 0.5, p.x - 0.5) : std::atan2(p.y - 0.5, p.x - 0.5);
  }
};

const bench::Add kAdd{
    {"MathPow", bench::Run<Pow<true>>, false},     {"StdPow", bench::Run<Pow<false>>, false},
    {"MathSin", bench::Run<Sin<true>>, false},     {"StdSin", bench::Run<Sin<false>>, false},
    {"MathAtan2", bench::Run<Atan2<true>>, false}, {"StdAtan2", bench::Run<Atan2<false>>, false},
};

}  // namespace
