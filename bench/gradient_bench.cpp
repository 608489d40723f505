// Building a gradient of 20,000 knots, as a long preset does: one by one in ascending, random
// and descending order of position, and all at once. Each iteration builds the whole gradient.
#include <algorithm>
#include <random>
#include <vector>

#include "bench.h"
#include "host/objects.h"

namespace {

enum class Order { Ascending, Random, Descending };

constexpr size_t kKnots = 20000;

template <Order O, bool AllAtOnce>
struct BuildGradient {
  explicit BuildGradient(benchmark::State&) {
    for (size_t i = 0; i < kKnots; ++i) {
      const double position = static_cast<double>(i) / kKnots;
      knots.push_back(HostKnot{HostVector{position, 0.5, 1 - position}, 1, position, 0.5,
                               static_cast<int32_t>(i), HOST_GRADIENT_INTERP_LINEAR});
    }
    if (O == Order::Descending) std::reverse(knots.begin(), knots.end());
    if (O == Order::Random) std::shuffle(knots.begin(), knots.end(), std::mt19937(1));
  }
  size_t operator()() {
    HostGradient g;
    if (AllAtOnce) {
      g.setKnots(knots);
    } else {
      for (const HostKnot& k : knots) g.insertKnot(k);
    }
    return g.renderData()->knots.size();
  }
  std::vector<HostKnot> knots;
};

const bench::Add kAdd{
    {"GradientInsertAscending", bench::Run<BuildGradient<Order::Ascending, false>>, false},
    {"GradientInsertRandom", bench::Run<BuildGradient<Order::Random, false>>, false},
    {"GradientInsertDescending", bench::Run<BuildGradient<Order::Descending, false>>, false},
    {"GradientSetKnotsRandom", bench::Run<BuildGradient<Order::Random, true>>, false},
};

}  // namespace
