// Checks a module file before the system loader maps it: a file that is cut short or built
// for another platform is reported as one line instead of crashing the host when the
// loader touches a page past the end of the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace host {

enum class ModuleFormat { Elf, Pe, MachO };

// The format of a module and the machine it must be built for: ELF e_machine, PE
// Machine or Mach-O cputype. Machine 0 accepts any machine.
struct ModuleTarget {
  ModuleFormat format = ModuleFormat::Elf;
  uint32_t machine = 0;
};

// What this host loads: ELF on Linux, PE on Windows, Mach-O on macOS, for its own machine.
ModuleTarget nativeModuleTarget();

// "" when the bytes are a loadable module of `target` whose headers and loadable contents
// all lie inside the file. Otherwise one of
//   "module file truncated (...)"            something the headers point at is past the end
//   "not a module for this platform (...)"   another format, word size, machine or file type
//   "malformed module file (...)"            inconsistent headers
// with the detail in parentheses. ELF is checked only where <elf.h> is available.
std::string checkModuleBytes(std::span<const unsigned char> bytes, const ModuleTarget& target);

// The same for a file on disk, reading only the headers; "cannot read the module file (...)"
// when it cannot be read.
std::string checkModuleFile(const std::filesystem::path& file,
                            const ModuleTarget& target = nativeModuleTarget());

}  // namespace host
