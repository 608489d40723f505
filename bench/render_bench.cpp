// Samples per second of a prepared Nimbara node from the real module, and the cost of the
// host services every sample calls.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "host/objects.h"

namespace {

constexpr int32_t kNimbaraId = 1063165;

struct Loaded {
  Loaded() {
    std::string error;
    if (!host.loadPluginFolder(NIMBARA_PLUGIN_DIR, error)) {
      fprintf(stderr, "%s\n", error.c_str());
      std::abort();
    }
  }
  host::Host host;
};

Loaded& Module() {
  static Loaded loaded;
  return loaded;
}

struct Flow {
  int32_t mode;  // -1: none
  int32_t iterations;
};

// Samples a 256-row strip of the texture; each benchmark thread takes its own rows.
void SampleNode(benchmark::State& state, Flow flow) {
  static host::NodePtr node;
  static host::Document doc;
  if (state.thread_index() == 0) {
    Module();
    node.reset(host::createShader(kNimbaraId));
    if (flow.mode >= 0) {
      node->container.setFloat(1011, 0.3);  // flow strength
      node->container.setInt32(1013, flow.mode);
      node->container.setInt32(1016, flow.iterations);
      node->container.setFloat(1015, 4);
    }
    host::setActiveDocument(&doc);
    HostRenderSetup rs = host::renderSetupForDocument(doc);
    host::prepareRender(node.get(), &rs);
  }
  constexpr int kW = 512;
  int64_t i = state.thread_index();
  const int64_t step = state.threads();
  for (auto _ : state) {
    HostSampleContext cx{};
    cx.position = HostVector{(static_cast<double>(i % kW) + 0.5) / kW,
                             (static_cast<double>((i / kW) % 256) + 0.5) / 256, 0};
    benchmark::DoNotOptimize(host::sample(node.get(), &cx));
    i += step;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    host::releaseRender(node.get());
    host::setActiveDocument(nullptr);
    node.reset();
  }
}

void BM_SampleDefault(benchmark::State& state) {
  SampleNode(state, {-1, 0});
}
void BM_SampleTurbulence1(benchmark::State& state) {
  SampleNode(state, {0, 1});
}
void BM_SampleTurbulence4(benchmark::State& state) {
  SampleNode(state, {0, 4});
}
void BM_SampleCurl1(benchmark::State& state) {
  SampleNode(state, {2, 1});
}
void BM_SampleCurl4(benchmark::State& state) {
  SampleNode(state, {2, 4});
}

const int kAllThreads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

BENCHMARK(BM_SampleDefault)->Threads(1)->Threads(kAllThreads)->UseRealTime();
BENCHMARK(BM_SampleTurbulence1)->Threads(1)->Threads(kAllThreads)->UseRealTime();
BENCHMARK(BM_SampleTurbulence4)->Threads(1)->Threads(kAllThreads)->UseRealTime();
BENCHMARK(BM_SampleCurl1)->Threads(1)->Threads(kAllThreads)->UseRealTime();
BENCHMARK(BM_SampleCurl4)->Threads(1)->Threads(kAllThreads)->UseRealTime();

// The per-sample host services alone: a default render setup, the active document,
// gradient render data taken and released, one lookup.
void BM_PerSampleHostServices(benchmark::State& state) {
  const HostTable& t = host::defaultTable();
  static HostGradient gradient;
  static host::Document doc;
  if (state.thread_index() == 0) {
    gradient = HostGradient();
    gradient.insertKnot(HostKnot{{0, 0.121, 0.729}, 1, 0, 0.5, 0, 2});
    gradient.insertKnot(HostKnot{{0.478, 1, 0.956}, 1, 1, 0.5, 0, 2});
    host::setActiveDocument(&doc);
  }
  double pos = 0.1 * state.thread_index();
  for (auto _ : state) {
    HostRenderSetup rs;
    t.renderSetupInitDefault(&rs);
    rs.document = t.activeDocument();
    HostGradientRenderData* rd = nullptr;
    if (t.gradientPrepareRenderData(&gradient, &rs, &rd) == HOST_OK && rd != nullptr) {
      benchmark::DoNotOptimize(t.gradientCalcPixel(rd, pos));
      t.gradientReleaseRenderData(rd);
    }
    t.renderSetupRelease(&rs);
    pos += 0.001;
    if (pos > 1) pos = 0;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) host::setActiveDocument(nullptr);
}
BENCHMARK(BM_PerSampleHostServices)->Threads(1)->Threads(kAllThreads)->UseRealTime();

}  // namespace
