#include "modes.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "console.h"
#include "host/atomic_file.h"
#include "host/image.h"
#include "host/image_stream.h"
#include "host/platform.h"
#include "host/text.h"
#include "progress.h"
#include "session/errors.h"
#include "session/preset.h"
#include "session/preset_library.h"
#include "session/preset_writer.h"
#include "session/render.h"

namespace fs = std::filesystem;

namespace nrender {

namespace {

std::atomic<bool> g_cancel{false};

void onInterrupt() {
  g_cancel.store(true);
  host::removePendingTemporaryFiles();
}

// The node's settings as a preset, with `document` and `view`.
std::string presetOf(const Shader& shader, const host::Document& document,
                     std::vector<ViewValue> view) {
  return presetText(PresetSource{shader.session.description(), shader.node->container,
                                 shader.defaults, shader.session.linksOf(shader.node), document,
                                 kProgram, std::move(view)});
}

// Writes `text` to `file` and flushes it to disk.
bool writeTextFile(const fs::path& file, const std::string& text, std::string& error) {
  FILE* f = host::openFile(file, "wb");
  if (f == nullptr) {
    error = "cannot write " + file.string() + ": " + std::generic_category().message(errno);
    return false;
  }
  const bool wrote =
      std::fwrite(text.data(), 1, text.size(), f) == text.size() && host::syncFile(f);
  const int err = errno;
  const bool closed = std::fclose(f) == 0;
  if (!wrote || !closed) {
    error = "cannot write " + file.string() + ": " +
            std::generic_category().message(wrote ? errno : err);
    return false;
  }
  return true;
}

void printColor(const HostVector& c) {
  std::printf("%.17g %.17g %.17g\n", c.x, c.y, c.z);
}

// "1.2 MB": decimal units, as file managers show them.
std::string fileSize(uintmax_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " B";
  const char* units[] = {"kB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1000.0;
  size_t unit = 0;
  while (value >= 999.95 && unit + 1 < std::size(units)) {
    value /= 1000.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

std::string seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, s < 0.1 ? "%.2f s" : "%.1f s", s);
  return text;
}

// The files of one frame: its picture, or in the cube view the six faces, NAME-px.EXT to
// NAME-nz.EXT for NAME.EXT.
std::vector<fs::path> picturesOf(const Options& o, int64_t frame) {
  const fs::path file = o.pattern.forFrame(frame);
  if (o.view.kind != ViewKind::Cube) return {file};
  std::vector<fs::path> faces;
  for (int32_t f = 0; f < kCubeFaces; ++f) {
    fs::path name = file.stem();
    name += std::string("-") + cubeFaceName(static_cast<CubeFace>(f));
    name += file.extension();
    faces.push_back(file.parent_path() / name);
  }
  return faces;
}

// What every frame of a render shares.
struct Frames {
  const Options& options;
  const Shader& shader;
  Renderer& renderer;
  host::Document& document;
  const PixelEncoding& encoding;
  Progress& progress;
};

// Renders `frame` into its files (one picture, or the six faces of a cube) and returns their
// size (0 when it cannot be told); nothing when interrupted. Each file is written atomically:
// a face that fails leaves no file of its own and ends the render, as a frame of a sequence
// does.
std::optional<uintmax_t> renderFrame(const Frames& frames, int64_t frame) {
  const Options& o = frames.options;
  Renderer& renderer = frames.renderer;
  if (o.sequence) setFrame(frames.document, static_cast<double>(frame));
  const std::vector<fs::path> files = picturesOf(o, frame);
  // The picture records how it was made; a preset that cannot be written is left out.
  host::ImageText pictureText{{kSoftwareTextKey, kProgram}};
  try {
    pictureText.emplace_back(kPictureTextKey,
                             presetOf(frames.shader, frames.document, recordedView(o, true)));
  } catch (const PresetTooLong&) {
    throw;  // checkPicturePresets refused it before the first frame
  } catch (const UsageError& e) {
    if (frame == o.frames.first) note(o.quiet, "the pictures hold no preset: " + e.message());
  }
  std::string error;
  bool written = true;
  uintmax_t bytes = 0;
  {
    const PreparedRender prepared(renderer, frames.document);
    for (size_t i = 0; i < files.size() && written && !g_cancel.load(); ++i) {
      const fs::path& file = files[i];
      frames.progress.startFrame((frame - o.frames.first) * static_cast<int64_t>(files.size()) +
                                 static_cast<int64_t>(i));
      if (o.view.kind == ViewKind::Cube) renderer.setCubeFace(static_cast<CubeFace>(i));
      // The picture streams into the temporary file while it renders.
      written = host::writeFileAtomic(
          file,
          [&](const fs::path& tmp, std::string& err) {
            try {
              const int32_t channels = o.view.kind == ViewKind::Sphere ? 4 : 3;
              const Region area = renderer.area();
              std::unique_ptr<host::ImageStream> stream = host::ImageStream::open(
                  tmp, o.format, area.width, area.height, channels, o.png, o.exr, err, pictureText);
              return stream != nullptr && renderer.render(*stream, frames.encoding, o.threads,
                                                          &frames.progress, g_cancel, err);
            } catch (const std::exception& e) {
              err = "cannot write " + file.string() + ": " + e.what();
              return false;
            }
          },
          error);
      if (written) {
        std::error_code ec;
        const uintmax_t size = fs::file_size(file, ec);
        if (!ec) bytes += size;
      }
    }
  }
  if (g_cancel.load()) {
    frames.progress.finish();
    return std::nullopt;
  }
  if (!written) {
    frames.progress.finish();
    throw RuntimeError(error);
  }
  return bytes;
}

// A picture must not hold a preset that --preset cannot read back: the render is refused
// before anything is written. The frames' presets differ only in the document's time, a
// line "time = T" with a number of at most 24 characters (none at time 0), so unless the
// first frame's is that close to the limit every frame's fits.
void checkPicturePresets(const Options& o, const Shader& shader, const host::Document& document) {
  host::Document d = document;
  const std::vector<ViewValue> view = recordedView(o, true);
  const auto sizeAt = [&](int64_t frame) -> size_t {
    if (o.sequence) setFrame(d, static_cast<double>(frame));
    try {
      return presetOf(shader, d, view).size();
    } catch (const PresetTooLong& e) {
      throw UsageError("-o '" + o.output +
                       "': the pictures cannot hold their preset: " + e.message());
    } catch (const UsageError&) {
      return 0;  // left out of the pictures, with a note
    }
  };
  constexpr size_t kTimeBytes = 32;
  if (sizeAt(o.frames.first) + kTimeBytes <= kMaxPresetBytes) return;
  for (int64_t frame = o.frames.first + 1; frame <= o.frames.last; ++frame) sizeAt(frame);
}

// "wrote FILE (W×H, SIZE) in TIME", for a sequence "wrote N frames, FIRST to LAST ...", for
// a cube "wrote 6 faces, NAME-px.EXT to NAME-nz.EXT ..." or "wrote N frames of 6 faces, ...".
std::string summary(const Options& o, const Region& area, uintmax_t bytesWritten,
                    std::chrono::steady_clock::time_point started) {
  const FrameRange& f = o.frames;
  const bool cube = o.view.kind == ViewKind::Cube;
  const std::string count =
      f.first == f.last ? "" : std::to_string(f.last - f.first + 1) + " frames";
  const std::string what =
      !cube && f.first == f.last
          ? o.pattern.forFrame(f.first).string()
          : count +
                (cube ? (count.empty() ? "" : " of ") + std::to_string(kCubeFaces) + " faces"
                      : "") +
                ", " + picturesOf(o, f.first).front().string() + " to " +
                picturesOf(o, f.last).back().string();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return "wrote " + what + " (" + std::to_string(area.width) + "\u00d7" +
         std::to_string(area.height) + ", " + fileSize(bytesWritten) +
         (f.first == f.last && !cube ? "" : " in all") + ") in " + seconds(elapsed);
}

}  // namespace

RingShader loadRings(Session& session, const std::string& preset,
                     const std::vector<fs::path>& library, bool quiet) {
  const fs::path file =
      isPresetName(preset) ? findPreset(preset, library, "--rings") : fs::path(preset);
  const Preset loaded = loadPreset(file);
  HostNode* node = session.createNimbara();
  session.applyPreset(node, loaded);
  // Bands along the latitude cross the disc as straight stripes; say so, it is rarely meant.
  if (const host::ParamDesc* axis = session.description().findSymbol("NIMBARA_BAND_AXIS")) {
    for (const host::ParamChoice& c : axis->choices) {
      if (c.symbol == "NIMBARA_BAND_AXIS_RADIUS" &&
          node->container.getInt32(axis->id, 0) != c.value) {
        note(quiet, "--rings '" + host::printable(preset) +
                        "': the preset's bands run across the disc in straight lines; "
                        "NIMBARA_BAND_AXIS=radius makes them rings");
      }
    }
  }
  return RingShader{node, loaded.ringOpacity};
}

void listLibrary(const std::vector<fs::path>& folders) {
  if (folders.empty()) {
    throw UsageError("--list-presets: no presets folder was found beside the program");
  }
  const std::vector<LibraryPreset> found = listPresets(folders);
  size_t width = 0;
  for (const LibraryPreset& p : found) width = std::max(width, host::printable(p.name).size());
  for (const LibraryPreset& p : found) {
    std::printf("%-*s  %s\n", static_cast<int>(width), host::printable(p.name).c_str(),
                host::printable(p.summary).c_str());
  }
}

void listParameters(const Shader& shader) {
  constexpr size_t kColumns = 9;
  using Row = std::array<std::string, kColumns>;
  std::vector<Row> rows{
      {"SYMBOL", "NAME", "ID", "TYPE", "DEFAULT", "VALUE", "RANGE", "SLIDER", "ENABLED"}};
  // Symbols, names and values come from the module's resource files.
  for (const ParameterRow& p : shader.session.parameters(*shader.node, shader.defaults)) {
    rows.push_back(Row{host::printable(p.symbol), host::printable(p.name.empty() ? "-" : p.name),
                       p.id, p.type, host::printable(p.defaultValue), host::printable(p.value),
                       host::printable(p.range), host::printable(p.slider),
                       p.enabled ? "yes" : "no"});
  }
  // Display names are UTF-8: pad by code points, not bytes.
  const auto length = [](const std::string& text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
      return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
  };
  std::array<size_t, kColumns> width{};
  for (const Row& r : rows) {
    for (size_t i = 0; i < kColumns; ++i) width[i] = std::max(width[i], length(r[i]));
  }
  for (const Row& r : rows) {
    std::string line;
    for (size_t i = 0; i + 1 < kColumns; ++i) {
      line += r[i] + std::string(width[i] - length(r[i]) + 2, ' ');
    }
    std::printf("%s%s\n", line.c_str(), r[kColumns - 1].c_str());
  }
}

void writePreset(const Options& options, const Shader& shader) {
  std::string text;
  try {
    text = presetOf(shader, shader.document.document(), recordedView(options, false));
  } catch (const UsageError& e) {
    throw UsageError("--write-preset: " + e.message());
  }
  if (options.writePreset == "-") {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return;
  }
  const fs::path file(options.writePreset);
  const std::string where = "--write-preset '" + options.writePreset + "'";
  // Replacing a device or a pipe by a file (--write-preset /dev/stdout) is never meant.
  std::error_code ec;
  const fs::file_status st = fs::status(file, ec);
  if (fs::exists(st) && !fs::is_regular_file(st)) {
    throw UsageError(where + ": not a regular file (- writes to the standard output)");
  }
  std::string error;
  if (!host::checkWritable(file, error)) throw UsageError(where + ": " + error);
  const bool written = host::writeFileAtomic(
      file, [&](const fs::path& tmp, std::string& err) { return writeTextFile(tmp, text, err); },
      error);
  if (!written) throw RuntimeError(error);
}

void probe(const Options& options, const Shader& shader) {
  host::Document document = shader.document.document();
  Renderer renderer(shader.table, shader.node, options.view);
  const PreparedRender prepared(renderer, document);
  printColor(renderer.sample(options.probePosition, 0));
}

void probePixel(const Options& options, const Shader& shader) {
  host::Document document = shader.document.document();
  Renderer renderer(shader.table, shader.node, options.view, shader.rings);
  const PreparedRender prepared(renderer, document);
  printColor(renderer.pixel(options.probeX, options.probeY, 0).rgb);
}

int render(const Options& options, const Shader& shader,
           std::chrono::steady_clock::time_point started) {
  host::Document document = shader.document.document();
  checkPicturePresets(options, shader, document);
  if (!options.writePreset.empty()) writePreset(options, shader);
  Renderer renderer(shader.table, shader.node, options.view, shader.rings);
  const FrameRange& range = options.frames;
  // The last frame has the longest name.
  for (const int64_t f : {range.first, range.last}) {
    for (const fs::path& file : picturesOf(options, f)) {
      std::string error;
      if (!host::checkWritable(file, error)) {
        throw UsageError("-o '" + options.output + "': " + error);
      }
    }
  }

  host::onInterrupt(onInterrupt);
  std::optional<host::SrgbLevels> levels;
  PixelEncoding encoding =
      encodingFor(options.format, options.png.bitDepth, document, shader.table, levels);
  encoding.dither = options.dither;
  const int64_t pictures = options.view.kind == ViewKind::Cube ? kCubeFaces : 1;
  Progress progress(!options.quiet && host::isTerminal(stderr),
                    (range.last - range.first + 1) * pictures, renderer.area().height,
                    pictures > 1 ? "face" : "frame");
  const Frames frames{options, shader, renderer, document, encoding, progress};
  uintmax_t bytesWritten = 0;
  for (int64_t frame = range.first; frame <= range.last; ++frame) {
    const std::optional<uintmax_t> bytes = renderFrame(frames, frame);
    if (!bytes) {
      // The faces of a cube finished before the interrupt stay.
      printLine(options.view.kind == ViewKind::Cube
                    ? "interrupted; no picture written for the face in progress"
                    : "interrupted; no picture written for this frame");
      return kExitInterrupted;
    }
    bytesWritten += *bytes;
  }
  progress.finish();
  if (!options.quiet) printLine(summary(options, renderer.area(), bytesWritten, started));
  return 0;
}

}  // namespace nrender
