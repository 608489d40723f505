// The studio's HTTP API through a real server on 127.0.0.1, compared with nimbara-render.
#if defined(NIMBARA_STUDIO)

#include <httplib.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli_fixture.h"
#include "host/host.h"
#include "session/module.h"
#include "session/preset_library.h"
#include "studio.h"

namespace nbtest {
namespace {

// The module is loaded once for all the studio's tests.
nrender::Module& loadedModule(host::Host*& hostOut) {
  // Host and module are function-local statics, built on the first call in this order because the
  // module is loaded into the host. They are destroyed in reverse at exit, so the host outlives
  // the module, and the studio of a later test gets the same pair.
  static host::Host host;
  static nrender::Module module = nrender::loadModule(host, NIMBARA_PLUGIN_DIR);
  hostOut = &host;
  return module;
}

// Runs a fresh studio for each test on its own thread and talks to it through an HTTP client,
// while the inherited run() starts nimbara-render for the expected answer. SetUp binds, serves and
// connects in that order; TearDown stops and joins the server before the base class cleans up.
class StudioApi : public RenderCli {
 protected:
  void SetUp() override {
    RenderCli::SetUp();
    // A skip in the base fixture does not end this function by itself. Returning here leaves
    // studio_ null, which TearDown checks.
    if (IsSkipped()) return;
    out_ = root_ / "out";
    fs::create_directories(out_);
    host::Host* host = nullptr;
    const nrender::Module& module = loadedModule(host);
    // The studio starts from the jovian preset, so the command lines it is compared with must
    // start from `--preset jovian` or from the preset the studio reports.
    nrender::Setting preset;
    preset.kind = nrender::Setting::Kind::Preset;
    preset.text = "jovian";
    studio_ = std::make_unique<nrender::Studio>(nrender::StudioConfig{
        host->table(),
        module,
        // Absolute as the program's own path is (under Wine the build's paths have no drive).
        nrender::presetFolders(fs::absolute(exe_).parent_path(),
                               fs::path(NIMBARA_PRESETS_FROM_BINDIR)),
        fs::path(NIMBARA_SOURCE_DIR) / "apps" / "nimbara-studio" / "page",
        {preset},
        2,
        out_});
    // Port 0 lets the system pick a free port, so parallel runs do not collide. Binding comes
    // before the thread starts because the client below needs the real port from port().
    studio_->bind(0);
    // serve() occupies this thread until stop() takes effect. The lambda uses studio_ through
    // `this`, so the thread must be joined before the fixture goes away.
    server_ = std::thread([this] { studio_->serve(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", studio_->port());
    client_->set_read_timeout(60, 0);
    auth_ = {{"X-Nimbara-Token", studio_->token()}};
  }
  void TearDown() override {
    if (studio_) {
      // The server may not listen yet when a test ends at once.
      while (server_.joinable()) {
        // A stop() that comes before the server listens may be lost, so it is repeated until a
        // request gets no answer at all. joinable() stays true until join(), so once entered the
        // loop ends only by the break.
        studio_->stop();
        if (client_->Get("/api/parameters", auth_) == nullptr) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      server_.join();
    }
    RenderCli::TearDown();
  }

  // The result is empty when no answer came. Callers that use `->body` at once rely on the server
  // answering; the others test it first.
  httplib::Result get(const std::string& path) { return client_->Get(path, auth_); }

  // The line nimbara-render prints for `args`, without its prefix.
  std::string renderMessage(const std::vector<std::string>& args) {
    // Expects exit status 2 and takes the last line of the error output, since other lines may
    // come before it. A line without the prefix is returned whole, so that it shows up in the
    // caller's comparison.
    const Result r = run(args);
    EXPECT_EQ(r.status, 2) << r.err;
    const std::string prefix = "nimbara-render: ";
    std::string line = lines(r.err).empty() ? "" : lines(r.err).back();
    return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : line;
  }

  static std::string error(const std::string& message) {
    // dump() without an indent writes no spaces, so error("x") is {"error":"x"}. Tests compare
    // this with the whole response body.
    return nlohmann::json{{"error", message}}.dump();
  }

  // Starts a render job; its JSON answer.
  nlohmann::json startJob(const nlohmann::json& body, int status = 202) {
    // `status` is the expected answer: 202 for an accepted job, 400 or 409 in the tests of
    // refusals. Without an answer the result is a null JSON value, which is why callers check for
    // "id" before they use it.
    const httplib::Result r = client_->Post("/api/jobs", auth_, body.dump(), "application/json");
    EXPECT_TRUE(r) << body.dump();
    if (!r) return {};
    EXPECT_EQ(r->status, status) << body.dump() << ": " << r->body;
    return nlohmann::json::parse(r->body);
  }
  // The job once it has ended.
  nlohmann::json endedJob(int64_t id) {
    // Polls every 20 ms until the state is something other than "running", be it done, cancelled
    // or failed, so callers still have to check which. There is no time limit here; a lost answer
    // or a status other than 200 ends the wait with a null value.
    for (;;) {
      const httplib::Result r = get("/api/jobs/" + std::to_string(id));
      if (!r || r->status != 200) return {};
      nlohmann::json job = nlohmann::json::parse(r->body);
      if (job["state"] != "running") return job;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::vector<std::string> outputEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out_))
      names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to be comparable with a
    // sorted list. Folders, links and leftover temporaries are listed as well as pictures.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path out_;
  std::unique_ptr<nrender::Studio> studio_;
  // Destroying a thread that is still joinable ends the whole program, so TearDown has to join it
  // before the members are destroyed.
  std::thread server_;
  std::unique_ptr<httplib::Client> client_;
  httplib::Headers auth_;
};

TEST_F(StudioApi, TheTokenAndTheHostAreRequired) {
  const std::string t = studio_->token();
  const std::string port = std::to_string(studio_->port());
  // A base64 character carries 6 bits: 21 of them hold 126, so 128 bits need 22.
  EXPECT_GE(t.size(), 22u);  // 128 bits in base64
  // This is the URL form of the alphabet, with - and _ in place of + and /. The cases below put
  // the token into a query and a cookie unescaped, which depends on it.
  EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  struct Case {
    const char* what;
    std::string path;
    httplib::Headers headers;
    int status;
  };
  // Browsers share cookies between all ports of a host, so the cookie's name carries the port, and
  // one named for port 1 is refused even with the right value. The Host cases send a valid token,
  // so a 403 there comes from the host name or port alone. The path cases do too, so their 404
  // comes from the file lookup.
  const std::vector<Case> cases{
      {"no token", "/api/parameters", {}, 403},
      {"a wrong token", "/api/parameters", {{"X-Nimbara-Token", t + "x"}}, 403},
      {"a token's prefix", "/api/parameters?token=" + t.substr(0, 10), {}, 403},
      {"the token by header", "/api/parameters", {{"X-Nimbara-Token", t}}, 200},
      {"the token by query", "/api/parameters?token=" + t, {}, 200},
      {"the token by cookie",
       "/api/parameters",
       {{"Cookie", "a=b; nimbara_token_" + port + "=" + t}},
       200},
      {"another port's cookie", "/api/parameters", {{"Cookie", "nimbara_token_1=" + t}}, 403},
      {"a rebound host name",
       "/api/parameters",
       {{"X-Nimbara-Token", t}, {"Host", "evil.example:" + port}},
       403},
      {"localhost",
       "/api/parameters",
       {{"X-Nimbara-Token", t}, {"Host", "localhost:" + port}},
       200},
      {"another port", "/api/parameters", {{"X-Nimbara-Token", t}, {"Host", "127.0.0.1:1"}}, 403},
      {"a page file without the token", "/", {}, 403},
      {"a path out of the page", "/../../CMakeLists.txt", {{"X-Nimbara-Token", t}}, 404},
      {"an encoded path out of the page", "/%2e%2e/studio.cpp", {{"X-Nimbara-Token", t}}, 404},
      {"a file that is not the page's", "/studio.cpp", {{"X-Nimbara-Token", t}}, 404},
  };
  for (const Case& c : cases) {
    // Uses the client directly, because get() would add the valid token to every case.
    const httplib::Result r = client_->Get(c.path, c.headers);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    if (c.status != 200) {
      EXPECT_NE(r->body.find("\"error\""), std::string::npos) << c.what;
    }
  }
  // The query's token comes back as the page's cookie.
  const httplib::Result page = client_->Get("/?token=" + t);
  ASSERT_TRUE(page);
  // The name and value are those of the cookie case above, so the page's later requests pass
  // without the token in their address. The whole header is compared, attributes included.
  EXPECT_EQ(page->get_header_value("Set-Cookie"),
            "nimbara_token_" + port + "=" + t + "; Path=/; HttpOnly; SameSite=Strict");
}

TEST_F(StudioApi, BodiesOverOneMebibyteAreRefused) {
  const std::string preset = get("/api/preset")->body;
  // One byte over the limit: 1048576 + 1. A run of '#' is a single TOML comment, so the body has
  // no syntax error that could get it refused before its size does.
  const httplib::Result big =
      client_->Put("/api/preset", auth_, std::string((1 << 20) + 1, '#'), "text/plain");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(get("/api/preset")->body, preset);
  // Without the token the body is not even read: the answer is 403, or the connection closes
  // while the client still sends.
  const httplib::Result anonymous =
      client_->Put("/api/preset", std::string((1 << 20) + 1, '#'), "text/plain");
  if (anonymous) {
    EXPECT_EQ(anonymous->status, 403);
  }
  EXPECT_EQ(get("/api/preset")->body, preset);
}

// A client that stops half-way through its request holds one worker, not the server: another
// is answered long before the server's own 10 s read timeout would free a single worker.
TEST_F(StudioApi, ASlowClientDoesNotHoldUpTheOthers) {
  // Set on one thread and read on the other, hence atomic. `started` tells the test that the
  // request is under way, `release` lets the slow client give up.
  std::atomic<bool> started{false}, release{false};
  std::thread slow([&] {
    httplib::Client c("127.0.0.1", studio_->port());
    c.Post(
        "/api/parameters", auth_, 64,
        [&](size_t offset, size_t, httplib::DataSink& sink) {
          // The request announces 64 bytes but the first call sends 10. The client library then
          // calls again with offset 10, and that call blocks here, leaving the server waiting for
          // the other 54.
          if (offset == 0) {
            sink.write("{\"NIMBARA_", 10);
            started = true;
            return true;
          }
          while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          return false;  // the request is never finished
        },
        "application/json");
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  httplib::Client other("127.0.0.1", studio_->port());
  // Five seconds is below the server's 10 s timeout, so an answer in time cannot come from a
  // worker that the timeout freed.
  other.set_read_timeout(5, 0);
  const httplib::Result r = other.Get("/api/parameters", auth_);
  // The slow client is released and joined before the assertion, because a failing ASSERT returns
  // at once and would destroy a running thread. Without the release the join would never return.
  release = true;
  slow.join();
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
}

TEST_F(StudioApi, BadInputIsRefusedWithNimbaraRendersLineAndChangesNothing) {
  const std::string preset = get("/api/preset")->body;
  const std::string parameters = get("/api/parameters")->body;
  // Sent as a request body further down, where the position of the error is checked.
  const fs::path badPreset = writeFile("bad.toml", "[parameters]\nNIMBARA_FLOW_MODE = \"whirl\"\n");
  struct Case {
    const char* method;
    std::string path, body;
    std::vector<std::string> cli;  // nimbara-render's arguments for the same input
  };
  // The misspelt names and values are the input under test. The first two cases put a valid
  // strength of 0.5 before the bad entry: if the studio applied entries as it read them, the 0.5
  // would stay behind and the comparison at the end would fail.
  const std::vector<Case> cases{
      {"POST",
       "/api/parameters",
       R"({"NIMBARA_FLOW_STRENGTH": 0.5, "NIMBARA_FLOW_STRENGHT": 1})",
       {"--set", "NIMBARA_FLOW_STRENGTH=0.5", "--set", "NIMBARA_FLOW_STRENGHT=1"}},
      {"POST",
       "/api/parameters",
       R"({"NIMBARA_FLOW_STRENGTH": 0.5, "NIMBARA_FLOW_MODE": "whirl"})",
       {"--set", "NIMBARA_FLOW_STRENGTH=0.5", "--set", "NIMBARA_FLOW_MODE=whirl"}},
      {"POST",
       "/api/parameters",
       R"({"NIMBARA_FLOW_STRENGTH": 9})",
       {"--set", "NIMBARA_FLOW_STRENGTH=9"}},
      {"POST",
       "/api/parameters",
       R"({"NIMBARA_CURL_OFFSET": [1, 2]})",
       {"--set", "NIMBARA_CURL_OFFSET=1,2"}},
      {"PUT", "/api/link", R"({"target": "colour:1,0,0"})", {"--flow-shader", "colour:1,0,0"}},
      {"PUT", "/api/preset?name=jovain", "", {"--preset", "jovain"}},
      {"GET", "/api/render.png?size=0x0", "", {"--size", "0x0"}},
      {"GET", "/api/render.png?view=sphere&tilt=91", "", {"--view", "sphere", "--tilt", "91"}},
      {"GET", "/api/render.exr?depth=16", "", {"--depth", "16", "-o", "x.exr"}},
  };
  for (const Case& c : cases) {
    const std::string m = c.method;
    const httplib::Result r = m == "GET" ? get(c.path)
                              : m == "PUT"
                                  ? client_->Put(c.path, auth_, c.body, "application/json")
                                  : client_->Post(c.path, auth_, c.body, "application/json");
    ASSERT_TRUE(r) << c.path << " " << c.body;
    EXPECT_EQ(r->status, 400) << c.path << " " << c.body;
    // The expected text comes from running nimbara-render on the same input, not from a copy in
    // this test. Rewording a message in one program alone therefore fails here.
    EXPECT_EQ(r->body, error(renderMessage(c.cli))) << c.path << " " << c.body;
  }
  // Failures with no counterpart on the command line are refused all the same.
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/parameters", "{\"NIMBARA_FLOW_STRENGTH\": "},
           {"/api/parameters", "[1, 2]"},
           {"/api/parameters", "{\"NIMBARA_FLOW_STRENGTH\": null}"},
           {"/api/gradient", "{\"knots\": [{\"position\": 0.5}]}"},
           {"/api/gradient", "{\"knots\": []}"},
           {"/api/render.png?colour=red", ""},
       }) {
    const httplib::Result r = path.find("render") != std::string::npos ? get(path)
                              : path == "/api/gradient"
                                  ? client_->Put(path, auth_, body, "application/json")
                                  : client_->Post(path, auth_, body, "application/json");
    ASSERT_TRUE(r) << path << " " << body;
    EXPECT_EQ(r->status, 400) << path << " " << body;
    // With no command line to compare with, just the start of the body is checked: a JSON object
    // whose first key is "error".
    EXPECT_EQ(r->body.rfind("{\"error\":\"", 0), 0u) << r->body;
  }
  const httplib::Result put = client_->Put("/api/preset", auth_, readText(badPreset), "text/plain");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 400);
  EXPECT_NE(put->body.find("preset:2:21: "), std::string::npos) << put->body;

  // Both are compared as text with the snapshots from the start, after all the refusals, so a
  // change left by any of them shows.
  EXPECT_EQ(get("/api/preset")->body, preset);
  EXPECT_EQ(get("/api/parameters")->body, parameters);
}

TEST_F(StudioApi, ThePresetIsTheOneNimbaraRenderWrites) {
  // Three separate requests change parameters, link and gradient; one command line below makes the
  // same changes from the same starting preset. The two written presets must then agree byte for
  // byte.
  const httplib::Result changed = client_->Post(
      "/api/parameters", auth_,
      R"({"NIMBARA_FLOW_MODE": "curl", "NIMBARA_FLOW_STRENGTH": 0.03, "NIMBARA_CURL_OFFSET": [0.1, 0, 0.25]})",
      "application/json");
  ASSERT_TRUE(changed);
  ASSERT_EQ(changed->status, 200) << changed->body;
  const httplib::Result link =
      client_->Put("/api/link", auth_, R"({"target": "color:0.5,0.25,1"})", "application/json");
  ASSERT_TRUE(link);
  ASSERT_EQ(link->status, 200) << link->body;
  EXPECT_EQ(link->body, R"({"target":"color:0.5,0.25,1"})");
  const httplib::Result knots =
      client_->Put("/api/gradient", auth_,
                   R"({"knots": [{"position": 0, "color": [0, 0, 0.5], "interpolation": "linear"},
                    {"position": 1, "color": [1, 0.5, 0], "bias": 0.3}]})",
                   "application/json");
  ASSERT_TRUE(knots);
  ASSERT_EQ(knots->status, 200) << knots->body;
  const fs::path gradient = writeFile("gradient.toml", R"(
[[gradient]]
position = 0
color = [0, 0, 0.5]
interpolation = "linear"

[[gradient]]
position = 1
color = [1, 0.5, 0]
bias = 0.3
)");
  const Result cli =
      run({"--preset", "jovian", "--set", "NIMBARA_FLOW_MODE=curl", "--set",
           "NIMBARA_FLOW_STRENGTH=0.03", "--set", "NIMBARA_CURL_OFFSET=0.1,0,0.25", "--flow-shader",
           "color:0.5,0.25,1", "--preset", gradient.string(), "--write-preset", "-"});
  ASSERT_EQ(cli.status, 0) << cli.err;
  const httplib::Result preset = get("/api/preset");
  ASSERT_TRUE(preset);
  EXPECT_EQ(preset->body, cli.out);

  // The parameters tell the module's own enabling: curl flow disables turbulence's controls.
  const std::string params = get("/api/parameters")->body;
  EXPECT_NE(params.find(R"("symbol":"NIMBARA_FLOW_MODE")"), std::string::npos);

  // A preset put back gives the same settings; one loaded by name those of the library.
  const httplib::Result put = client_->Put("/api/preset", auth_, cli.out, "text/plain");
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 200) << put->body;
  EXPECT_EQ(get("/api/preset")->body, cli.out);
  // Loading by name must also drop the link and the gradient set above, since the result has to
  // equal what nimbara-render writes for ice_giant alone.
  ASSERT_EQ(client_->Put("/api/preset?name=ice_giant", auth_, "", "text/plain")->status, 200);
  const Result ice = run({"--preset", "ice_giant", "--write-preset", "-"});
  EXPECT_EQ(get("/api/preset")->body, ice.out);
  EXPECT_NE(get("/api/presets")->body.find(R"({"name":"jovian","summary":)"), std::string::npos);
}

TEST_F(StudioApi, PicturesAreNimbaraRendersBytes) {
  // Moves the studio off its starting preset, so pictures drawn from the preset instead of the
  // current settings would not go unnoticed.
  ASSERT_EQ(
      client_
          ->Post("/api/parameters", auth_, R"({"NIMBARA_FLOW_MODE": "curl"})", "application/json")
          ->status,
      200);
  const fs::path preset = writeFile("studio.toml", get("/api/preset")->body);
  struct Case {
    std::string query;
    std::vector<std::string> options;
    std::string extension;
  };
  // Query keys are the option names without their dashes. The texture case passes no --view, so it
  // also relies on texture being nimbara-render's default.
  const std::vector<Case> cases{
      {"view=sphere&size=96x64&rotate=30&tilt=20&limb=0.5&time=1.5",
       {"--view", "sphere", "--size", "96x64", "--rotate", "30", "--tilt", "20", "--limb", "0.5",
        "--time", "1.5"},
       "png"},
      {"view=texture&size=64x32&samples=2&depth=16",
       {"--size", "64x32", "--samples", "2", "--depth", "16"},
       "png"},
      {"view=sphere&size=48x48&exr-type=float",
       {"--view", "sphere", "--size", "48x48", "--exr-type", "float"},
       "exr"},
  };
  for (const Case& c : cases) {
    const httplib::Result r = get("/api/render." + c.extension + "?" + c.query);
    ASSERT_TRUE(r) << c.query;
    ASSERT_EQ(r->status, 200) << c.query << ": " << r->body;
    std::vector<std::string> args{"--preset", preset.string(), "-q", "-o",
                                  (root_ / ("cli." + c.extension)).string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Result cli = run(args);
    ASSERT_EQ(cli.status, 0) << cli.err;
    // Compared inside EXPECT_TRUE so that a failure prints the query and not two binary files.
    EXPECT_TRUE(r->body == readText(root_ / ("cli." + c.extension))) << c.query;
  }
}

TEST_F(StudioApi, JobsWriteNimbaraRendersFiles) {
  const fs::path preset = writeFile("studio.toml", get("/api/preset")->body);
  struct Case {
    nlohmann::json body;
    std::vector<std::string> options;
  };
  // Several bands each, so that the job renders them in more than one slice.
  const std::vector<Case> cases{
      {{{"file", "map.png"}, {"size", "512x96"}, {"depth", 16}, {"time", 0.5}},
       {"--size", "512x96", "--depth", "16", "--time", "0.5"}},
      {{{"file", "planet-1.exr"},
        {"view", "sphere"},
        {"size", "128x128"},
        {"samples", "2"},
        {"rotate", 40},
        {"exr-type", "float"}},
       {"--view", "sphere", "--size", "128x128", "--samples", "2", "--rotate", "40", "--exr-type",
        "float"}},
  };
  std::vector<std::string> files;
  for (const Case& c : cases) {
    const std::string file = c.body["file"];
    const nlohmann::json started = startJob(c.body);
    ASSERT_TRUE(started.contains("id")) << started.dump();
    EXPECT_EQ(started["file"], file);
    EXPECT_EQ(fs::path(started["path"].get<std::string>()), out_ / file);
    const nlohmann::json job = endedJob(started["id"]);
    ASSERT_EQ(job["state"], "done") << job.dump();
    EXPECT_EQ(job["error"], "");
    EXPECT_EQ(job["rows_done"], job["rows"]);
    EXPECT_EQ(job["fraction"], 1.0);
    EXPECT_EQ(job["bytes"], fs::file_size(out_ / file));

    // The reference picture goes into root_, not out_, so that the listing of the output folder
    // below holds the jobs' files alone.
    std::vector<std::string> args{"--preset", preset.string(), "-q", "-o",
                                  (root_ / ("cli-" + file)).string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Result cli = run(args);
    ASSERT_EQ(cli.status, 0) << cli.err;
    EXPECT_TRUE(readText(out_ / file) == readText(root_ / ("cli-" + file))) << file;
    files.push_back(file);
  }
  // Nothing but the files (no temporaries) in the output folder; both jobs listed.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(outputEntries(), files);
  const nlohmann::json list = nlohmann::json::parse(get("/api/jobs")->body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["file"], "map.png");
  EXPECT_EQ(get("/api/jobs/999")->status, 404);
}

TEST_F(StudioApi, JobsRefuseNamesOutsideTheOutputFolderAndBadOptions) {
  fs::create_directories(out_ / "folder.png");
  std::error_code ec;
  // The link has an acceptable name but points out of the folder to a file that does not exist;
  // writing through it would create elsewhere.png, which is checked below. Where the system
  // refuses to make links, the error code is set and the case is left out.
  fs::create_symlink(root_ / "elsewhere.png", out_ / "link.png", ec);
  const bool linked = !ec;
  struct Case {
    nlohmann::json body;
    std::string message;
  };
  // The explicit length 6 keeps the zero byte inside the name, where a plain literal would end at
  // "x". 125 letters and ".png" make 129 characters, one too many. "lpt1.tar.exr" shows that a
  // device name is recognised by the part before the first dot.
  std::vector<Case> cases{
      {{{"file", "../x.png"}}, "may hold only"},
      {{{"file", "sub/x.png"}}, "may hold only"},
      {{{"file", "sub\\x.png"}}, "may hold only"},
      {{{"file", "/tmp/x.png"}}, "may hold only"},
      {{{"file", "C:x.png"}}, "may hold only"},
      {{{"file", "a b.png"}}, "may hold only"},
      {{{"file", std::string("x\0.png", 6)}}, "may hold only"},
      {{{"file", ".x.png"}}, "must not start with '.'"},
      {{{"file", "x..png"}}, "must not hold '..'"},
      {{{"file", "x.jpg"}}, "must end in .png or .exr"},
      {{{"file", "x.png.txt"}}, "must end in .png or .exr"},
      {{{"file", ".png"}}, "must not start with '.'"},
      {{{"file", ""}}, "1 to 128 characters"},
      {{{"file", std::string(125, 'a') + ".png"}}, "1 to 128 characters"},
      {{{"file", "CON.png"}}, "device name"},
      {{{"file", "lpt1.tar.exr"}}, "device name"},
      {{{"file", "folder.png"}}, "not a regular file"},
      {{{"size", "64x64"}}, "expected {\"file\""},
      {{{"file", 3}}, "expected {\"file\""},
      {{{"file", "x.png"}, {"size", "0x0"}}, renderMessage({"--size", "0x0"})},
      {{{"file", "x.png"}, {"exr-type", "half"}}, "--exr-type is for .exr output"},
      {{{"file", "x.png"}, {"output", "y.png"}}, "unknown query key 'output'"},
      {{{"file", "x.png"}, {"samples", true}}, "samples: expected a number or a text"},
  };
  if (linked) cases.push_back({{{"file", "link.png"}}, "not a regular file"});
  for (const Case& c : cases) {
    const nlohmann::json answer = startJob(c.body, 400);
    const std::string error = answer.value("error", "");
    EXPECT_NE(error.find(c.message), std::string::npos) << c.body.dump() << ": " << error;
  }
  // In sorted order, as outputEntries() returns them: the two entries made above and nothing new.
  std::vector<std::string> kept{"folder.png"};
  if (linked) kept.push_back("link.png");
  EXPECT_EQ(outputEntries(), kept);
  EXPECT_FALSE(fs::exists(root_ / "elsewhere.png"));
  EXPECT_FALSE(fs::exists(root_ / "x.png"));
  // A refused request leaves no entry in the job list either.
  EXPECT_EQ(get("/api/jobs")->body, "[]");
}

TEST_F(StudioApi, AJobRunsAloneBesideThePreviewAndCancelsWithoutAFile) {
  // Long enough to be still running after a preview and a second request.
  const nlohmann::json big = startJob({{"file", "big.png"}, {"size", "8192x4096"}, {"samples", 2}});
  ASSERT_TRUE(big.contains("id")) << big.dump();
  EXPECT_EQ(big["state"], "running");
  EXPECT_EQ(big["rows"], 4096);
  const nlohmann::json busy = startJob({{"file", "other.png"}, {"size", "64x64"}}, 409);
  EXPECT_NE(busy.value("error", "").find("a render job is running"), std::string::npos)
      << busy.dump();
  // The preview is served between the job's slices, not after the job.
  const httplib::Result preview = get("/api/render.png?view=sphere&size=64x64");
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->status, 200);
  const std::string id = std::to_string(big["id"].get<int64_t>());
  // Still running after the preview was answered, which proves that the preview did not wait for
  // the job to end.
  EXPECT_EQ(nlohmann::json::parse(get("/api/jobs/" + id)->body)["state"], "running");

  // The answer already carries the final state, so the test checks the folder right after it
  // without polling.
  const httplib::Result cancelled = client_->Delete("/api/jobs/" + id, auth_);
  ASSERT_TRUE(cancelled);
  ASSERT_EQ(cancelled->status, 200) << cancelled->body;
  const nlohmann::json job = nlohmann::json::parse(cancelled->body);
  EXPECT_EQ(job["state"], "cancelled");
  EXPECT_EQ(job["error"], "");
  EXPECT_LT(job["fraction"].get<double>(), 1.0);
  EXPECT_TRUE(outputEntries().empty());
  // Cancelling again changes nothing; another job may start now.
  EXPECT_EQ(nlohmann::json::parse(client_->Delete("/api/jobs/" + id, auth_)->body)["state"],
            "cancelled");
  EXPECT_EQ(client_->Delete("/api/jobs/999", auth_)->status, 404);
  const nlohmann::json small = startJob({{"file", "small.png"}, {"size", "64x32"}});
  ASSERT_TRUE(small.contains("id")) << small.dump();
  EXPECT_EQ(endedJob(small["id"])["state"], "done");
  // Checked once more after a finished job, so neither the cancelled picture nor the refused
  // other.png has turned up late.
  EXPECT_EQ(outputEntries(), std::vector<std::string>{"small.png"});
}

}  // namespace
}  // namespace nbtest

#endif  // NIMBARA_STUDIO
