// A gradient's snapshot is its knots stably sorted by position, however they came in: one by
// one in any order (each taken in at its place) or all at once (sorted once).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "host/objects.h"

namespace {

using Knot = HostGradientRenderData::Knot;

bool sameBits(const Knot& a, const Knot& b) {
  return std::memcmp(&a.color, &b.color, sizeof a.color) == 0 &&
         std::memcmp(&a.position, &b.position, sizeof a.position) == 0 &&
         std::memcmp(&a.bias, &b.bias, sizeof a.bias) == 0 && a.interpolation == b.interpolation;
}

// Knots with many equal positions (which keep their order), positions outside [0, 1] and NaN
// (clamped), and brightness and bias that the snapshot folds in.
std::vector<HostKnot> randomKnots(std::mt19937& random, size_t count) {
  std::uniform_int_distribution<int> slot(0, 12);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<HostKnot> knots;
  for (size_t i = 0; i < count; ++i) {
    const int s = slot(random);
    const double position = s == 0   ? std::numeric_limits<double>::quiet_NaN()
                            : s == 1 ? -0.5
                            : s == 2 ? 1.5
                            : s <= 8 ? s / 8.0  // shared by many knots
                                     : unit(random);
    knots.push_back(HostKnot{HostVector{unit(random), unit(random), unit(random)},
                             0.5 + unit(random), position, unit(random), static_cast<int32_t>(i),
                             static_cast<int32_t>(i % 7)});
  }
  return knots;
}

void expectSnapshot(const HostGradient& g, const std::vector<HostKnot>& knots) {
  ASSERT_EQ(g.knots().size(), knots.size());
  for (const bool linear : {false, true}) {
    // What the snapshot is defined to be: each knot prepared, then a stable sort.
    std::vector<std::pair<double, size_t>> order;
    for (size_t i = 0; i < knots.size(); ++i) {
      const double p = knots[i].position;
      order.emplace_back(std::isnan(p) ? 0.0 : std::clamp(p, 0.0, 1.0), i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const HostGradientRenderData* got = g.renderData(linear);
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(got->knots.size(), knots.size());
    for (size_t i = 0; i < order.size(); ++i) {
      // The same knot alone in a gradient gives its prepared form.
      HostGradient one;
      one.insertKnot(knots[order[i].second]);
      ASSERT_TRUE(sameBits(got->knots[i], one.renderData(linear)->knots[0]))
          << "knot " << i << (linear ? " (linear)" : "");
    }
  }
}

TEST(GradientKnots, OneByOneAndAllAtOnceGiveTheStableSort) {
  std::mt19937 random(3);
  for (const size_t count : {size_t{1}, size_t{2}, size_t{9}, size_t{300}}) {
    SCOPED_TRACE(count);
    const std::vector<HostKnot> knots = randomKnots(random, count);
    HostGradient oneByOne;
    for (const HostKnot& k : knots) oneByOne.insertKnot(k);
    expectSnapshot(oneByOne, knots);
    HostGradient allAtOnce;
    ASSERT_TRUE(allAtOnce.setKnots(knots));
    expectSnapshot(allAtOnce, knots);
    // Changing a knot afterwards rebuilds the snapshot from the knots as they are.
    std::vector<HostKnot> changed = knots;
    changed.front().position = 0.3;
    oneByOne.setKnot(0, changed.front());
    expectSnapshot(oneByOne, changed);
    // Inserting after replacing continues from the replaced knots.
    changed.push_back(knots.back());
    allAtOnce.setKnots(std::vector<HostKnot>(changed.begin(), changed.end() - 1));
    allAtOnce.insertKnot(changed.back());
    expectSnapshot(allAtOnce, changed);
  }
}

TEST(GradientKnots, SettingNoKnotsEmptiesTheGradient) {
  HostGradient g;
  g.insertKnot(HostKnot{HostVector{1, 1, 1}, 1, 0.5, 0.5, 0, HOST_GRADIENT_INTERP_LINEAR});
  ASSERT_TRUE(g.setKnots({}));
  EXPECT_EQ(g.knotCount(), 0);
  EXPECT_EQ(g.renderData(), nullptr);
}

}  // namespace
