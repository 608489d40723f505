// What the host and its programs need from the operating system, one function per concern:
// POSIX in platform_posix.cpp, Windows in platform_windows.cpp. Paths are handed over as
// std::filesystem::path, whose native form is UTF-16 on Windows; narrow strings are UTF-8
// there.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// ---- Modules
// Opens a shared library with its symbols bound now and kept local; null with `error` (the
// system's text, printable) on failure.
void* openLibrary(const std::filesystem::path& file, std::string& error);
// The address of an exported symbol (function or data), or null.
void* librarySymbol(void* library, const char* name);
void closeLibrary(void* library);

// ---- Files
// fopen for a path (_wfopen on Windows); errno tells why on failure.
FILE* openFile(const std::filesystem::path& file, const char* mode);
// The name to hand to libraries that take `const char*` file names (OpenEXR): the native
// bytes on POSIX, UTF-8 on Windows, where OpenEXR widens UTF-8 names itself.
std::string libraryFileName(const std::filesystem::path& file);
// Flushes the stream and its file to the disk; false with errno set on failure.
bool syncFile(FILE* file);
// Hands what the stream holds to the file and starts writing the file's data to the disk
// without waiting for it, so that a later syncFile has less left to wait for. Only a hint:
// where the system has no such call, or it fails, nothing happens, and syncFile still reports
// what went wrong.
void startWriteback(FILE* file);
// The same as syncFile for a closed file by name (libraries that close their files without
// syncing).
bool syncFileByName(const std::filesystem::path& file, std::string& error);

enum class FileKind { Regular, Folder, Other };
// Opens an existing file for binary reading without waiting on it (a FIFO, a device) and says
// what it is. A stream only for a regular file, with its size; null with `error` (the
// system's text) when the file cannot be opened or examined, and null with `error` empty for
// a folder or a file of another kind.
FILE* openForReading(const std::filesystem::path& file, FileKind& kind, uint64_t& size,
                     std::string& error);

// The text of an errno value.
std::string errnoText(int err);

// ---- Atomic output
// Creates `file` exclusively (fails with EEXIST when it exists), for writing; a descriptor
// or -1 with errno set.
int createExclusive(const std::filesystem::path& file);
void closeDescriptor(int fd);
// The permission bits of an existing regular file, where the system has them.
std::optional<unsigned> filePermissions(const std::filesystem::path& file);
// Gives the open file the permission bits; false with errno set.
bool setPermissions(int fd, unsigned bits);
// Whether `file` itself is a symbolic link.
bool isSymlink(const std::filesystem::path& file);
// Replaces `target` by `from` in one step (an existing target too); "" or why not.
std::string replaceFile(const std::filesystem::path& from, const std::filesystem::path& target);
void removeFile(const std::filesystem::path& file);
// Removes a file named by the bytes `libraryFileName` gives; safe in a signal handler.
void removeFileNow(const char* name);
// The longest file name the folder takes, in the units `nameLength` counts.
size_t maxNameLength(const std::filesystem::path& folder);
size_t nameLength(const std::filesystem::path& name);

// ---- Processes and the machine
int64_t processId();
// False only when no process `pid` exists (a process of another user is alive).
bool processAlive(int64_t pid);
std::string hostName();
// Removes the regular files of this user in `folder` for which `pidOf(name)` gives the
// process ID (> 0) of a process that is no longer alive; names it gives 0 for stay.
void removeFilesOfDeadProcesses(const std::filesystem::path& folder,
                                const std::function<int64_t(std::string_view)>& pidOf);

// ---- Programs
// The running program's file, or empty when the system does not say.
std::filesystem::path executablePath();
// The command line's arguments as UTF-8 on Windows (where argv is in the ANSI code page),
// argv itself elsewhere.
std::vector<std::string> commandLineArguments(int argc, char** argv);
bool isTerminal(FILE* stream);
// Bytes written to the stream arrive unchanged (no newline translation on Windows).
void setBinaryMode(FILE* stream);
// Calls `handler` on an interrupt (SIGINT and SIGTERM; Ctrl+C, Ctrl+Break and closing the
// console on Windows). The handler may run in a signal handler or on another thread.
void onInterrupt(void (*handler)());

}  // namespace host
