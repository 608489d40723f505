// PNG and OpenEXR reading and writing, and atomic file output.
#include "host/image.h"

#include <ImathBox.h>
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfOutputFile.h>
#include <ImfPixelType.h>
#include <ImfThreading.h>
#include <dirent.h>
#include <fcntl.h>
#include <half.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <string_view>
#include <system_error>

namespace host {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string quoted(const std::filesystem::path& p) {
  return "'" + p.string() + "'";
}

std::string errnoText(int err) {
  return std::generic_category().message(err);
}

bool validSize(int64_t width, int64_t height, int64_t channels) {
  if (width <= 0 || height <= 0 || channels <= 0) return false;
  const auto limit = static_cast<int64_t>(std::numeric_limits<int32_t>::max());
  return width <= limit && height <= limit && width * height <= limit / channels;
}

// ---- Temporary files that a signal handler may have to remove.

constexpr size_t kPendingSlots = 8;
constexpr size_t kPendingPathMax = 4096;
std::array<std::atomic<bool>, kPendingSlots> g_pendingClaimed{};
std::array<std::atomic<bool>, kPendingSlots> g_pendingPublished{};
std::array<std::array<char, kPendingPathMax>, kPendingSlots> g_pendingPath{};

// A slot is claimed, filled, then published; the signal handler reads published slots only.
int registerPending(const std::string& path) {
  if (path.size() >= kPendingPathMax) return -1;
  for (size_t i = 0; i < kPendingSlots; ++i) {
    bool expected = false;
    if (!g_pendingClaimed[i].compare_exchange_strong(expected, true)) continue;
    std::memcpy(g_pendingPath[i].data(), path.c_str(), path.size() + 1);
    g_pendingPublished[i].store(true, std::memory_order_release);
    return static_cast<int>(i);
  }
  return -1;
}

void unregisterPending(int slot) {
  if (slot < 0) return;
  g_pendingPublished[static_cast<size_t>(slot)].store(false);
  g_pendingClaimed[static_cast<size_t>(slot)].store(false);
}

// ---- PNG. libpng reports errors by longjmp, so the functions that call it keep no
// objects with destructors of their own between setjmp and the calls.

struct PngWriteState {
  FILE* file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  const std::vector<png_bytep>* rows = nullptr;
  int width = 0, height = 0, bitDepth = 8, colorType = PNG_COLOR_TYPE_RGB;
  char message[256] = {};
};

void pngError(png_structp png, png_const_charp text) {
  auto* message = static_cast<char*>(png_get_error_ptr(png));
  std::snprintf(message, 256, "%s", text);
  png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

bool pngWriteRows(PngWriteState& s) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_init_io(s.png, s.file);
  png_set_IHDR(s.png, s.info, static_cast<png_uint_32>(s.width), static_cast<png_uint_32>(s.height),
               s.bitDepth, s.colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_sRGB(s.png, s.info, PNG_sRGB_INTENT_PERCEPTUAL);
  png_write_info(s.png, s.info);
  png_write_image(s.png, const_cast<png_bytepp>(s.rows->data()));
  png_write_end(s.png, nullptr);
  return true;
}

bool writePngFile(const std::filesystem::path& file, const Image& image, int bitDepth,
                  std::string& error) {
  const int32_t channels = image.channels;
  const size_t bytesPerSample = bitDepth == 16 ? 2 : 1;
  const size_t rowBytes = static_cast<size_t>(image.width) * channels * bytesPerSample;
  std::vector<unsigned char> data(rowBytes * static_cast<size_t>(image.height));
  const double maxValue = bitDepth == 16 ? 65535.0 : 255.0;
  for (int32_t y = 0; y < image.height; ++y) {
    const float* src = image.at(0, y);
    unsigned char* dst = data.data() + rowBytes * static_cast<size_t>(y);
    for (int32_t i = 0; i < image.width * channels; ++i) {
      double v = static_cast<double>(src[i]);
      if (!(v > 0.0)) v = 0.0;  // NaN too
      if (v > 1.0) v = 1.0;
      const auto q = static_cast<unsigned>(std::lround(v * maxValue));
      if (bitDepth == 16) {
        dst[2 * i] = static_cast<unsigned char>(q >> 8);  // PNG is big-endian
        dst[2 * i + 1] = static_cast<unsigned char>(q & 0xFF);
      } else {
        dst[i] = static_cast<unsigned char>(q);
      }
    }
  }
  std::vector<png_bytep> rows(static_cast<size_t>(image.height));
  for (size_t y = 0; y < rows.size(); ++y) rows[y] = data.data() + rowBytes * y;

  PngWriteState s;
  s.file = std::fopen(file.c_str(), "wb");
  if (s.file == nullptr) {
    error = "cannot open " + quoted(file) + " for writing: " + errnoText(errno);
    return false;
  }
  s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, s.message, pngError, pngWarning);
  if (s.png != nullptr) s.info = png_create_info_struct(s.png);
  bool ok = false;
  if (s.png == nullptr || s.info == nullptr) {
    std::snprintf(s.message, sizeof s.message, "out of memory");
  } else {
    s.rows = &rows;
    s.width = image.width;
    s.height = image.height;
    s.bitDepth = bitDepth;
    s.colorType = channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
    ok = pngWriteRows(s);
  }
  png_destroy_write_struct(s.png != nullptr ? &s.png : nullptr,
                           s.info != nullptr ? &s.info : nullptr);
  const bool flushed = std::fflush(s.file) == 0 && fsync(fileno(s.file)) == 0;
  const int flushErr = errno;
  const bool closed = std::fclose(s.file) == 0;
  if (!ok) {
    error = "cannot write PNG " + quoted(file) + ": " + s.message;
    return false;
  }
  if (!flushed || !closed) {
    error = "cannot write " + quoted(file) + ": " + errnoText(flushed ? errno : flushErr);
    return false;
  }
  return true;
}

struct PngReadState {
  FILE* file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<unsigned char>* data = nullptr;
  std::vector<png_bytep>* rows = nullptr;
  png_uint_32 width = 0, height = 0;
  int channels = 0, bitDepth = 0;
  bool tooLarge = false;
  char message[256] = {};
};

bool pngReadRows(PngReadState& s) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_init_io(s.png, s.file);
  png_read_info(s.png, s.info);
  int colorType = png_get_color_type(s.png, s.info);
  int depth = png_get_bit_depth(s.png, s.info);
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(s.png);
  if (colorType == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(s.png);
  if (png_get_valid(s.png, s.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(s.png);
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) {
    png_set_gray_to_rgb(s.png);
  }
  if (png_get_interlace_type(s.png, s.info) != PNG_INTERLACE_NONE) {
    png_set_interlace_handling(s.png);
  }
  png_read_update_info(s.png, s.info);
  s.width = png_get_image_width(s.png, s.info);
  s.height = png_get_image_height(s.png, s.info);
  s.channels = png_get_channels(s.png, s.info);
  s.bitDepth = png_get_bit_depth(s.png, s.info);
  if (!validSize(s.width, s.height, s.channels * 2)) {
    s.tooLarge = true;
    return false;
  }
  const size_t rowBytes = png_get_rowbytes(s.png, s.info);
  // Sizing the buffers may throw; that happens before any further libpng call.
  s.data->assign(rowBytes * s.height, 0);
  s.rows->resize(s.height);
  for (size_t y = 0; y < s.height; ++y) (*s.rows)[y] = s.data->data() + rowBytes * y;
  png_read_image(s.png, s.rows->data());
  png_read_end(s.png, nullptr);
  return true;
}

bool readPng(const std::filesystem::path& file, FILE* f, ReadImage& out, std::string& error) {
  std::vector<unsigned char> data;
  std::vector<png_bytep> rows;
  PngReadState s;
  s.file = f;
  s.data = &data;
  s.rows = &rows;
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, s.message, pngError, pngWarning);
  if (s.png != nullptr) s.info = png_create_info_struct(s.png);
  bool ok = false;
  if (s.png == nullptr || s.info == nullptr) {
    std::snprintf(s.message, sizeof s.message, "out of memory");
  } else {
    ok = pngReadRows(s);
  }
  png_destroy_read_struct(s.png != nullptr ? &s.png : nullptr,
                          s.info != nullptr ? &s.info : nullptr, nullptr);
  if (!ok) {
    error = "cannot read PNG " + quoted(file) + ": " +
            (s.tooLarge ? std::string("image too large") : std::string(s.message));
    return false;
  }
  Image image(static_cast<int32_t>(s.width), static_cast<int32_t>(s.height), s.channels);
  const size_t count = image.pixels.size();
  if (s.bitDepth == 16) {
    for (size_t i = 0; i < count; ++i) {
      const unsigned v = (static_cast<unsigned>(data[2 * i]) << 8) | data[2 * i + 1];
      image.pixels[i] = static_cast<float>(v / 65535.0);
    }
  } else {
    for (size_t i = 0; i < count; ++i) image.pixels[i] = static_cast<float>(data[i] / 255.0);
  }
  out.image = std::move(image);
  out.srgb = true;
  return true;
}

// ---- OpenEXR.

bool writeExrFile(const std::filesystem::path& file, const Image& image, ExrPixelType type,
                  std::string& error) {
  try {
    const Imf::PixelType pixelType = type == ExrPixelType::Half ? Imf::HALF : Imf::FLOAT;
    Imf::Header header(image.width, image.height);
    const char* names[4] = {"R", "G", "B", "A"};
    for (int32_t c = 0; c < image.channels; ++c) {
      header.channels().insert(names[c], Imf::Channel(pixelType));
    }
    const size_t count = image.pixels.size();
    std::vector<half> halves;
    if (pixelType == Imf::HALF) {
      halves.resize(count);
      for (size_t i = 0; i < count; ++i) halves[i] = half(image.pixels[i]);
    }
    const size_t sampleBytes = pixelType == Imf::HALF ? sizeof(half) : sizeof(float);
    char* base = pixelType == Imf::HALF
                     ? reinterpret_cast<char*>(halves.data())
                     : reinterpret_cast<char*>(const_cast<float*>(image.pixels.data()));
    const size_t xStride = sampleBytes * static_cast<size_t>(image.channels);
    const size_t yStride = xStride * static_cast<size_t>(image.width);
    Imf::FrameBuffer frame;
    for (int32_t c = 0; c < image.channels; ++c) {
      frame.insert(names[c], Imf::Slice(pixelType, base + sampleBytes * static_cast<size_t>(c),
                                        xStride, yStride));
    }
    {
      Imf::OutputFile out(file.c_str(), header);
      out.setFrameBuffer(frame);
      out.writePixels(image.height);
    }
    // OpenEXR closes the file without syncing it; do that before the rename makes it visible.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) {
      error = "cannot write " + quoted(file) + ": " + errnoText(errno);
      if (fd >= 0) ::close(fd);
      return false;
    }
    ::close(fd);
    return true;
  } catch (const std::exception& e) {
    error = "cannot write OpenEXR " + quoted(file) + ": " + e.what();
    return false;
  }
}

bool readExr(const std::filesystem::path& file, ReadImage& out, std::string& error) {
  try {
    Imf::InputFile in(file.c_str());
    const Imath::Box2i window = in.header().dataWindow();
    const int64_t width = static_cast<int64_t>(window.max.x) - window.min.x + 1;
    const int64_t height = static_cast<int64_t>(window.max.y) - window.min.y + 1;
    const Imf::ChannelList& list = in.header().channels();
    const bool rgb = list.findChannel("R") != nullptr || list.findChannel("G") != nullptr ||
                     list.findChannel("B") != nullptr;
    const bool grey = !rgb && list.findChannel("Y") != nullptr;
    const bool alpha = list.findChannel("A") != nullptr;
    if (!rgb && !grey) {
      error = "cannot read OpenEXR " + quoted(file) + ": it has no R, G, B or Y channel";
      return false;
    }
    const int32_t channels = alpha ? 4 : 3;
    if (!validSize(width, height, channels)) {
      error = "cannot read OpenEXR " + quoted(file) + ": image too large";
      return false;
    }
    Image image(static_cast<int32_t>(width), static_cast<int32_t>(height), channels);
    const size_t xStride = sizeof(float) * static_cast<size_t>(channels);
    const size_t yStride = xStride * static_cast<size_t>(width);
    // The slices are addressed by absolute data-window coordinates.
    char* origin = reinterpret_cast<char*>(image.pixels.data()) -
                   static_cast<ptrdiff_t>(window.min.x) * static_cast<ptrdiff_t>(xStride) -
                   static_cast<ptrdiff_t>(window.min.y) * static_cast<ptrdiff_t>(yStride);
    Imf::FrameBuffer frame;
    const char* names[3] = {"R", "G", "B"};
    for (int c = 0; c < 3; ++c) {
      frame.insert(grey ? "Y" : names[c],
                   Imf::Slice(Imf::FLOAT, origin + sizeof(float) * static_cast<size_t>(c), xStride,
                              yStride, 1, 1, 0.0));
    }
    if (alpha) {
      frame.insert("A",
                   Imf::Slice(Imf::FLOAT, origin + sizeof(float) * 3, xStride, yStride, 1, 1, 1.0));
    }
    in.setFrameBuffer(frame);
    in.readPixels(window.min.y, window.max.y);
    out.image = std::move(image);
    out.srgb = false;
    return true;
  } catch (const std::bad_alloc&) {
    error = "cannot read OpenEXR " + quoted(file) + ": out of memory";
    return false;
  } catch (const std::exception& e) {
    error = "cannot read OpenEXR " + quoted(file) + ": " + e.what();
    return false;
  }
}

// ---- Temporary files. One is named ".nimbara-tmp-HOST-TARGET-PID-N" beside the file it
// becomes: HOST and TARGET are hashes of the machine's name and of the target's file name, so
// the name is short whatever the target's, and a later run writing the same target on the
// same machine can tell a temporary left by a killed run (PID no longer alive) from one that
// is still being written.

constexpr std::string_view kTemporaryPrefix = ".nimbara-tmp-";

uint64_t fnv1a(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

std::string hex(uint64_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, value >>= 4)
    out[static_cast<size_t>(i)] = kHex[value & 0xf];
  return out;
}

// ".nimbara-tmp-HOST-TARGET-" for temporaries of `file` made on this machine.
std::string temporaryStem(const std::filesystem::path& file) {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
  return std::string(kTemporaryPrefix) + hex(fnv1a(name), 8) + "-" +
         hex(fnv1a(file.filename().string()), 16) + "-";
}

bool allDigits(std::string_view s) {
  return !s.empty() && s.size() <= 18 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Removes the temporaries of `file` that runs no longer alive left behind: regular files of
// this user named with this machine's and this target's stem. Nothing else is touched, and a
// temporary of a live process stays.
void removeStaleTemporaries(const std::filesystem::path& file) {
  const std::filesystem::path dir = file.parent_path().empty() ? "." : file.parent_path();
  const std::string stem = temporaryStem(file);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name(entry->d_name);
    if (name.size() <= stem.size() || name.substr(0, stem.size()) != stem) continue;
    const std::string_view rest = name.substr(stem.size());
    const size_t dash = rest.find('-');
    if (dash == std::string_view::npos || !allDigits(rest.substr(0, dash)) ||
        !allDigits(rest.substr(dash + 1))) {
      continue;
    }
    const long long pid = std::stoll(std::string(rest.substr(0, dash)));
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max() || pid == getpid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
      continue;
    }
    ::unlinkat(::dirfd(d), entry->d_name, 0);
  }
  ::closedir(d);
}

// A name beside `file` that does not exist yet, created (empty, mode 0666 less the umask)
// with O_EXCL and left open in `fd`.
bool createTemporary(const std::filesystem::path& file, std::filesystem::path& tmp, int& fd,
                     std::string& error) {
  static std::atomic<uint64_t> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = temporaryPath(file, getpid(), counter.fetch_add(1));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return true;
    if (errno != EEXIST) {
      error = "cannot create a file in " +
              quoted(file.parent_path().empty() ? "." : file.parent_path()) + ": " +
              errnoText(errno);
      return false;
    }
  }
  error = "cannot find a free temporary name beside " + quoted(file);
  return false;
}

// The file a write to `file` replaces: `file` itself or, when it is a symbolic link, the end
// of the chain of links (which need not exist yet), so that the link stays a link.
bool resolveOutput(const std::filesystem::path& file, std::filesystem::path& out,
                   std::string& error) {
  std::filesystem::path p = file;
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      out = p;
      return true;
    }
    std::error_code ec;
    const std::filesystem::path link = std::filesystem::read_symlink(p, ec);
    if (ec) {
      error = "cannot read the link " + quoted(p) + ": " + ec.message();
      return false;
    }
    p = link.is_absolute() ? link : p.parent_path() / link;
  }
  error = "cannot write " + quoted(file) + ": too many levels of symbolic links";
  return false;
}

bool validForWriting(const Image& image, std::string& error) {
  if ((image.channels != 3 && image.channels != 4) ||
      !validSize(image.width, image.height, image.channels) ||
      image.pixels.size() != static_cast<size_t>(image.width) * image.height * image.channels) {
    error = "invalid image: " + std::to_string(image.width) + "x" + std::to_string(image.height) +
            " with " + std::to_string(image.channels) + " channels";
    return false;
  }
  return true;
}

}  // namespace

bool formatFromExtension(const std::filesystem::path& file, ImageFormat& format) {
  const std::string ext = lower(file.extension().string());
  if (ext == ".png") {
    format = ImageFormat::Png;
    return true;
  }
  if (ext == ".exr") {
    format = ImageFormat::Exr;
    return true;
  }
  return false;
}

std::filesystem::path temporaryPath(const std::filesystem::path& file, int64_t pid,
                                    uint64_t serial) {
  return file.parent_path() /
         (temporaryStem(file) + std::to_string(pid) + "-" + std::to_string(serial));
}

bool writeFileAtomic(const std::filesystem::path& file,
                     const std::function<bool(const std::filesystem::path&, std::string&)>& write,
                     std::string& error) {
  std::filesystem::path target;
  if (!resolveOutput(file, target, error)) return false;
  removeStaleTemporaries(target);
  // A file that is replaced keeps its permission bits; a new one gets 0666 less the umask.
  struct stat existing {};
  const bool replacing = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  std::filesystem::path tmp;
  int fd = -1;
  if (!createTemporary(target, tmp, fd, error)) return false;
  const int slot = registerPending(tmp.string());
  bool ok = false;
  try {
    // The writers open the temporary by name and write into this same file.
    ok = write(tmp, error);
  } catch (const std::bad_alloc&) {
    error = "out of memory while writing " + quoted(file);
  }
  if (ok && replacing && ::fchmod(fd, existing.st_mode & 0777) != 0) {
    error = "cannot set the permissions of " + quoted(tmp) + ": " + errnoText(errno);
    ok = false;
  }
  ::close(fd);
  if (ok && std::rename(tmp.c_str(), target.c_str()) != 0) {
    error = "cannot rename " + quoted(tmp) + " to " + quoted(target) + ": " + errnoText(errno);
    ok = false;
  }
  if (!ok) ::unlink(tmp.c_str());
  unregisterPending(slot);
  return ok;
}

void removePendingTemporaryFiles() {
  for (size_t i = 0; i < kPendingSlots; ++i) {
    if (g_pendingPublished[i].load(std::memory_order_acquire)) ::unlink(g_pendingPath[i].data());
  }
}

bool checkWritable(const std::filesystem::path& file, std::string& error) {
  std::error_code ec;
  if (file.empty()) {
    error = "empty output file name";
    return false;
  }
  if (std::filesystem::is_directory(file, ec)) {
    error = "output " + quoted(file) + " is a folder";
    return false;
  }
  std::filesystem::path target;
  if (!resolveOutput(file, target, error)) return false;
  const std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
  if (!std::filesystem::is_directory(dir, ec)) {
    error = "output folder " + quoted(dir) +
            (std::filesystem::exists(dir, ec) ? " is not a folder" : " does not exist");
    return false;
  }
  // The temporary's name is short, so only the final name can be too long for the folder.
  const long pathMax = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  const size_t nameMax = pathMax > 0 ? static_cast<size_t>(pathMax) : size_t{NAME_MAX};
  for (const std::filesystem::path& name : {file.filename(), target.filename()}) {
    if (name.string().size() > nameMax) {
      error = "the file name is " + std::to_string(name.string().size()) +
              " bytes long; the folder takes at most " + std::to_string(nameMax);
      return false;
    }
  }
  std::filesystem::path tmp;
  int fd = -1;
  if (!createTemporary(target, tmp, fd, error)) {
    error = "output folder " + quoted(dir) + " is not writable: " + error;
    return false;
  }
  ::close(fd);
  ::unlink(tmp.c_str());
  return true;
}

bool writePng(const std::filesystem::path& file, const Image& image, const PngOptions& options,
              std::string& error) {
  if (options.bitDepth != 8 && options.bitDepth != 16) {
    error = "PNG bit depth must be 8 or 16";
    return false;
  }
  if (!validForWriting(image, error)) return false;
  return writeFileAtomic(
      file,
      [&](const std::filesystem::path& tmp, std::string& err) {
        return writePngFile(tmp, image, options.bitDepth, err);
      },
      error);
}

void setExrThreads(int threads) {
  Imf::setGlobalThreadCount(std::max(0, threads));
}

bool writeExr(const std::filesystem::path& file, const Image& image, const ExrOptions& options,
              std::string& error) {
  if (!validForWriting(image, error)) return false;
  return writeFileAtomic(
      file,
      [&](const std::filesystem::path& tmp, std::string& err) {
        return writeExrFile(tmp, image, options.pixelType, err);
      },
      error);
}

bool readImage(const std::filesystem::path& file, ReadImage& out, std::string& error) {
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) {
    error = "cannot read image " + quoted(file) + ": it is a folder";
    return false;
  }
  FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) {
    error = "cannot read image " + quoted(file) + ": " + errnoText(errno);
    return false;
  }
  unsigned char signature[8] = {};
  const size_t got = std::fread(signature, 1, sizeof signature, f);
  bool ok = false;
  if (got == 8 && png_sig_cmp(signature, 0, 8) == 0) {
    std::rewind(f);
    try {
      ok = readPng(file, f, out, error);
    } catch (const std::bad_alloc&) {
      error = "cannot read PNG " + quoted(file) + ": out of memory";
    }
    std::fclose(f);
    return ok;
  }
  std::fclose(f);
  // OpenEXR's magic number 20000630, little-endian.
  if (got >= 4 && signature[0] == 0x76 && signature[1] == 0x2f && signature[2] == 0x31 &&
      signature[3] == 0x01) {
    return readExr(file, out, error);
  }
  error = "cannot read image " + quoted(file) + ": not a PNG or OpenEXR file";
  return false;
}

}  // namespace host
