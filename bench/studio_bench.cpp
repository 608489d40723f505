// The studio's latency: a parameter change through the HTTP API to the finished 512×512
// sphere, and to its first coarse picture, against a bare in-process render of the same
// pixels into the same kind of file.
#if defined(NIMBARA_STUDIO)

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bench.h"
#include "host/host.h"
#include "host/image.h"
#include "host/image_stream.h"
#include "session/module.h"
#include "session/render.h"
#include "session/session.h"
#include "studio.h"

namespace {

namespace fs = std::filesystem;

const int32_t kThreads = static_cast<int32_t>(std::thread::hardware_concurrency());

// The benchmark process's host, which the sample benchmarks share.
struct Loaded {
  Loaded()
      : host(bench::LoadedHost()),
        module{*host.findShaderPlugin(nrender::kNimbaraId),
               *host.description(nrender::kNimbaraId)} {}
  host::Host& host;
  nrender::Module module;
};

Loaded& Module() {
  static Loaded loaded;
  return loaded;
}

std::vector<fs::path> library() {
  return {fs::path(NIMBARA_SOURCE_DIR) / "presets"};
}

nrender::Setting jovian() {
  nrender::Setting s;
  s.kind = nrender::Setting::Kind::Preset;
  s.text = "jovian";
  return s;
}

// The server started once for the benchmarks that use it.
struct Server {
  Server()
      : studio(nrender::StudioConfig{
            Module().host.table(), Module().module, library(), {}, {jovian()}, kThreads, {}}) {
    studio.bind(0);
    thread = std::thread([this] { studio.serve(); });
    client = std::make_unique<httplib::Client>("127.0.0.1", studio.port());
    headers = {{"X-Nimbara-Token", studio.token()}};
  }
  ~Server() {
    studio.stop();
    thread.join();
  }
  // A change of NIMBARA_FLOW_STRENGTH between two values, so that every round changes.
  void change(int round) {
    const std::string body =
        std::string("{\"NIMBARA_FLOW_STRENGTH\": ") + (round % 2 == 0 ? "0.02" : "0.03") + "}";
    const httplib::Result r = client->Post("/api/parameters", headers, body, "application/json");
    if (!r || r->status != 200) std::abort();
  }
  size_t render(const std::string& size) {
    const httplib::Result r = client->Get("/api/render.png?view=sphere&size=" + size, headers);
    if (!r || r->status != 200) std::abort();
    return r->body.size();
  }
  nrender::Studio studio;
  std::thread thread;
  std::unique_ptr<httplib::Client> client;
  httplib::Headers headers;
};

Server& TheServer() {
  static Server server;
  return server;
}

void BM_StudioChangeToSphere(benchmark::State& state) {
  Server& server = TheServer();
  int round = 0;
  for (auto _ : state) {
    server.change(round++);
    benchmark::DoNotOptimize(server.render("512x512"));
  }
}
BENCHMARK(BM_StudioChangeToSphere)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StudioChangeToCoarseSphere(benchmark::State& state) {
  Server& server = TheServer();
  int round = 0;
  for (auto _ : state) {
    server.change(round++);
    benchmark::DoNotOptimize(server.render("64x64"));
  }
}
BENCHMARK(BM_StudioChangeToCoarseSphere)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same sphere rendered on all cores straight from a node into a PNG file.
void BM_BareSphere(benchmark::State& state) {
  Loaded& loaded = Module();
  nrender::Session session(loaded.module.description, loaded.module.plugin, false, library(),
                           [](const std::string&) {});
  HostNode* node = session.createNimbara();
  host::Document document = session.apply(node, {jovian()}).document();
  nrender::ViewOptions view;
  view.kind = nrender::ViewKind::Sphere;
  view.width = view.height = 512;
  const fs::path file = fs::temp_directory_path() / "nimbara-bench-bare-sphere.png";
  std::optional<host::SrgbLevels> levels;
  const nrender::PixelEncoding encoding =
      nrender::encodingFor(host::ImageFormat::Png, 8, document, loaded.host.table(), levels);
  const std::atomic<bool> cancel{false};
  for (auto _ : state) {
    nrender::Renderer renderer(loaded.host.table(), node, view);
    const nrender::PreparedRender prepared(renderer, document);
    std::string error;
    std::unique_ptr<host::ImageStream> stream = host::ImageStream::open(
        file, host::ImageFormat::Png, 512, 512, 4, host::PngOptions{}, host::ExrOptions{}, error);
    if (stream == nullptr || !renderer.render(*stream, encoding, kThreads, nullptr, cancel, error))
      std::abort();
  }
  std::error_code ec;
  fs::remove(file, ec);
}
BENCHMARK(BM_BareSphere)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

#endif  // NIMBARA_STUDIO
