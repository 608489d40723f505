/*
 * Runs the studio's local HTTP server: it keeps the shader's settings as State objects, renders
 * pictures from them and runs one render job at a time in the background. A change builds a
 * complete new State and swaps it in, so requests and jobs that hold an older one finish
 * undisturbed. changeMutex_ puts changes in sequence, stateMutex_ guards the current pointer,
 * moduleMutex_ building and rendering, and jobsMutex_ the job list; a job's own mutex guards its
 * outcome. The order of use is constructor, bind(), then serve(), which blocks until stop().
 */
#include "studio.h"

#include <httplib.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "host/atomic_file.h"
#include "host/image.h"
#include "host/image_stream.h"
#include "host/text.h"
#include "options.h"
#include "session/errors.h"
#include "session/preset.h"
#include "session/preset_library.h"
#include "session/preset_writer.h"
#include "session/render.h"

#if defined(_WIN32)
#include <windows.h>
// windows.h first
#include <bcrypt.h>
#else
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>
#endif
#endif

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace nrender {

// A state of the settings: its own session and node, never changed once built.
struct Studio::State {
  std::unique_ptr<Session> session;
  HostNode* node = nullptr;
  // A copy of the node's values from before any setting was applied; the API reports them as the
  // defaults.
  HostContainer defaults;
  DocumentSettings document;
  std::string preset;      // presetText of the state, as --write-preset writes it
  std::string parameters;  // the parameter array, JSON
};

// A render job: its file, progress and outcome. The thread renders from the state it holds;
// the rest is read by the API while it runs.
struct Studio::Job {
  int64_t id = 0;
  std::string file;
  fs::path path;
  // Holding the pointer keeps these settings alive and unchanged when a later change swaps in
  // another state.
  std::shared_ptr<const State> state;
  Options options;
  // Height of the rendered area, the total that rowsDone counts towards; set before the thread
  // starts.
  int32_t rows = 0;
  std::chrono::steady_clock::time_point started;
  // Atomic rather than guarded by `mutex`, as render threads add to it row by row while jobJson
  // reads it.
  std::atomic<int32_t> rowsDone{0};
  // Only a request: `outcome` changes once the thread has wound up its work.
  std::atomic<bool> cancel{false};
  std::thread thread;

  mutable std::mutex mutex;  // guards what follows
  std::condition_variable ended;
  // One of running, done, cancelled or failed. runJob replaces "running" once, at its end.
  std::string outcome = "running";
  std::string error;
  double seconds = 0;
  uintmax_t bytes = 0;
};

namespace {

// 1 MiB, the server's payload limit; the text for status 413 in guardRoutes names the same size
// and must follow a change here.
constexpr size_t kMaxBody = size_t{1} << 20;

// Throws when the system gives no random data, so a token cannot be made from the zero-filled
// string.
std::string randomBytes(size_t count) {
  std::string bytes(count, '\0');
#if defined(_WIN32)
  if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()),
                      static_cast<ULONG>(bytes.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    throw RuntimeError("cannot read the system's random source");
  }
#else
  for (size_t done = 0; done < count;) {
    // getentropy refuses more than 256 bytes at a time, so larger counts are read in pieces.
    const size_t n = std::min<size_t>(256, count - done);
    if (getentropy(bytes.data() + done, n) != 0) {
      throw RuntimeError("cannot read the system's random source");
    }
    done += n;
  }
#endif
  return bytes;
}

// Looks at all characters instead of stopping at the first difference, so the time taken does not
// tell how much of a token matched. Only a different length returns early.
bool sameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The shortest text that reads back as the same double, with a dot in any locale. 64 characters
// hold every such text, so the error code needs no look.
std::string number(double v) {
  char text[64];
  const auto r = std::to_chars(text, text + sizeof text, v);
  return std::string(text, r.ptr);
}

// JSON has no NaN or infinity, so these become null.
json jsonNumber(double v) {
  return std::isfinite(v) ? json(v) : json(nullptr);
}

json jsonOptional(const std::optional<double>& v) {
  return v ? jsonNumber(*v) : json(nullptr);
}

json jsonVector(const HostVector& v) {
  return json::array({jsonNumber(v.x), jsonNumber(v.y), jsonNumber(v.z)});
}

// Bytes that are not valid UTF-8 are replaced; with the default handler dump would throw while an
// error is being reported.
std::string errorBody(const std::string& message) {
  return json{{"error", host::printable(message)}}.dump(-1, ' ', false,
                                                        json::error_handler_t::replace);
}

void fail(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(errorBody(message), "application/json");
}

void sendJson(httplib::Response& res, const json& value) {
  res.set_content(value.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// Writes a link in the form that PUT /api/link takes, so a client can send back what it read: the
// color (1, 0.5, 0) becomes "color:1,0.5,0".
std::string linkText(const LinkTarget& link) {
  switch (link.kind) {
    case LinkTarget::Kind::Color:
      return "color:" + number(link.color.x) + "," + number(link.color.y) + "," +
             number(link.color.z);
    case LinkTarget::Kind::Image:
      return "image:" + link.file.string();
    case LinkTarget::Kind::Preset:
    default:
      return "preset:" + link.file.string();
  }
}

// A missing value, or one that is no gradient, gives an empty list of knots rather than null.
json knotsJson(const HostData* data) {
  json knots = json::array();
  const HostGradient* g = data != nullptr ? data->gradient(HOST_DTYPE_GRADIENT) : nullptr;
  if (g == nullptr) return json{{"knots", knots}};
  for (const HostKnot& k : g->knots()) {
    knots.push_back(json{{"position", jsonNumber(k.position)},
                         {"color", jsonVector(k.color)},
                         {"brightness", jsonNumber(k.brightness)},
                         {"bias", jsonNumber(k.bias)},
                         {"interpolation", interpolationName(k.interpolation)}});
  }
  return json{{"knots", knots}};
}

// An absent value comes out as 0, false, a zero vector or an empty text, and a type without a case
// as null. Links are looked up in `links` instead of the container, because the table holds the
// color or file to show.
json valueJson(const host::ParamDesc& p, const HostContainer& values,
               const std::map<int32_t, LinkTarget>& links) {
  const HostData* data = values.getData(p.id);
  switch (p.type) {
    case host::ParamType::Real:
      return jsonNumber(values.getFloat(p.id, 0));
    case host::ParamType::Long:
      return json(values.getInt32(p.id, 0));
    case host::ParamType::Bool:
      return json(values.getBool(p.id, false));
    case host::ParamType::Vector:
    case host::ParamType::Color:
      return jsonVector(values.getVector(p.id, HostVector{0, 0, 0}));
    case host::ParamType::Gradient:
      return knotsJson(data);
    case host::ParamType::ShaderLink:
    case host::ParamType::Link: {
      const auto it = links.find(p.id);
      return json(it != links.end() ? linkText(it->second) : std::string());
    }
    case host::ParamType::String: {
      const std::string* s = data != nullptr ? std::get_if<std::string>(&data->value) : nullptr;
      return json(s != nullptr ? *s : std::string());
    }
    default:
      return json(nullptr);
  }
}

// Makes the answer of GET /api/parameters once per state. Each value is read twice, from the node
// and from `defaults`; the second reading gets an empty link table, so a link's default is the
// empty text.
std::string parametersJson(const host::Description& d, Session& session, HostNode& node,
                           const HostContainer& defaults) {
  static const std::map<int32_t, LinkTarget> kNoLinks;
  const std::map<int32_t, LinkTarget>& links = session.linksOf(&node);
  json rows = json::array();
  for (const host::ParamDesc& p : d.params) {
    if (!isValueParameter(p)) continue;
    const host::ParamDesc* group = p.parentGroup != 0 ? d.findId(p.parentGroup) : nullptr;
    json choices = json::array();
    for (const host::ParamChoice& c : p.choices) {
      choices.push_back(json{{"name", host::lower(choiceShortName(p, c))},
                             {"label", c.name.empty() ? c.symbol : c.name},
                             {"value", c.value}});
    }
    rows.push_back(json{{"symbol", p.symbol},
                        {"id", p.id},
                        {"name", p.name.empty() ? p.symbol : p.name},
                        {"group", group != nullptr ? group->symbol : std::string()},
                        {"group_name", group != nullptr ? group->name : std::string()},
                        {"type", std::string(host::toString(p.type))},
                        {"value", valueJson(p, node.container, links)},
                        {"default", valueJson(p, defaults, kNoLinks)},
                        {"min", jsonOptional(p.min)},
                        {"max", jsonOptional(p.max)},
                        {"slider_min", jsonOptional(p.minSlider)},
                        {"slider_max", jsonOptional(p.maxSlider)},
                        {"step", jsonOptional(p.step)},
                        {"unit", p.unit},
                        {"choices", choices},
                        {"enabled", session.enabled(node, p)}});
  }
  return rows.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Turns the parser's exception into a UsageError, which the exception handler answers with 400
// instead of 500.
json parseBody(const std::string& body) {
  try {
    return json::parse(body);
  } catch (const json::exception& e) {
    throw UsageError(std::string("the request body is not JSON: ") + e.what());
  }
}

// A JSON value as --set takes it.
std::string setText(const std::string& symbol, const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Integers are dumped digit for digit instead of passing through double. [1, 0.5, 0] becomes
  // "1,0.5,0"; null, objects, empty arrays and arrays holding anything but numbers fall through to
  // the error.
  if (v.is_number_integer()) return v.dump();
  if (v.is_number()) return number(v.get<double>());
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array() && !v.empty() &&
      std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_number(); })) {
    std::string text;
    for (const json& e : v) {
      text +=
          (text.empty() ? "" : ",") + (e.is_number_integer() ? e.dump() : number(e.get<double>()));
    }
    return text;
  }
  throw UsageError(symbol + ": expected a number, true or false, [r, g, b] or a text, not " +
                   v.dump(-1, ' ', false, json::error_handler_t::replace));
}

Setting parameterSetting(const std::string& text) {
  Setting s;
  s.kind = Setting::Kind::Parameter;
  s.text = text;
  return s;
}

// Render options given as nimbara-render's options of the same names, checked by the same
// code: the picture query's keys and a job's, with `output` as -o.
Options renderOptions(const std::vector<std::pair<std::string, std::string>>& keys,
                      const std::string& output) {
  // What a request may set. Other keys are refused before the command-line parser sees them, so a
  // request cannot reach the parser's remaining options.
  static const std::vector<std::string> kKeys{"view",   "size",    "time",  "frame",
                                              "rotate", "tilt",    "limb",  "samples",
                                              "light",  "ambient", "depth", "exr-type"};
  std::vector<std::string> args{"nimbara-render", "-q", "-o", output};
  for (const auto& [key, value] : keys) {
    if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end()) {
      throw UsageError("unknown query key '" + key +
                       "' (known: view, size, time, frame, rotate, "
                       "tilt, limb, samples, light, ambient, depth, exr-type)");
    }
    // The pair samples=4 becomes the two words --samples and 4.
    args.push_back("--" + key);
    args.push_back(value);
  }
  std::vector<char*> argv;
  // The pointers refer into `args`, which must not grow from here on. The closing null is not
  // counted in the argument count, as for main().
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Options o = parseOptions(static_cast<int>(args.size()), argv.data());
  if (o.mode != Mode::Render) throw UsageError("the query asks for no picture");
  return o;
}

Options renderOptions(const httplib::Request& req, bool exr) {
  std::vector<std::pair<std::string, std::string>> keys;
  for (const auto& [key, value] : req.params) {
    // The token belongs to the guard, not to the render, and would be refused as an unknown key.
    if (key != "token") keys.emplace_back(key, value);
  }
  return renderOptions(keys, exr ? "studio.exr" : "studio.png");
}

// The document a render with `o` sees: the state's, with the options' time or frame.
host::Document renderDocument(const DocumentSettings& base, const Options& o) {
  // Updates a copy, because `base` belongs to a state that other requests read too.
  DocumentSettings settings = base;
  for (const Setting& setting : o.settings) {
    if (!setting.refused.empty()) throw UsageError(setting.refused);
    settings.update(setting.document);
  }
  return settings.document();
}

// Rows `first` to `first + rows - 1` of `whole` as a picture of one-row bands: a render of
// those rows (a Region) into it leaves each row in the buffer of its band of `whole`, where
// the band is encoded once all its rows are in.
class RowGather final : public host::ImageStream {
 public:
  // Keeps references only, so the stream and the band buffers must outlive the gather.
  RowGather(const host::ImageStream& whole, int32_t first, int32_t rows,
            std::map<int32_t, std::vector<float>>& bands)
      : ImageStream(whole.width(), rows, whole.channels(), 1),
        whole_(whole),
        first_(first),
        bands_(bands) {}

  // From the render threads: each row goes to its own place of a buffer made beforehand.
  void encode(int32_t row, const float* pixels, host::EncodedBand&,
              host::EncodeScratch&) const override {
    // `row` counts from the slice, y from the whole picture. With bands of 16 rows, first_ = 24
    // and row = 3 give y = 27, which is band 1 and row 11 of its buffer. at() does not insert, so
    // threads may look up bands at the same time, provided the caller has made them all
    // beforehand.
    const int32_t y = first_ + row;
    const int32_t band = y / whole_.bandRows();
    const size_t rowFloats = static_cast<size_t>(width()) * channels();
    float* out =
        bands_.at(band).data() + rowFloats * static_cast<size_t>(y - whole_.firstRow(band));
    std::copy(pixels, pixels + rowFloats, out);
  }
  bool write(const host::EncodedBand&, std::string&) override { return true; }
  bool finish(std::string&) override { return true; }

 private:
  const host::ImageStream& whole_;
  const int32_t first_;
  std::map<int32_t, std::vector<float>>& bands_;
};

// Feeds the progress that jobJson reports. Relaxed order is enough, as the number guards no other
// data.
class RowCounter final : public RenderProgress {
 public:
  explicit RowCounter(std::atomic<int32_t>& rows) : rows_(rows) {}
  void rowDone() override { rows_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<int32_t>& rows_;
};

// A file that cannot be opened gives an empty text, not an error.
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Goes by the ending alone, in any letter case. As guardRoutes sends nosniff, browsers keep to
// this type, so a new kind of page file needs an entry here.
std::string mimeType(const fs::path& file) {
  const std::string ext = host::lower(file.extension().string());
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".txt" || ext == ".md") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// The regular files under `folder` by URL path, reached without a symbolic link.
std::map<std::string, fs::path> listPage(const fs::path& folder) {
  // Neither the folder itself nor a file in it may be a link, and the iterator does not descend
  // into linked folders by default. The file js/app.js is listed as "/js/app.js"; a missing folder
  // gives an empty list, and page requests then answer 404.
  std::map<std::string, fs::path> files;
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(fs::symlink_status(folder, ec))) return files;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    // `continue` still runs the increment, which sets ec anew, so one unreadable entry does not
    // end the walk.
    if (ec || !fs::is_regular_file(st)) continue;
    const std::string url = "/" + fs::relative(it->path(), folder, ec).generic_string();
    if (!ec) files[url] = it->path();
  }
  return files;
}

// Matches con, prn, aux, nul, com1 to com9 and lpt1 to lpt9 in any letter case; com0 and com10 do
// not match.
bool isDeviceName(std::string stem) {
  stem = host::lower(stem);
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  return stem.size() == 4 && (stem.rfind("com", 0) == 0 || stem.rfind("lpt", 0) == 0) &&
         stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

// Gives the reason for refusing a job's file name, or an empty string when it is accepted. The
// allowed characters leave out both slashes and the colon, so the name cannot lead out of the
// output folder.
std::string refusedFileName(const std::string& name) {
  if (name.empty() || name.size() > 128) return "the name must have 1 to 128 characters";
  for (const char c : name) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    if (!plain) return "the name may hold only A-Z a-z 0-9 . _ - (no folders)";
  }
  if (name.front() == '.') return "the name must not start with '.'";
  if (name.find("..") != std::string::npos) return "the name must not hold '..'";
  const std::string ext = name.size() > 4 ? name.substr(name.size() - 4) : std::string();
  if (ext != ".png" && ext != ".exr") return "the name must end in .png or .exr";
  // Windows can take con.png for the device too, hence the test of the part before the first dot.
  // The test of the ending has made sure that there is a dot.
  if (isDeviceName(name.substr(0, name.find('.')))) return "the name is a device name of Windows";
  return {};
}

// Writes 32 random bytes at 6 bits per character: 256 bits make 42 characters with 4 bits left
// over, which make the 43rd. The alphabet needs no escaping in a URL or a cookie.
std::string randomToken() {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::string bytes = randomBytes(32);
  std::string token;
  uint32_t bits = 0;
  int count = 0;
  for (const char c : bytes) {
    // Bits pushed out at the top have been used already: at most 4 remain when the next 8 come in.
    bits = (bits << 8) | static_cast<unsigned char>(c);
    count += 8;
    while (count >= 6) {
      count -= 6;
      token += kAlphabet[(bits >> count) & 63];
    }
  }
  if (count > 0) token += kAlphabet[(bits << (6 - count)) & 63];
  return token;
}

// Builds the first state before any route exists, so current() has one to give from the first
// request on. An exception from the initial settings leaves the constructor.
Studio::Studio(StudioConfig config)
    : config_(std::move(config)), token_(randomToken()), server_(new httplib::Server) {
  {
    const std::lock_guard<std::mutex> lock(changeMutex_);
    state_ = build(nullptr, config_.initial);
  }
  pageFiles_ = listPage(config_.pageFolder);
  routes();
}

// The jobs must have ended before the members go, as their threads use config_ and moduleMutex_
// through `this`.
Studio::~Studio() {
  stop();
  endJobs();
}

// Each join waits for runJob to notice the flag. jobsMutex_ stays held meanwhile, which works
// because runJob does not take it.
void Studio::endJobs() {
  const std::lock_guard<std::mutex> lock(jobsMutex_);
  for (const auto& job : jobs_) {
    job->cancel.store(true);
    if (job->thread.joinable()) job->thread.join();
  }
}

// The lock covers only the copying of the pointer; the caller's copy then keeps the state alive
// however long it renders.
std::shared_ptr<const Studio::State> Studio::current() const {
  const std::lock_guard<std::mutex> lock(stateMutex_);
  return state_;
}

void Studio::swap(std::shared_ptr<const State> state) {
  const std::lock_guard<std::mutex> lock(stateMutex_);
  state_ = std::move(state);
}

// Starts from a new node each time: first the base preset, if there is one, then `settings` over
// it. An exception drops the half-built state. The module's lock is held throughout, so a build
// waits for a picture being rendered, or for one slice of a job.
std::shared_ptr<const Studio::State> Studio::build(const Preset* base,
                                                   const std::vector<Setting>& settings) {
  const std::lock_guard<TurnLock> module(moduleMutex_);
  auto state = std::make_shared<State>();
  state->session = std::make_unique<Session>(config_.module.description, config_.module.plugin,
                                             false, config_.library, [](const std::string&) {});
  Session& session = *state->session;
  state->node = session.createNimbara();
  // Must be copied before applyPreset and apply change the node.
  state->defaults = state->node->container;
  if (base != nullptr) state->document = session.applyPreset(state->node, *base);
  state->document.update(session.apply(state->node, settings));
  // This text is also what the next change starts from, by way of currentPreset, so a setting it
  // did not record would be lost then.
  state->preset =
      presetText(PresetSource{session.description(), state->node->container, state->defaults,
                              session.linksOf(state->node), state->document.document(), kProgram});
  state->parameters = parametersJson(session.description(), session, *state->node, state->defaults);
  return state;
}

// bind_to_any_port returns the port it took, or a negative number on failure, so port_ ends up
// with the real port for the Host check and the URL.
void Studio::bind(int port) {
  port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1") : port;
  if (port_ <= 0 || (port != 0 && !server_->bind_to_port("127.0.0.1", port))) {
    throw RuntimeError("cannot listen on 127.0.0.1:" + std::to_string(port));
  }
}

void Studio::serve() {
  server_->listen_after_bind();
}

// Meant to be called from another thread than serve(); main repeats it until serve() has returned.
void Studio::stop() {
  if (server_ != nullptr) server_->stop();
}

// The body of a job's thread. It renders the picture in slices of rows into a temporary file, then
// records the outcome and wakes whoever waits for it. Failures end as text in job.error, because
// an exception leaving the thread would end the program.
void Studio::runJob(Job& job) {
  const Options& o = job.options;
  const State& st = *job.state;
  std::string error;
  bool written = false;
  try {
    const host::Document base = renderDocument(st.document, o);
    host::ImageText text{{kSoftwareTextKey, kProgram}};
    // When the settings cannot be recorded as a preset, the picture is still written, only without
    // that text entry.
    try {
      text.emplace_back(kPictureTextKey,
                        presetText(PresetSource{st.session->description(), st.node->container,
                                                st.defaults, st.session->linksOf(st.node), base,
                                                kProgram, recordedView(o, true)}));
    } catch (const UsageError&) {
    }
    std::optional<host::SrgbLevels> levels;
    const PixelEncoding encoding =
        encodingFor(o.format, o.png.bitDepth, base, config_.table, levels);
    // This renderer is not prepared; it only works out the area.
    const Region area = Renderer(config_.table, st.node, o.view).area();
    RowCounter counter(job.rowsDone);
    // Checked again: the name may have become a link since the request.
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(job.path, ec);
    if (fs::exists(status) && !fs::is_regular_file(status)) {
      throw RuntimeError("cannot write " + job.path.string() + ": not a regular file");
    }
    // The callback writes to `tmp`, not to the job's path. On a cancel it returns false without
    // setting `err`, which is how the outcome is told from a failure further down.
    written = host::writeFileAtomic(
        job.path,
        [&](const fs::path& tmp, std::string& err) {
          try {
            std::unique_ptr<host::ImageStream> stream = host::ImageStream::open(
                tmp, o.format, area.width, area.height, o.view.kind == ViewKind::Sphere ? 4 : 3,
                o.png, o.exr, err, text);
            if (stream == nullptr) return false;
            // Slices of rows, each prepared, rendered and released under the module's lock,
            // so that pictures asked for meanwhile wait for one slice only. The slices grow
            // or shrink towards kSlice of rendering each; bands are encoded and written
            // outside the lock as their rows are complete.
            constexpr double kSlice = 0.2;
            const int32_t threads = std::max(1, config_.threads);
            const size_t rowFloats = static_cast<size_t>(area.width) * stream->channels();
            // Bands with rows still to come, by number. A band that straddles two slices stays
            // here until the later one fills it.
            std::map<int32_t, std::vector<float>> pending;
            tbb::task_arena arena(threads);
            // Starts with one row per thread, as the speed is not known yet.
            int32_t perSlice = threads;
            int32_t nextBand = 0;
            for (int32_t row = 0; row < area.height;) {
              if (job.cancel.load()) return false;
              const int32_t count = std::min(perSlice, area.height - row);
              // Makes the buffers before the render threads start, as RowGather only looks them
              // up. With bands of 16 rows, a slice of rows 10 to 21 touches bands 0 and 1. For a
              // band begun by an earlier slice the resize changes nothing, and its rows stay.
              for (int32_t b = row / stream->bandRows();
                   b <= (row + count - 1) / stream->bandRows(); ++b) {
                std::vector<float>& buffer = pending[b];
                buffer.resize(rowFloats * static_cast<size_t>(stream->rowsIn(b)));
              }
              RowGather gather(*stream, row, count, pending);
              // The slice keeps its place in the whole picture: with area.y = 100 and row = 32 it
              // starts at picture row 132.
              ViewOptions view = o.view;
              view.region = Region{area.x, area.y + row, area.width, count};
              // The render's own time, without the preparation, which does not grow with
              // the rows.
              std::chrono::steady_clock::time_point t0;
              {
                // The order of these declarations matters: destructors run in reverse, so the lock
                // is given up last. The document is copied for each slice, which leaves `base` as
                // it was.
                const std::lock_guard<TurnLock> module(moduleMutex_);
                host::Document document = base;
                Renderer renderer(config_.table, st.node, view);
                const PreparedRender prepared(renderer, document);
                t0 = std::chrono::steady_clock::now();
                if (!renderer.render(gather, encoding, threads, &counter, job.cancel, err)) {
                  return false;
                }
              }
              const double took =
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
              row += count;
              std::vector<int32_t> complete;
              // With bands of 16 and row = 40, bands 0 and 1 are complete, while band 2 (rows 32
              // to 47) waits for a later slice.
              while (nextBand < stream->bandCount() &&
                     stream->firstRow(nextBand) + stream->rowsIn(nextBand) <= row) {
                complete.push_back(nextBand++);
              }
              std::vector<host::EncodedBand> encoded(complete.size());
              // Each index reads one finished band and fills its own element of `encoded`, so no
              // lock is needed.
              arena.execute([&] {
                tbb::parallel_for(size_t{0}, complete.size(), [&](size_t i) {
                  stream->encode(complete[i], pending.at(complete[i]).data(), encoded[i]);
                });
              });
              // Written one after another in band order. Erasing each buffer limits the memory to
              // bands still in work.
              for (size_t i = 0; i < complete.size(); ++i) {
                if (!stream->write(encoded[i], err)) return false;
                pending.erase(complete[i]);
              }
              // Scales the row count by the time the slice took, but at most to a quarter or four
              // times of it. 8 rows in 0.8 s give 2, 8 rows in 0.1 s give 16, and 8 rows in 0.01 s
              // ask for 160 and get 32. The lower bound of 1 keeps the loop moving.
              const double wanted = took > 0 ? count * kSlice / took : 4.0 * count;
              perSlice =
                  static_cast<int32_t>(std::clamp(wanted, std::max(1.0, count / 4.0), 4.0 * count));
            }
            return stream->finish(err);
          } catch (const std::exception& e) {
            // Caught here so that writeFileAtomic sees an ordinary failure instead of an
            // exception.
            err = "cannot write " + job.path.string() + ": " + e.what();
            return false;
          }
        },
        error);
  } catch (const std::exception& e) {
    error = e.what();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - job.started).count();
  std::error_code ec;
  const uintmax_t bytes = written ? fs::file_size(job.path, ec) : 0;
  {
    const std::lock_guard<std::mutex> lock(job.mutex);
    // The file decides first: a cancel that comes too late to stop it leaves the job done. Without
    // a file the job counts as cancelled only if a cancel was asked for and no error was reported.
    job.outcome = written ? "done" : job.cancel.load() && error.empty() ? "cancelled" : "failed";
    job.error = written ? std::string() : error;
    if (!written && job.outcome == "failed" && job.error.empty()) job.error = "the render failed";
    job.seconds = seconds;
    job.bytes = ec ? 0 : bytes;
  }
  // `job` still exists here, because startJob and endJobs join this thread before a job is
  // dropped.
  job.ended.notify_all();
}

// A change: the new state is built from the latest one and swapped in whole.
std::shared_ptr<const Studio::State> Studio::change(
    const std::function<std::shared_ptr<const State>(const State&)>& f) {
  // Held from reading the old state to installing the new one, so two changes at once cannot lose
  // each other's settings. If `f` throws, the swap is not reached and the old state stays. The
  // temporary from current() keeps the state passed to `f` alive during the call.
  const std::lock_guard<std::mutex> lock(changeMutex_);
  swap(f(*current()));
  return current();
}

namespace {

// Reads the state's text back into a Preset of the caller's own, which may be altered without
// touching the state.
Preset currentPreset(const Studio::State& st) {
  return parsePreset("preset", st.preset);
}

}  // namespace

namespace {

// Takes job.mutex, so the caller must not hold it; the DELETE route closes its inner block first
// for that reason. Callers hold jobsMutex_, so that the job is not removed meanwhile.
json jobJson(const Studio::Job& job) {
  const std::lock_guard<std::mutex> lock(job.mutex);
  const bool done = job.outcome == "done";
  // A finished job reports all its rows, another one those counted so far, capped so that the
  // fraction does not pass 1.
  const int32_t rows = done ? job.rows : std::min(job.rowsDone.load(), job.rows);
  const double seconds =
      job.outcome == "running"
          ? std::chrono::duration<double>(std::chrono::steady_clock::now() - job.started).count()
          : job.seconds;
  return json{{"id", job.id},
              {"file", job.file},
              {"path", job.path.string()},
              {"state", job.outcome},
              {"rows", job.rows},
              {"rows_done", rows},
              {"fraction", job.rows > 0 ? static_cast<double>(rows) / job.rows : 0.0},
              {"seconds", seconds},
              {"bytes", job.bytes},
              {"error", host::printable(job.error)}};
}

}  // namespace

// The caller holds jobsMutex_ for as long as it uses the pointer. Ids are compared as text, so a
// number too long for int64_t is simply not found, nor is "07" for job 7.
Studio::Job* Studio::findJob(const std::string& id) {
  for (const auto& job : jobs_) {
    if (std::to_string(job->id) == id) return job.get();
  }
  return nullptr;
}

// Renders one picture within the request, by way of a temporary file, because the stream writes to
// a path. The state is taken once, so a change made meanwhile does not affect the picture.
void Studio::sendPicture(const httplib::Request& req, httplib::Response& res, bool exr) {
  const Options o = renderOptions(req, exr);
  const std::shared_ptr<const State> st = current();
  host::Document document = renderDocument(st->document, o);
  const auto started = std::chrono::steady_clock::now();
  std::string picture;
  {
    // Held through the whole render, so pictures are made one at a time and take turns with the
    // slices of a job.
    const std::lock_guard<TurnLock> module(moduleMutex_);
    host::ImageText text{{kSoftwareTextKey, kProgram}};
    try {
      text.emplace_back(kPictureTextKey,
                        presetText(PresetSource{st->session->description(), st->node->container,
                                                st->defaults, st->session->linksOf(st->node),
                                                document, kProgram, recordedView(o, true)}));
    } catch (const UsageError&) {
    }
    Renderer renderer(config_.table, st->node, o.view);
    std::optional<host::SrgbLevels> levels;
    const PixelEncoding encoding =
        encodingFor(o.format, o.png.bitDepth, document, config_.table, levels);
    const PreparedRender prepared(renderer, document);
    // The random part keeps the files of two requests or two studios apart.
    const fs::path tmp =
        fs::temp_directory_path() / ("nimbara-studio-" + randomToken() + (exr ? ".exr" : ".png"));
    std::string error;
    const Region area = renderer.area();
    const std::atomic<bool> cancel{false};
    {
      // The stream lives in this block only, so it is destroyed before readFile reads the finished
      // file.
      std::unique_ptr<host::ImageStream> stream = host::ImageStream::open(
          tmp, o.format, area.width, area.height, o.view.kind == ViewKind::Sphere ? 4 : 3, o.png,
          o.exr, error, text);
      if (stream == nullptr ||
          !renderer.render(*stream, encoding, config_.threads, nullptr, cancel, error)) {
        std::error_code ec;
        fs::remove(tmp, ec);
        throw RuntimeError(error);
      }
    }
    picture = readFile(tmp);
    std::error_code ec;
    fs::remove(tmp, ec);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  res.set_header("X-Nimbara-Render-Seconds", number(seconds));
  res.set_content(std::move(picture), exr ? "image/x-exr" : "image/png");
}

// Checks the name, the options and the target file before a thread starts, so the client gets its
// 400 at once rather than a failed job. It then answers 202 with a first report while the render
// goes on.
void Studio::startJob(const httplib::Request& req, httplib::Response& res) {
  const json body = parseBody(req.body);
  if (!body.is_object() || !body.contains("file") || !body["file"].is_string()) {
    throw UsageError("expected {\"file\": \"NAME.png\", OPTION: value, ...}");
  }
  const std::string name = body["file"].get<std::string>();
  // Comes before the name is joined to a folder or reaches the file system.
  const std::string refused = refusedFileName(name);
  if (!refused.empty()) throw UsageError("file '" + name + "': " + refused);
  std::vector<std::pair<std::string, std::string>> keys;
  // Booleans, null, arrays and objects are refused here; renderOptions checks which keys are
  // known.
  for (const auto& [key, value] : body.items()) {
    if (key == "file") continue;
    if (value.is_string()) {
      keys.emplace_back(key, value.get<std::string>());
    } else if (value.is_number_integer()) {
      keys.emplace_back(key, value.dump());
    } else if (value.is_number()) {
      keys.emplace_back(key, number(value.get<double>()));
    } else {
      throw UsageError(key + ": expected a number or a text");
    }
  }
  const fs::path folder = config_.outputFolder.empty() ? fs::current_path() : config_.outputFolder;
  const fs::path path = folder / name;
  auto job = std::make_unique<Job>();
  job->options = renderOptions(keys, path.string());
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    throw UsageError("file '" + name + "': it exists in the output folder and is not a " +
                     "regular file");
  }
  std::string error;
  if (!host::checkWritable(path, error)) throw UsageError("-o '" + path.string() + "': " + error);
  // Fixes the job's settings: a later change swaps in another state and leaves this one as it is.
  job->state = current();
  (void)renderDocument(job->state->document, job->options);  // refused settings: 400 now
  job->file = name;
  job->path = path;
  job->rows = Renderer(config_.table, job->state->node, job->options.view).area().height;

  // Held from the search for a running job to the start of the new one, so two requests at once
  // cannot both start one. The lock order is jobsMutex_ first, then a job's mutex.
  const std::lock_guard<std::mutex> lock(jobsMutex_);
  for (const auto& other : jobs_) {
    const std::lock_guard<std::mutex> jobLock(other->mutex);
    if (other->outcome == "running") {
      res.status = 409;
      res.set_content(errorBody("a render job is running (job " + std::to_string(other->id) +
                                "); wait for it or cancel it"),
                      "application/json");
      return;
    }
  }
  // The oldest ones go; they have ended.
  while (jobs_.size() >= 16) {
    // No job is running at this point, so the join waits only for a thread's last steps;
    // destroying a thread that is still joinable would end the program. With 16 jobs listed, one
    // goes and the new one becomes the 16th.
    if (jobs_.front()->thread.joinable()) jobs_.front()->thread.join();
    jobs_.pop_front();
  }
  job->id = nextJob_++;
  job->started = std::chrono::steady_clock::now();
  // Stays valid after the move, because only the owning pointer moves and not the Job.
  Job& started = *job;
  jobs_.push_back(std::move(job));
  started.thread = std::thread([this, &started] { runJob(started); });
  res.status = 202;
  sendJson(res, jobJson(started));
}

void Studio::routes() {
  guardRoutes();
  stateRoutes();
  gradientAndLinkRoutes();
  renderRoutes();
  jobRoutes();
  pageRoutes();
}

// Every request: the Host header and the token first; errors as {"error": ...}.
void Studio::guardRoutes() {
  httplib::Server& s = *server_;
  // Eight threads serve requests; one that waits for a picture or for a cancelled job keeps its
  // thread meanwhile.
  s.new_task_queue = [] { return new httplib::ThreadPool(8); };
  s.set_read_timeout(10, 0);
  s.set_write_timeout(10, 0);
  s.set_keep_alive_timeout(5);
  s.set_payload_max_length(kMaxBody);

  // Runs before the routes: Handled ends the request with the answer already in `res`, Unhandled
  // passes it on.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    // Read at each request, because bind() sets port_ after the constructor has made the routes.
    const std::string port = std::to_string(port_);
    if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
      fail(res, 403,
           "forbidden: the Host header must be 127.0.0.1:" + port + " or localhost:" + port);
      return httplib::Server::HandlerResponse::Handled;
    }
    // Browsers do not keep cookies apart by port, so the name carries it; otherwise two studios on
    // one machine would overwrite each other's token.
    const std::string cookieName = "nimbara_token_" + port;
    bool queryToken = false;
    bool allowed = false;
    // Three places are tried in turn: the query, as in the printed URL, the header, then the
    // cookie. A wrong token in one place does not keep the next from being tried.
    if (req.has_param("token") && sameText(req.get_param_value("token"), token_)) {
      allowed = queryToken = true;
    }
    if (!allowed && req.has_header("X-Nimbara-Token")) {
      allowed = sameText(req.get_header_value("X-Nimbara-Token"), token_);
    }
    if (!allowed) {
      const std::string cookies = req.get_header_value("Cookie");
      // Cookies come as "a=1; b=2": each turn takes the text up to the next ';', drops leading
      // blanks and splits at the first '='. An item without '=' is skipped.
      for (size_t start = 0; !allowed && start < cookies.size();) {
        size_t end = cookies.find(';', start);
        if (end == std::string::npos) end = cookies.size();
        std::string item = cookies.substr(start, end - start);
        item.erase(0, item.find_first_not_of(' '));
        const size_t eq = item.find('=');
        if (eq != std::string::npos && item.substr(0, eq) == cookieName) {
          allowed = sameText(item.substr(eq + 1), token_);
        }
        start = end + 1;
      }
    }
    if (!allowed) {
      fail(res, 403, "forbidden: the request carries no valid token");
      return httplib::Server::HandlerResponse::Handled;
    }
    // The first visit uses the URL with the token; the cookie then covers the files and pictures
    // the page asks for without one. HttpOnly hides it from page scripts, and SameSite=Strict
    // keeps browsers from sending it with requests that other sites start.
    if (queryToken) {
      res.set_header("Set-Cookie",
                     cookieName + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
    }
    // The same URL can give another answer after a change, so responses must not be stored.
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    return httplib::Server::HandlerResponse::Unhandled;
  });

  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // An answer that fail() or a route has already written is kept; only an error without a body
    // gets a text here.
    if (!res.body.empty()) return;
    const char* what = res.status == 413   ? "the request body is larger than 1 MiB"
                       : res.status == 404 ? "not found"
                       : res.status == 405 ? "method not allowed"
                                           : "bad request";
    fail(res, res.status, what);
  });
  s.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        // UsageError is caught first, so input the client can correct gives 400 and other failures
        // give 500.
        try {
          std::rethrow_exception(ep);
        } catch (const UsageError& e) {
          fail(res, 400, e.message());
        } catch (const std::exception& e) {
          fail(res, 500, e.what());
        } catch (...) {
          fail(res, 500, "unknown failure");
        }
      });
}

void Studio::stateRoutes() {
  httplib::Server& s = *server_;
  s.Get("/api/parameters", [this](const httplib::Request&, httplib::Response& res) {
    // The text was made when the state was built, so this request does not wait for the module's
    // lock.
    res.set_content(current()->parameters, "application/json");
  });
  s.Post("/api/parameters", [this](const httplib::Request& req, httplib::Response& res) {
    const json body = parseBody(req.body);
    if (!body.is_object()) throw UsageError("expected a JSON object {\"SYMBOL\": value}");
    std::vector<Setting> settings;
    for (const auto& [symbol, value] : body.items()) {
      settings.push_back(parameterSetting(symbol + "=" + setText(symbol, value)));
    }
    // The whole body makes one change: if one value is refused, none takes effect. Settings the
    // body does not name come over from the old state's preset.
    const auto st = change([&](const State& old) {
      const Preset base = currentPreset(old);
      return build(&base, settings);
    });
    res.set_content(st->parameters, "application/json");
  });
  s.Get("/api/preset", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(current()->preset, "text/plain; charset=utf-8");
  });
  s.Put("/api/preset", [this](const httplib::Request& req, httplib::Response& res) {
    // Unlike the POST of parameters, this does not start from the old state but replaces it. With
    // `name` the body is ignored; otherwise the body is the preset's text.
    std::optional<Preset> preset;
    std::vector<Setting> settings;
    if (req.has_param("name")) {
      const std::string name = req.get_param_value("name");
      // A Preset setting can also name a file, as --preset does; this check admits only preset
      // names.
      if (!isPresetName(name)) throw UsageError("--preset '" + name + "': not a preset name");
      Setting setting;
      setting.kind = Setting::Kind::Preset;
      setting.text = name;
      settings.push_back(setting);
    } else {
      preset = parsePreset("preset", req.body);
    }
    const auto st =
        change([&](const State&) { return build(preset ? &*preset : nullptr, settings); });
    res.set_content(st->parameters, "application/json");
  });
  s.Get("/api/presets", [this](const httplib::Request&, httplib::Response& res) {
    json list = json::array();
    for (const LibraryPreset& p : listPresets(config_.library)) {
      list.push_back(json{{"name", p.name}, {"summary", p.summary}});
    }
    sendJson(res, list);
  });
}

void Studio::gradientAndLinkRoutes() {
  httplib::Server& s = *server_;
  const auto gradientOf = [](const State& st) {
    const host::ParamDesc* p = st.session->description().findSymbol("NIMBARA_GRADIENT");
    return knotsJson(p != nullptr ? st.node->container.getData(p->id) : nullptr);
  };
  s.Get("/api/gradient", [this, gradientOf](const httplib::Request&, httplib::Response& res) {
    sendJson(res, gradientOf(*current()));
  });
  s.Put("/api/gradient", [this, gradientOf](const httplib::Request& req, httplib::Response& res) {
    const json body = parseBody(req.body);
    if (!body.is_object() || !body.contains("knots") || !body["knots"].is_array()) {
      throw UsageError("expected {\"knots\": [knot, ...]}");
    }
    // The knots as a preset's [[gradient]] tables, read and checked as presets are.
    std::string toml;
    size_t index = 0;
    for (const json& knot : body["knots"]) {
      ++index;
      if (!knot.is_object()) throw UsageError("knot " + std::to_string(index) + ": expected {}");
      toml += "[[gradient]]\n";
      for (const auto& [key, value] : knot.items()) {
        // TOML has no null and writes tables differently from JSON objects, so both are refused
        // here, with the knot's number counted from 1.
        if (value.is_null() || value.is_object()) {
          throw UsageError("knot " + std::to_string(index) + ": " + key + ": not a value");
        }
        // JSON's quoted strings, numbers and lists of them read the same in TOML, so {"position":
        // 0.5} becomes the line "position" = 0.5.
        toml += json(key).dump() + " = " + value.dump() + "\n";
      }
    }
    // Parsed outside change(), so malformed knots are refused before a state is built. An empty
    // list makes an empty text and thus a preset without a gradient.
    const Preset knots = parsePreset("gradient", toml);
    if (!knots.gradient) throw UsageError("gradient: the gradient needs at least one knot");
    const auto st = change([&](const State& old) {
      Preset base = currentPreset(old);
      // Only the gradient is replaced; the rest of the old preset is carried over.
      base.gradient = knots.gradient;
      return build(&base, {});
    });
    // Answers with the knots read from the new state, not with those sent.
    sendJson(res, gradientOf(*st));
  });

  // Gives an empty target both when nothing is linked and when the description lacks the
  // parameter.
  const auto linkOf = [](const State& st) {
    const host::ParamDesc* p = st.session->description().findSymbol("NIMBARA_FLOW_SHADER");
    const auto& links = st.session->linksOf(st.node);
    const auto it = p != nullptr ? links.find(p->id) : links.end();
    return json{{"target", it != links.end() ? linkText(it->second) : std::string()}};
  };
  s.Get("/api/link", [this, linkOf](const httplib::Request&, httplib::Response& res) {
    sendJson(res, linkOf(*current()));
  });
  s.Put("/api/link", [this, linkOf](const httplib::Request& req, httplib::Response& res) {
    const json body = parseBody(req.body);
    if (!body.is_object() || !body.contains("target") || !body["target"].is_string()) {
      throw UsageError(
          "expected {\"target\": \"color:R,G,B\" | \"image:PATH\" | "
          "\"preset:FILE\" | \"\"}");
    }
    const std::string target = body["target"].get<std::string>();
    const auto st = change([&](const State& old) {
      Preset base = currentPreset(old);
      std::vector<Setting> settings;
      if (target.empty()) {
        // Unlinking means leaving the parameter out: build() starts from a new node, which then
        // keeps its default here.
        std::erase_if(base.parameters,
                      [](const PresetParameter& p) { return p.symbol == "NIMBARA_FLOW_SHADER"; });
      } else {
        Setting setting;
        setting.kind = Setting::Kind::FlowShader;
        setting.text = target;
        settings.push_back(setting);
      }
      return build(&base, settings);
    });
    sendJson(res, linkOf(*st));
  });
}

void Studio::renderRoutes() {
  httplib::Server& s = *server_;
  s.Get("/api/render.png", [this](const httplib::Request& req, httplib::Response& res) {
    sendPicture(req, res, false);
  });
  s.Get("/api/render.exr", [this](const httplib::Request& req, httplib::Response& res) {
    sendPicture(req, res, true);
  });
}

void Studio::jobRoutes() {
  httplib::Server& s = *server_;
  // Render jobs (docs/studio.md): one running at a time, the latest kept.
  s.Post("/api/jobs",
         [this](const httplib::Request& req, httplib::Response& res) { startJob(req, res); });
  s.Get("/api/jobs", [this](const httplib::Request&, httplib::Response& res) {
    const std::lock_guard<std::mutex> lock(jobsMutex_);
    json list = json::array();
    for (const auto& job : jobs_) list.push_back(jobJson(*job));
    sendJson(res, list);
  });
  s.Get(R"(/api/jobs/([0-9]+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::lock_guard<std::mutex> lock(jobsMutex_);
    const Job* job = findJob(req.matches[1]);
    if (job == nullptr) return fail(res, 404, "no job " + std::string(req.matches[1]));
    sendJson(res, jobJson(*job));
  });
  s.Delete(R"(/api/jobs/([0-9]+))", [this](const httplib::Request& req, httplib::Response& res) {
    // Asks the job to stop and answers only once its outcome is set, so the reply shows the final
    // state: cancelled, or done if the file was finished first. Other job requests wait for
    // jobsMutex_ meanwhile.
    std::unique_lock<std::mutex> lock(jobsMutex_);
    Job* job = findJob(req.matches[1]);
    if (job == nullptr) return fail(res, 404, "no job " + std::string(req.matches[1]));
    job->cancel.store(true);
    {
      // The job stays listed while jobsMutex_ is held: only a new job removes one.
      std::unique_lock<std::mutex> jobLock(job->mutex);
      // Waiting releases job->mutex, which runJob needs to set the outcome. The predicate also
      // covers a job that ended before the wait began.
      job->ended.wait(jobLock, [job] { return job->outcome != "running"; });
    }
    sendJson(res, jobJson(*job));
  });
}

void Studio::pageRoutes() {
  httplib::Server& s = *server_;
  // The page's files, by exact path only.
  s.Get(R"(/(?!api/).*)", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string path = req.path == "/" ? "/index.html" : req.path;
    // The path is only a key into the list made at startup and is not joined to a folder, so
    // "/../x" finds nothing. A file added later is not served until a restart.
    const auto it = pageFiles_.find(path);
    std::error_code ec;
    // Looked at again, since the file may have been removed or replaced by a link after the list
    // was made.
    if (it == pageFiles_.end() || !fs::is_regular_file(fs::symlink_status(it->second, ec))) {
      fail(res, 404, "not found");
      return;
    }
    // Read from disk for each request, so an edited page file shows on the next load.
    res.set_content(readFile(it->second), mimeType(it->second));
  });
}

}  // namespace nrender
