// The operating-system calls of host/platform.h on POSIX systems.
#if !defined(_WIN32)

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <limits>
#include <system_error>

#include "host/platform.h"
#include "host/text.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace host {

void* openLibrary(const std::filesystem::path& file, std::string& error) {
  // Clears an error left by an earlier call, so that the text read below belongs to this dlopen.
  // RTLD_NOW resolves the library's symbols at once: an unresolved one fails here and not at its
  // first call.
  dlerror();
  void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    error = printable(why != nullptr ? why : "unknown error");
  }
  return library;
}

void* librarySymbol(void* library, const char* name) {
  return dlsym(library, name);
}

void closeLibrary(void* library) {
  dlclose(library);
}

FILE* openFile(const std::filesystem::path& file, const char* mode) {
  return std::fopen(file.c_str(), mode);
}

std::string libraryFileName(const std::filesystem::path& file) {
  return file.native();
}

// The order matters: fflush hands the C library's buffer to the kernel, and fsync then writes the
// kernel's pages to the disk. A failed flush skips the fsync and yields false.
bool syncFile(FILE* file) {
  return std::fflush(file) == 0 && fsync(fileno(file)) == 0;
}

void startWriteback(FILE* file) {
  if (std::fflush(file) != 0) return;
#if defined(__linux__)
  // Offset 0 and length 0: the whole file. Pages already on their way are left alone.
  sync_file_range(fileno(file), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

bool syncFileByName(const std::filesystem::path& file, std::string& error) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) {
    // Taken before close, which may overwrite errno. When open itself failed there is no
    // descriptor to close.
    error = errnoText(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::close(fd);
  return true;
}

// Null with an empty error means that the file was opened but is not a regular one; kind then
// tells a folder from the rest. Null with an error set is a failed system call. The type is read
// from the open descriptor, so it describes the very file that will be read.
FILE* openForReading(const std::filesystem::path& file, FileKind& kind, uint64_t& size,
                     std::string& error) {
  error.clear();
  kind = FileKind::Other;
  size = 0;
  // O_NONBLOCK: opening a FIFO must not wait for a writer; fstat refuses it below.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    error = errnoText(errno);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = errnoText(errno);
    ::close(fd);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    kind = S_ISDIR(st.st_mode) ? FileKind::Folder : FileKind::Other;
    ::close(fd);
    return nullptr;
  }
  kind = FileKind::Regular;
  size = static_cast<uint64_t>(st.st_size);
  // Reads block again as usual.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // On success the stream owns the descriptor and fclose closes it; on failure it is still ours to
  // close.
  FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) {
    error = errnoText(errno);
    ::close(fd);
  }
  return f;
}

std::string errnoText(int err) {
  return std::generic_category().message(err);
}

// O_EXCL makes an existing name, even a dangling symlink, fail with -1 and errno set. The
// process's umask still takes bits away from 0666.
int createExclusive(const std::filesystem::path& file) {
  return ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

void closeDescriptor(int fd) {
  ::close(fd);
}

std::optional<unsigned> filePermissions(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Keeps the nine rwx bits and drops setuid, setgid and sticky: 0104755 gives 0755.
  return static_cast<unsigned>(st.st_mode & 0777);
}

bool setPermissions(int fd, unsigned bits) {
  return ::fchmod(fd, static_cast<mode_t>(bits)) == 0;
}

bool isSymlink(const std::filesystem::path& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// rename swaps the target in one step, so other processes see the old file or the new one; across
// file systems it fails. An empty result means success.
std::string replaceFile(const std::filesystem::path& from, const std::filesystem::path& target) {
  if (std::rename(from.c_str(), target.c_str()) != 0) return errnoText(errno);
  return "";
}

void removeFile(const std::filesystem::path& file) {
  ::unlink(file.c_str());
}

void removeFileNow(const char* name) {
  ::unlink(name);
}

size_t maxNameLength(const std::filesystem::path& folder) {
  const long pathMax = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  // pathconf gives -1 on an error and also when there is no fixed limit; both fall back to
  // NAME_MAX.
  return pathMax > 0 ? static_cast<size_t>(pathMax) : size_t{NAME_MAX};
}

size_t nameLength(const std::filesystem::path& name) {
  return name.native().size();
}

int64_t processId() {
  return static_cast<int64_t>(getpid());
}

// Signal 0 delivers nothing and just tests for the process. EPERM means it exists under another
// user, so ESRCH alone counts as dead. Numbers that cannot be a pid count as alive, which keeps
// kill from addressing a process group with 0 or a negative value.
bool processAlive(int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return true;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

std::string hostName() {
  char name[256] = {};
  // The last byte is held back and stays zero, so a name cut short is still terminated.
  if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
  return name;
}

void removeFilesOfDeadProcesses(const std::filesystem::path& folder,
                                const std::function<int64_t(std::string_view)>& pidOf) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return;
  while (const dirent* entry = ::readdir(d)) {
    const int64_t pid = pidOf(entry->d_name);
    if (pid <= 0 || pid == processId() || processAlive(pid)) continue;
    struct stat st {};
    // The entry itself is examined, not a symlink's target, and files of other users are left
    // alone.
    if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
      continue;
    }
    ::unlinkat(::dirfd(d), entry->d_name, 0);
  }
  ::closedir(d);
}

std::filesystem::path executablePath() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // With no room given, this call only stores the needed size, terminator included.
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return {};
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::canonical(buffer.c_str(), ec);
  return ec ? std::filesystem::path() : exe;
#else
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe;
#endif
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

bool isTerminal(FILE* stream) {
  return isatty(fileno(stream)) != 0;
}

void setBinaryMode(FILE*) {}

namespace {
void (*g_interruptHandler)() = nullptr;
// Runs in signal context, so the installed handler may call async-signal-safe functions only.
extern "C" void onSignal(int) {
  if (g_interruptHandler != nullptr) g_interruptHandler();
}
}  // namespace

void onInterrupt(void (*handler)()) {
  // Set before the signals are hooked, so that the first one already finds its handler.
  g_interruptHandler = handler;
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace host

#endif  // !_WIN32
