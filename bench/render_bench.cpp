// Samples of a prepared Nimbara node from the real module, per flow mode, and the cost of
// the host services every sample calls.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench.h"
#include "host/host.h"
#include "host/objects.h"
#include "xnimbara.h"

namespace {

constexpr int32_t kNimbaraId = 1063165;

// Stands for no flow mode: the constructor then leaves the node's flow parameters alone and
// ignores Iterations.
constexpr int32_t kNoFlow = -1;

// Thread 0 prepares one node for all threads before the loop and releases it after; the
// benchmark's barriers at the start and end of the loop order that against the samples.
template <int32_t FlowMode, int32_t Iterations, int32_t Storms = 0>
struct Sample {
  // Each instantiation of Sample has its own Shared, which all its threads sample and only thread
  // 0 changes.
  struct Shared {
    host::NodePtr node;
    host::NodePtr linked;
    host::Document doc;
  };
  static Shared& shared() {
    static Shared s;
    return s;
  }

  // The thread index offsets the walk so that threads sample different points: thread 1 starts at
  // x = 0.47, thread 3 at 1.21, wrapped to 0.21.
  explicit Sample(benchmark::State& s) : state(s), walk(s.thread_index()) {
    if (state.thread_index() != 0) return;
    // Called for its effect: the plug-in folder has to be loaded before a node can be created from
    // it.
    bench::LoadedHost();
    Shared& sh = shared();
    sh.node.reset(host::createShader(kNimbaraId));
    if (FlowMode != kNoFlow) {
      // The flow octaves keep their default, 4.
      sh.node->container.setFloat(NIMBARA_FLOW_STRENGTH, 0.3);
      sh.node->container.setInt32(NIMBARA_FLOW_MODE, FlowMode);
      sh.node->container.setInt32(NIMBARA_FLOW_ITERATIONS, Iterations);
      sh.node->container.setFloat(NIMBARA_FLOW_SCALE, 4);
    }
    if (Storms > 0) sh.node->container.setInt32(NIMBARA_STORM_COUNT, Storms);
    if (FlowMode == NIMBARA_FLOW_MODE_SHADER) {
      // The container gets a raw pointer while Shared keeps ownership, so the linked shader has to
      // outlive its use by the node.
      sh.linked.reset(host::createShader(HOST_SHADER_COLOR));
      sh.node->container.setLink(NIMBARA_FLOW_SHADER, sh.linked.get());
    }
    host::setActiveDocument(&sh.doc);
    HostRenderSetup rs = host::renderSetupForDocument(sh.doc);
    host::prepareRender(sh.node.get(), &rs);
  }
  // Undoes the setup in reverse: render data is released while the node still exists, and the node
  // goes before the shader it links to. The next repetition builds both afresh.
  ~Sample() {
    if (state.thread_index() != 0) return;
    Shared& sh = shared();
    host::releaseRender(sh.node.get());
    host::setActiveDocument(nullptr);
    sh.node.reset();
    sh.linked.reset();
  }
  // A copy's destructor on thread 0 would release the shared node a second time.
  Sample(const Sample&) = delete;
  Sample& operator=(const Sample&) = delete;

  // Every thread samples the same prepared node at once; the context is local to the call, zeroed
  // except for its position.
  HostVector operator()() {
    HostSampleContext cx{};
    cx.position = walk.next();
    return host::sample(shared().node.get(), &cx);
  }

  benchmark::State& state;
  bench::Walk walk;
};

// The per-sample host services alone: a default render setup, the active document,
// gradient render data taken and released, one lookup.
struct HostServices {
  static HostGradient& gradient() {
    static HostGradient g;
    return g;
  }
  static host::Document& doc() {
    static host::Document d;
    return d;
  }

  explicit HostServices(benchmark::State& s)
      : state(s), table(host::defaultTable()), pos(0.1 * s.thread_index()) {
    if (state.thread_index() != 0) return;
    // The gradient is static and outlives a run, so it is emptied first; otherwise each run would
    // add two more knots and slow the lookups.
    gradient() = HostGradient();
    gradient().insertKnot(HostKnot{{0, 0.121, 0.729}, 1, 0, 0.5, 0, 2});
    gradient().insertKnot(HostKnot{{0.478, 1, 0.956}, 1, 1, 0.5, 0, 2});
    host::setActiveDocument(&doc());
  }
  ~HostServices() {
    if (state.thread_index() == 0) host::setActiveDocument(nullptr);
  }
  HostServices(const HostServices&) = delete;
  HostServices& operator=(const HostServices&) = delete;

  HostVector operator()() {
    HostRenderSetup rs;
    table.renderSetupInitDefault(&rs);
    rs.document = table.activeDocument();
    HostGradientRenderData* rd = nullptr;
    HostVector c{};
    // Render data is released only if it was obtained, the setup in either case. On failure the
    // call returns the zero vector.
    if (table.gradientPrepareRenderData(&gradient(), &rs, &rd) == HOST_OK && rd != nullptr) {
      c = table.gradientCalcPixel(rd, pos);
      table.gradientReleaseRenderData(rd);
    }
    table.renderSetupRelease(&rs);
    // Steps of 0.001 sweep the gradient from end to end in about 1,000 calls, then start again at
    // 0.
    pos += 0.001;
    if (pos > 1) pos = 0;
    return c;
  }

  benchmark::State& state;
  const HostTable& table;
  double pos;
};

// The last field adds a run at all hardware threads. main's ratios find SampleDefault and
// SampleStorms50 by name.
const bench::Add kAdd{
    {"SampleDefault", bench::Run<Sample<kNoFlow, 0>>, true},
    {"SampleStorms50", bench::Run<Sample<kNoFlow, 0, 50>>, true},
    {"SampleTurbulence1", bench::Run<Sample<NIMBARA_FLOW_MODE_TURBULENCE, 1>>, true},
    {"SampleTurbulence4", bench::Run<Sample<NIMBARA_FLOW_MODE_TURBULENCE, 4>>, true},
    {"SampleShader", bench::Run<Sample<NIMBARA_FLOW_MODE_SHADER, 1>>, true},
    {"SampleCurl1", bench::Run<Sample<NIMBARA_FLOW_MODE_CURL, 1>>, true},
    {"SampleCurl4", bench::Run<Sample<NIMBARA_FLOW_MODE_CURL, 4>>, true},
    {"HostServices", bench::Run<HostServices>, true},
};

}  // namespace

namespace bench {

// Both statics are initialised on the first call, host before loaded, and later calls only return
// the reference. A failed load aborts the process, so nothing is measured without the plug-ins.
host::Host& LoadedHost() {
  static host::Host host;
  static const bool loaded = [] {
    std::string error;
    if (!host.loadPluginFolder(NIMBARA_PLUGIN_DIR, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::abort();
    }
    return true;
  }();
  (void)loaded;
  return host;
}

}  // namespace bench
