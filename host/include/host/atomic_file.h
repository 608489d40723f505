// Atomic file output, for pictures and presets alike: a file is written under a temporary
// name in its folder and renamed over the target once complete, so that a reader never sees
// half a file and a failed write leaves the old one as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace host {

// Writes `file` by handing `write` a temporary path in the same folder, then renaming it over
// `file` once `write` succeeded. On failure the temporary file is removed and `file` is left
// as it was. `write` returns false with `error` set to fail. When `file` is a symbolic link,
// the file it leads to is replaced; a replaced file keeps its permission bits.
bool writeFileAtomic(const std::filesystem::path& file,
                     const std::function<bool(const std::filesystem::path&, std::string&)>& write,
                     std::string& error);

// The name of writeFileAtomic's temporary number `serial` for `file` in process `pid`:
// ".nimbara-tmp-HOST-TARGET-PID-SERIAL" in the same folder, HOST and TARGET being hashes of
// the machine's name and of the file name. Before it writes `file`, writeFileAtomic removes
// such temporaries of processes that are no longer alive.
std::filesystem::path temporaryPath(const std::filesystem::path& file, int64_t pid,
                                    uint64_t serial);

// Whether `file` could be written later: its folder exists and accepts a new file (tried by
// creating and removing one), the file name fits the folder's name length, and `file`
// itself is not a folder. A symbolic link is followed as writeFileAtomic follows it.
bool checkWritable(const std::filesystem::path& file, std::string& error);

// Removes the temporary files writeFileAtomic has open at the moment; safe to call from a
// signal handler (it only calls unlink).
void removePendingTemporaryFiles();

}  // namespace host
