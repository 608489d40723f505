// Atomic file output: the temporaries beside their targets, the registry a signal handler
// removes them from, and the checks before an output is written.
#include "host/atomic_file.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "host/platform.h"
#include "host/text.h"

namespace host {

namespace {

// ---- Temporary files that a signal handler may have to remove.

constexpr size_t kPendingSlots = 8;
constexpr size_t kPendingPathMax = 4096;
std::array<std::atomic<bool>, kPendingSlots> g_pendingClaimed{};
std::array<std::atomic<bool>, kPendingSlots> g_pendingPublished{};
std::array<std::array<char, kPendingPathMax>, kPendingSlots> g_pendingPath{};

// A slot is claimed, filled, then published; the signal handler reads published slots only.
int registerPending(const std::filesystem::path& file) {
  const std::string path = libraryFileName(file);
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
  return std::string(kTemporaryPrefix) + hex(fnv1a(hostName()), 8) + "-" +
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
  removeFilesOfDeadProcesses(dir, [&](std::string_view name) -> int64_t {
    if (name.size() <= stem.size() || name.substr(0, stem.size()) != stem) return 0;
    const std::string_view rest = name.substr(stem.size());
    const size_t dash = rest.find('-');
    if (dash == std::string_view::npos || !allDigits(rest.substr(0, dash)) ||
        !allDigits(rest.substr(dash + 1))) {
      return 0;
    }
    return std::stoll(std::string(rest.substr(0, dash)));
  });
}

// A name beside `file` that does not exist yet, created (empty, mode 0666 less the umask)
// with O_EXCL and left open in `fd`.
bool createTemporary(const std::filesystem::path& file, std::filesystem::path& tmp, int& fd,
                     std::string& error) {
  static std::atomic<uint64_t> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = temporaryPath(file, processId(), counter.fetch_add(1));
    fd = createExclusive(tmp);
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
    if (!isSymlink(p)) {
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

// `message` with every mention of the temporary `tmp` replaced by the output `file`: writers
// name the file they write, which is the temporary, and a user looks for the output.
std::string namingOutput(std::string message, const std::filesystem::path& tmp,
                         const std::filesystem::path& file) {
  for (const std::string& name : {tmp.string(), libraryFileName(tmp)}) {
    const std::string by = name == tmp.string() ? file.string() : libraryFileName(file);
    for (size_t at = message.find(name); !name.empty() && at != std::string::npos;
         at = message.find(name, at + by.size())) {
      message.replace(at, name.size(), by);
    }
  }
  return message;
}

}  // namespace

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
  const std::optional<unsigned> permissions = filePermissions(target);
  std::filesystem::path tmp;
  int fd = -1;
  if (!createTemporary(target, tmp, fd, error)) return false;
  const int slot = registerPending(tmp);
  bool ok = false;
  try {
    // The writers open the temporary by name and write into this same file.
    ok = write(tmp, error);
    if (!ok) error = namingOutput(std::move(error), tmp, file);
  } catch (const std::bad_alloc&) {
    error = "out of memory while writing " + quoted(file);
  }
  if (ok && permissions && !setPermissions(fd, *permissions)) {
    error = "cannot set the permissions of " + quoted(tmp) + ": " + errnoText(errno);
    ok = false;
  }
  closeDescriptor(fd);
  if (ok) {
    if (const std::string why = replaceFile(tmp, target); !why.empty()) {
      error = "cannot rename " + quoted(tmp) + " to " + quoted(target) + ": " + why;
      ok = false;
    }
  }
  if (!ok) removeFile(tmp);
  unregisterPending(slot);
  return ok;
}

void removePendingTemporaryFiles() {
  for (size_t i = 0; i < kPendingSlots; ++i) {
    if (g_pendingPublished[i].load(std::memory_order_acquire))
      removeFileNow(g_pendingPath[i].data());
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
  const size_t nameMax = maxNameLength(dir);
  for (const std::filesystem::path& name : {file.filename(), target.filename()}) {
    if (nameLength(name) > nameMax) {
      error = "the file name is " + std::to_string(nameLength(name)) +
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
  closeDescriptor(fd);
  removeFile(tmp);
  return true;
}

}  // namespace host
