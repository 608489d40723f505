// The operating-system calls of host/platform.h on Windows. Paths go to the system as UTF-16.
#if defined(_WIN32)

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h:
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "host/platform.h"
#include "host/text.h"

namespace host {

namespace {

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  }
  return out;
}

// The system's text for a GetLastError() code, one line, printable.
std::string systemText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = n > 0 && buffer != nullptr ? utf8(std::wstring_view(buffer, n)) : "";
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "system error";
  return printable(text + " (error " + std::to_string(code) + ")");
}

bool isSymlinkStatus(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(file, ec));
}

}  // namespace

void* openLibrary(const std::filesystem::path& file, std::string& error) {
  // The module's own folder and the system's are searched for the libraries it needs; the
  // current folder is not. These flags take a full path only.
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(file, ec);
  if (ec) full = file;
  full.make_preferred();
  // A module that fails to load is reported, not shown in a dialog box.
  DWORD oldMode = 0;
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &oldMode);
  HMODULE library = LoadLibraryExW(
      full.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  const DWORD code = GetLastError();
  SetThreadErrorMode(oldMode, nullptr);
  if (library == nullptr) error = systemText(code);
  return reinterpret_cast<void*>(library);
}

void* librarySymbol(void* library, const char* name) {
  const FARPROC address = GetProcAddress(static_cast<HMODULE>(library), name);
  void* out = nullptr;
  static_assert(sizeof(out) == sizeof(address));
  std::memcpy(&out, &address, sizeof(out));
  return out;
}

void closeLibrary(void* library) {
  FreeLibrary(static_cast<HMODULE>(library));
}

FILE* openFile(const std::filesystem::path& file, const char* mode) {
  const std::wstring wideMode(mode, mode + std::strlen(mode));
  return _wfopen(file.c_str(), wideMode.c_str());
}

std::string libraryFileName(const std::filesystem::path& file) {
  return utf8(file.native());
}

bool syncFile(FILE* file) {
  return std::fflush(file) == 0 && _commit(_fileno(file)) == 0;
}

void startWriteback(FILE* file) {
  std::fflush(file);  // Windows writes back on its own; there is no call to hurry it.
}

bool syncFileByName(const std::filesystem::path& file, std::string& error) {
  const HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = systemText(GetLastError());
    return false;
  }
  const bool ok = FlushFileBuffers(h) != 0;
  if (!ok) error = systemText(GetLastError());
  CloseHandle(h);
  return ok;
}

FILE* openForReading(const std::filesystem::path& file, FileKind& kind, uint64_t& size,
                     std::string& error) {
  error.clear();
  kind = FileKind::Other;
  size = 0;
  // Backup semantics let a folder be opened, so that it is told apart below.
  const HANDLE h = CreateFileW(file.c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = systemText(GetLastError());
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return nullptr;
  }
  if (GetFileInformationByHandle(h, &info) == 0) {
    error = systemText(GetLastError());
    CloseHandle(h);
    return nullptr;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    kind = FileKind::Folder;
    CloseHandle(h);
    return nullptr;
  }
  kind = FileKind::Regular;
  size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    error = errnoText(errno);
    CloseHandle(h);
    return nullptr;
  }
  FILE* f = _fdopen(fd, "rb");
  if (f == nullptr) {
    error = errnoText(errno);
    _close(fd);  // closes the handle too
  }
  return f;
}

std::string errnoText(int err) {
  return std::generic_category().message(err);
}

int createExclusive(const std::filesystem::path& file) {
  return _wopen(file.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                _S_IREAD | _S_IWRITE);
}

void closeDescriptor(int fd) {
  _close(fd);
}

// Windows files have no permission bits to carry over.
std::optional<unsigned> filePermissions(const std::filesystem::path&) {
  return std::nullopt;
}

bool setPermissions(int, unsigned) {
  return true;
}

bool isSymlink(const std::filesystem::path& file) {
  return isSymlinkStatus(file);
}

std::string replaceFile(const std::filesystem::path& from, const std::filesystem::path& target) {
  if (MoveFileExW(from.c_str(), target.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    return systemText(GetLastError());
  }
  return "";
}

void removeFile(const std::filesystem::path& file) {
  DeleteFileW(file.c_str());
}

void removeFileNow(const char* name) {
  // Runs on the console's handler thread, not in a signal handler: converting is allowed.
  wchar_t wide[32768];
  if (MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, 32768) > 0) DeleteFileW(wide);
}

// NTFS, FAT, exFAT and ReFS all take 255 UTF-16 units. GetVolumeInformationW would say so
// too, but Wine prints a warning to stderr when it cannot read the volume's label.
size_t maxNameLength(const std::filesystem::path&) {
  return 255;
}

size_t nameLength(const std::filesystem::path& name) {
  return name.native().size();
}

int64_t processId() {
  return static_cast<int64_t>(GetCurrentProcessId());
}

bool processAlive(int64_t pid) {
  if (pid <= 0 || pid > 0xffffffffll) return true;
  const HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;  // no such process
  DWORD code = 0;
  const bool alive = GetExitCodeProcess(h, &code) == 0 || code == STILL_ACTIVE;
  CloseHandle(h);
  return alive;
}

std::string hostName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (GetComputerNameW(name, &n) == 0) return "";
  return utf8(std::wstring_view(name, n));
}

// A file's owner is not compared: a user removes only files whose ACL lets them.
void removeFilesOfDeadProcesses(const std::filesystem::path& folder,
                                const std::function<int64_t(std::string_view)>& pidOf) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::filesystem::path& entry = it->path();
    const int64_t pid = pidOf(utf8(entry.filename().native()));
    if (pid <= 0 || pid == processId() || processAlive(pid)) continue;
    std::error_code sec;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(entry, sec))) continue;
    DeleteFileW(entry.c_str());
  }
}

std::filesystem::path executablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr || n != argc) {
    if (wide != nullptr) LocalFree(wide);
    return std::vector<std::string>(argv, argv + argc);
  }
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(utf8(wide[i]));
  LocalFree(wide);
  return out;
}

bool isTerminal(FILE* stream) {
  return _isatty(_fileno(stream)) != 0;
}

void setBinaryMode(FILE* stream) {
  _setmode(_fileno(stream), _O_BINARY);
}

namespace {
void (*g_interruptHandler)() = nullptr;
BOOL WINAPI onConsoleEvent(DWORD event) {
  if (g_interruptHandler != nullptr) g_interruptHandler();
  // Ctrl+C and Ctrl+Break are handled: the program stops by itself. On the other events the
  // system ends the process once the handler returns.
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}
}  // namespace

void onInterrupt(void (*handler)()) {
  g_interruptHandler = handler;
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace host

#endif  // _WIN32
