// Shared pieces of the benchmarks: the point walk every kernel samples along, the measured
// loop, and the list of benchmarks that main() registers.
#pragma once

#include <benchmark/benchmark.h>

#include <vector>

#include "host_abi.h"

namespace host {
class Host;
}

namespace bench {

// The one host of the benchmark process, with the build's plug-in folder loaded: a process
// may hold only one.
host::Host& LoadedHost();

// Walks a point through [0, 1)^3 along an irrational direction, so that every call lands
// somewhere new while staying where texture coordinates live.
struct Walk {
  explicit Walk(int offset = 0) : p{0.1 + 0.37 * offset, 0.2, 0.3} { wrap(); }
  HostVector p;
  const HostVector& next() {
    p.x += 0.0137;
    p.y += 0.0211;
    p.z += 0.0059;
    wrap();
    return p;
  }
  // The band noise's point for the same step: x is 0, as in a sample's band lookup.
  HostVector nextBand() {
    const HostVector& q = next();
    return HostVector{0, q.y, q.z};
  }

 private:
  void wrap() {
    if (p.x >= 1) p.x -= 1;
    if (p.y >= 1) p.y -= 1;
    if (p.z >= 1) p.z -= 1;
  }
};

// The loop every benchmark measures; kept out of line so that a profiler can collect
// exactly this function (scripts/bench-callgrind.sh: --toggle-collect=*MeasuredLoop*).
template <typename Kernel>
[[gnu::noinline]] void MeasuredLoop(benchmark::State& state, Kernel& kernel) {
  for (auto _ : state) benchmark::DoNotOptimize(kernel());
}

// A kernel is constructed per benchmark thread (setup), called once per iteration, and
// destroyed after the loop.
template <typename Kernel>
void Run(benchmark::State& state) {
  Kernel kernel(state);
  MeasuredLoop(state, kernel);
  state.SetItemsProcessed(state.iterations());
}

struct Entry {
  const char* name;
  void (*run)(benchmark::State&);
  bool threaded;  // also measured at all hardware threads
};

// Benchmarks in the order they are listed; each source adds its own at static
// initialisation.
std::vector<Entry>& Entries();

struct Add {
  Add(std::initializer_list<Entry> entries) {
    for (const Entry& e : entries) Entries().push_back(e);
  }
};

}  // namespace bench
