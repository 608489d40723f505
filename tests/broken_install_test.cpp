// Broken installs: module files that are cut short, damaged or built for another platform,
// and resource folders with a missing or malformed file. Each is refused with one message
// naming the file and what is wrong with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "host/host.h"
#include "host/module_file.h"
#include "host/platform.h"

#if __has_include(<elf.h>) && !defined(__APPLE__) && !defined(_WIN32)
#include <elf.h>
// Set where the built module is an ELF file and the structures of elf.h are at hand. macOS and
// Windows are ruled out by name, since an elf.h may be installed there too while their modules
// have another format.
#define NIMBARA_TEST_ELF 1
#endif

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

// Reads the whole file into memory. A file that cannot be opened gives an empty vector rather than
// an error, so a caller that needs content checks the size. Binary mode keeps Windows from
// translating line ends inside the module.
Bytes readBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const fs::path& file, const Bytes& bytes) {
  // Truncating first matters when a case has shortened the bytes: the tail of the old module would
  // otherwise stay behind the new end and hide the cut.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A scratch copy of the built plug-in folder (module and res/) that a test may damage.
class PluginCopy {
 public:
  PluginCopy() {
    // The process id keeps parallel test processes apart and the counter keeps the copies within
    // one process apart. A folder left by an earlier process with the same id is removed before
    // the copy, so no stale file mixes in.
    static int counter = 0;
    dir_ =
        fs::temp_directory_path() / ("nimbara-broken-install-" + std::to_string(host::processId()) +
                                     "-" + std::to_string(++counter));
    fs::remove_all(dir_);
    fs::copy(NIMBARA_PLUGIN_DIR, dir_, fs::copy_options::recursive);
  }
  ~PluginCopy() {
    // The error_code overload keeps a failed removal from throwing out of the destructor. The
    // tests declare the copy before their Host, so the Host is destroyed first and no longer uses
    // the folder when it is removed.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Each object owns its folder on disk; a copy would share it, and the first destructor would
  // delete it under the other.
  PluginCopy(const PluginCopy&) = delete;
  PluginCopy& operator=(const PluginCopy&) = delete;
  const fs::path& dir() const { return dir_; }
  fs::path module() const { return dir_ / host::kModuleFileName; }

 private:
  fs::path dir_;
};

// Reads a value in the host's byte order. memcpy is used because an offset in a file image need
// not be aligned for T. Nothing is bounds-checked: offset + sizeof(T) must lie within b.
template <typename T>
T get(const Bytes& b, uint64_t offset) {
  T v;
  std::memcpy(&v, b.data() + offset, sizeof v);
  return v;
}
// The counterpart of get: overwrites bytes in place and never grows b. Callers spell out T,
// because the type of the argument, often int or an enum, would otherwise decide how many bytes of
// the file are overwritten.
template <typename T>
void put(Bytes& b, uint64_t offset, T v) {
  std::memcpy(b.data() + offset, &v, sizeof v);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ---------------------------------------------------------------------------------------
// Module files through Host::loadPluginFolder (the host's own format).

struct BrokenModule {
  const char* name;
  // Edits the image in place and may shorten it. A std::function rather than a plain pointer,
  // since some cases capture values computed at run time, such as the foreign machine number.
  std::function<void(Bytes&)> damage;
  // Every one of these must occur in the error, in any order.
  std::vector<std::string> parts;
};

// The built module, damaged, in a copy of the plug-in folder: the host refuses it before
// the system loader maps it, with one line naming the file and the fault.
[[maybe_unused]] void expectRefused(const BrokenModule& c) {
  SCOPED_TRACE(c.name);
  PluginCopy copy;
  Bytes bytes = readBytes(copy.module());
  // Checked before the damage, because the cases patch headers without bounds checks and count on
  // cuts such as the one to 4096 bytes really shortening the file. A failure here leaves only this
  // function, so the remaining cases still run.
  ASSERT_GT(bytes.size(), 8192u);
  c.damage(bytes);
  writeBytes(copy.module(), bytes);

  host::Host host;
  std::string error;
  EXPECT_FALSE(host.loadPluginFolder(copy.dir(), error));
  EXPECT_TRUE(contains(error, "cannot open the module " + copy.module().string() + ": ")) << error;
  for (const std::string& part : c.parts) EXPECT_TRUE(contains(error, part)) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  // A refusal must also leave the host as it was, with no half-registered module in its list.
  EXPECT_TRUE(host.modules().empty());
}

#if defined(NIMBARA_TEST_ELF)

// Offset of the program header of the last PT_LOAD segment.
uint64_t lastLoadHeader(const Bytes& b) {
  // Walks the program header table of a still undamaged 64-bit image, so it has to run before the
  // case changes any header field. The result is an offset into the file, ready for adding the
  // offset of a Phdr member; 0 means that no PT_LOAD entry was found.
  const auto eh = get<Elf64_Ehdr>(b, 0);
  uint64_t found = 0;
  for (uint64_t i = 0; i < eh.e_phnum; ++i) {
    const uint64_t at = eh.e_phoff + i * sizeof(Elf64_Phdr);
    if (get<Elf64_Phdr>(b, at).p_type == PT_LOAD) found = at;
  }
  return found;
}

void truncateTo(Bytes& b, size_t n) {
  // resize alone would pad a shorter file with zeros up to n; the minimum makes this a cut or
  // nothing.
  b.resize(std::min(b.size(), n));
}

TEST(BrokenModuleFile, IsRefusedBeforeLoadingWithTheFileAndTheFault) {
  // Picks a machine that differs from the host's whatever the host is: AArch64 on x86-64, and
  // x86-64 everywhere else.
  const uint16_t otherMachine =
      host::nativeModuleTarget().machine == EM_X86_64 ? EM_AARCH64 : EM_X86_64;
  const std::string truncated = "module file truncated";
  const std::string foreign = "not a module for this platform";
  // The cuts move outward through the file, so each reaches one check further: 3 bytes end inside
  // the 4-byte magic, 40 inside the 64-byte header, 64 just after it, and 4096 inside the
  // segments. Dropping the last 100 bytes hits the section header table, which linkers normally
  // put at the end. The later cases keep the length and change one field, or two for the wrapping
  // segment.
  const BrokenModule cases[] = {
      {"empty", [](Bytes& b) { b.clear(); }, {truncated, "the file has 0 bytes"}},
      {"inside the magic", [](Bytes& b) { truncateTo(b, 3); }, {truncated, "ELF identification"}},
      {"inside the ELF header", [](Bytes& b) { truncateTo(b, 40); }, {truncated, "ELF header"}},
      {"after the ELF header",
       [](Bytes& b) { truncateTo(b, 64); },
       {truncated, "program header table"}},
      {"head -c 4096", [](Bytes& b) { truncateTo(b, 4096); }, {truncated, "loadable segment"}},
      {"before the section headers",
       [](Bytes& b) { truncateTo(b, b.size() - 100); },
       {truncated, "section header table"}},
      {"text",
       [](Bytes& b) {
         // These 10 bytes are fewer than the 16 of the ELF identification, yet the expected answer
         // is a foreign file, not a truncated one: wrong opening bytes have to be noticed before
         // the length is.
         b.assign({'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'});
       },
       {foreign, "no ELF header"}},
      {"32-bit", [](Bytes& b) { b[EI_CLASS] = ELFCLASS32; }, {foreign, "32-bit ELF"}},
      {"other byte order",
       [](Bytes& b) { b[EI_DATA] = b[EI_DATA] == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB; },
       {foreign, "byte order"}},
      {"other machine",
       [otherMachine](Bytes& b) {
         put<uint16_t>(b, offsetof(Elf64_Ehdr, e_machine), otherMachine);
       },
       {foreign, "built for"}},
      {"executable",
       [](Bytes& b) { put<uint16_t>(b, offsetof(Elf64_Ehdr, e_type), ET_EXEC); },
       {foreign, "not a shared object"}},
      {"segment beyond the file",
       [](Bytes& b) {
         // A size equal to the whole file passes a check of the size alone. It reaches past the
         // end only together with the segment's own offset: with offset 0x3000 in a file of 0x5000
         // bytes the segment would end at 0x8000.
         const uint64_t at = lastLoadHeader(b) + offsetof(Elf64_Phdr, p_filesz);
         put<uint64_t>(b, at, b.size());
       },
       {truncated, "loadable segment"}},
      {"segment end past 2^64",
       [](Bytes& b) {
         // The end of this segment wraps: 2^64 - 9 plus 64 is 55 in 64 bits, which looks like a
         // place well inside the file. The check must therefore not trust the plain sum of offset
         // and size.
         const uint64_t at = lastLoadHeader(b);
         put<uint64_t>(b, at + offsetof(Elf64_Phdr, p_offset), UINT64_MAX - 8);
         put<uint64_t>(b, at + offsetof(Elf64_Phdr, p_filesz), 64);
       },
       {truncated, "loadable segment"}},
      {"section header table beyond the file",
       [](Bytes& b) { put<uint64_t>(b, offsetof(Elf64_Ehdr, e_shoff), b.size() - 8); },
       {truncated, "section header table"}},
      {"program header table beyond the file",
       [](Bytes& b) { put<uint16_t>(b, offsetof(Elf64_Ehdr, e_phnum), 0xfff0); },
       {truncated, "program header table"}},
      {"odd program header size",
       [](Bytes& b) { put<uint16_t>(b, offsetof(Elf64_Ehdr, e_phentsize), 32); },
       {"malformed module file", "program header size 32"}},
  };
  for (const BrokenModule& c : cases) expectRefused(c);
}

TEST(BrokenModuleFile, TheIntactModulePassesTheCheck) {
  // The control for the refusals: the same module without damage is accepted both by path and as
  // bytes, an empty string meaning no fault.
  const fs::path file = fs::path(NIMBARA_PLUGIN_DIR) / host::kModuleFileName;
  EXPECT_EQ(host::checkModuleFile(file), "");
  const Bytes bytes = readBytes(file);
  EXPECT_EQ(host::checkModuleBytes(bytes, host::nativeModuleTarget()), "");
  // Any machine is accepted with machine 0; a PE or Mach-O check refuses the ELF file.
  EXPECT_EQ(host::checkModuleBytes(bytes, {host::ModuleFormat::Elf, 0}), "");
  EXPECT_TRUE(
      contains(host::checkModuleBytes(bytes, {host::ModuleFormat::Pe, 0x8664}), "no DOS header"));
  EXPECT_TRUE(contains(host::checkModuleBytes(bytes, {host::ModuleFormat::MachO, 0x0100000c}),
                       "no Mach-O header"));
}

#elif defined(_WIN32)

// The built PE module, damaged, through the host: refused before LoadLibraryExW maps it.
TEST(BrokenModuleFile, IsRefusedBeforeLoadingWithTheFileAndTheFault) {
  // The 32-bit field at 0x3c of the DOS header holds the offset of the PE signature. It is widened
  // to 64 bits so that the sums built on it cannot wrap.
  const auto peOffset = [](const Bytes& b) { return uint64_t{get<uint32_t>(b, 0x3c)}; };
  const std::vector<BrokenModule> cases{
      {"inside the DOS header",
       [](Bytes& b) { b.resize(40); },
       {"module file truncated", "the DOS header"}},
      {"inside the PE header",
       [&](Bytes& b) { b.resize(peOffset(b) + 10); },
       {"module file truncated", "the PE header"}},
      {"inside the last section",
       [&](Bytes& b) {
         // The section table follows the 4-byte signature, the 20-byte file header and the
         // optional header, whose size is stored at PE offset + 20.
         const uint64_t sections = peOffset(b) + 24 + get<uint16_t>(b, peOffset(b) + 20);
         uint64_t end = 0;
         for (uint64_t i = 0; i < get<uint16_t>(b, peOffset(b) + 6); ++i) {
           const uint64_t at = sections + 40 * i;
           // Entries are 40 bytes long, with the raw data's file offset at + 20 and its size at +
           // 16. The largest end is kept because the table need not list sections in file order.
           end = std::max<uint64_t>(
               end, uint64_t{get<uint32_t>(b, at + 20)} + get<uint32_t>(b, at + 16));
         }
         // The cut is measured from the end of the section data, not of the file: anything stored
         // behind the sections could otherwise absorb it and leave every section whole.
         b.resize(end - 16);
       },
       {"module file truncated", "section "}},
      {"for Arm64",
       [&](Bytes& b) { put<uint16_t>(b, peOffset(b) + 4, 0xaa64); },
       {"not a module for this platform"}},
      {"not a DLL",
       [&](Bytes& b) {
         // The 16-bit characteristics field. Only the DLL flag 0x2000 is cleared, so that 0x2022
         // would become 0x0022 and the file still counts as an executable image.
         const uint64_t at = peOffset(b) + 22;
         put<uint16_t>(b, at, static_cast<uint16_t>(get<uint16_t>(b, at) & ~0x2000u));
       },
       {"not a module for this platform", "a program, not a DLL"}},
  };
  for (const BrokenModule& c : cases) expectRefused(c);
}

TEST(BrokenModuleFile, TheIntactModulePassesTheCheck) {
  const fs::path file = fs::path(NIMBARA_PLUGIN_DIR) / host::kModuleFileName;
  EXPECT_EQ(host::checkModuleFile(file), "");
  const Bytes bytes = readBytes(file);
  EXPECT_EQ(host::checkModuleBytes(bytes, host::nativeModuleTarget()), "");
  EXPECT_TRUE(contains(host::checkModuleBytes(bytes, {host::ModuleFormat::MachO, 0x0100000c}),
                       "no Mach-O header"));
}

// A file that passes the check but that the system loader refuses: its text, one line.
TEST(BrokenModuleFile, TheLoadersRefusalIsOneLine) {
  PluginCopy copy;
  Bytes bytes = readBytes(copy.module());
  const uint64_t optional = uint64_t{get<uint32_t>(bytes, 0x3c)} + 24;
  // SizeOfImage smaller than the sections it maps.
  put<uint32_t>(bytes, optional + 56, 0x1000);
  writeBytes(copy.module(), bytes);
  host::Host host;
  std::string error;
  EXPECT_FALSE(host.loadPluginFolder(copy.dir(), error));
  // No path stands between "module" and the colon here, unlike in the refusals by the file check,
  // so this also shows that the error came from the system loader.
  EXPECT_TRUE(contains(error, "cannot open the module: ")) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  // Windows ends its system messages with a carriage return and a line feed, so both characters
  // are looked for.
  EXPECT_EQ(error.find('\r'), std::string::npos) << error;
}

#endif

// ---------------------------------------------------------------------------------------
// The Windows and macOS formats, on crafted files.

struct FormatCase {
  const char* name;
  std::function<void(Bytes&)> damage;
  std::string expected;  // "" when the file is accepted
};

void expectCases(const Bytes& good, const host::ModuleTarget& target,
                 const std::vector<FormatCase>& cases) {
  // The undamaged image has to pass first; otherwise a refusal below could stem from the crafted
  // file itself instead of the case's change.
  ASSERT_EQ(host::checkModuleBytes(good, target), "");
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages its own copy, so the changes do not add up.
    Bytes bytes = good;
    c.damage(bytes);
    const std::string what = host::checkModuleBytes(bytes, target);
    // An empty text is contained in any message, so acceptance needs its own exact comparison.
    if (c.expected.empty()) {
      EXPECT_EQ(what, "");
    } else {
      EXPECT_TRUE(contains(what, c.expected)) << what;
    }
  }
}

// A PE32+ DLL for x64: DOS header, PE header at 64, a 240-byte optional header, one section
// whose raw data fills bytes 0x200 to 0x400.
constexpr uint64_t kPeHeader = 64;
// 4 bytes of signature and 20 of file header put the optional header at 88, and its 240 bytes put
// the section table at 328.
constexpr uint64_t kPeOptional = kPeHeader + 24;
constexpr uint64_t kPeSections = kPeOptional + 240;

Bytes peDll() {
  Bytes b(0x400, 0);
  b[0] = 'M';
  b[1] = 'Z';
  put<uint32_t>(b, 0x3c, kPeHeader);
  std::memcpy(b.data() + kPeHeader, "PE\0\0", 4);
  put<uint16_t>(b, kPeHeader + 4, 0x8664);    // machine
  // One 40-byte entry ends the section table at 368. The case that sets the count to 40 moves that
  // end to 328 + 40 * 40 = 1928, past the file's 1024 bytes.
  put<uint16_t>(b, kPeHeader + 6, 1);         // sections
  put<uint16_t>(b, kPeHeader + 20, 240);      // optional header size
  put<uint16_t>(b, kPeHeader + 22, 0x2022);   // DLL, executable image, large addresses
  put<uint16_t>(b, kPeOptional, 0x20b);       // PE32+
  // The declared headers reach to byte 512, beyond the section table. That is why a cut inside the
  // table, at 348, is expected to be reported as missing headers.
  put<uint32_t>(b, kPeOptional + 60, 0x200);  // SizeOfHeaders
  std::memcpy(b.data() + kPeSections, ".text", 5);
  put<uint32_t>(b, kPeSections + 16, 0x200);  // SizeOfRawData
  // The data ends at 0x200 + 0x200 = 1024, exactly the file size, so any cut loses section bytes.
  // The case with offset 0xfffffe00 gives a sum of 2^32, which would be 0 in 32-bit arithmetic;
  // the refusal it expects needs a wider sum.
  put<uint32_t>(b, kPeSections + 20, 0x200);  // PointerToRawData
  return b;
}

TEST(ModuleFileCheck, PeDllsForX64) {
  const host::ModuleTarget x64{host::ModuleFormat::Pe, 0x8664};
  expectCases(
      peDll(), x64,
      {
          {"empty", [](Bytes& b) { b.clear(); }, "module file truncated (the DOS header"},
          {"one byte", [](Bytes& b) { b.resize(1); }, "module file truncated (the DOS header"},
          {"inside the PE header", [](Bytes& b) { b.resize(kPeHeader + 10); },
           "module file truncated (the PE header"},
          {"inside the optional header", [](Bytes& b) { b.resize(kPeOptional + 100); },
           "module file truncated (the optional header"},
          {"inside the section table", [](Bytes& b) { b.resize(kPeSections + 20); },
           "module file truncated (the headers"},
          {"inside the section data", [](Bytes& b) { b.resize(0x300); },
           "module file truncated (section 0 '.text' ends at byte 1024, the file has 768 bytes)"},
          {"PE header offset past the end", [](Bytes& b) { put<uint32_t>(b, 0x3c, 0xfffffff0); },
           "module file truncated (the PE header"},
          {"section data past the end",
           [](Bytes& b) { put<uint32_t>(b, kPeSections + 20, 0xfffffe00); },
           "module file truncated (section 0"},
          {"empty section anywhere",
           [](Bytes& b) {
             // A section with no raw data occupies nothing in the file, so its offset must not be
             // held against the file size, not even this one far past the end.
             put<uint32_t>(b, kPeSections + 16, 0);
             put<uint32_t>(b, kPeSections + 20, 0xffffffff);
           },
           ""},
          {"section count past the end", [](Bytes& b) { put<uint16_t>(b, kPeHeader + 6, 40); },
           "module file truncated (the section table"},
          {"not MZ", [](Bytes& b) { b[0] = 'X'; },
           "not a module for this platform (no DOS header)"},
          {"no PE signature", [](Bytes& b) { b[kPeHeader] = 'N'; }, "no PE signature"},
          {"ARM64", [](Bytes& b) { put<uint16_t>(b, kPeHeader + 4, 0xaa64); },
           "not a module for this platform (built for ARM64, this host needs x64)"},
          {"program", [](Bytes& b) { put<uint16_t>(b, kPeHeader + 22, 0x0022); }, "not a DLL"},
          {"PE32", [](Bytes& b) { put<uint16_t>(b, kPeOptional, 0x10b); }, "a 32-bit PE file"},
          {"short optional header", [](Bytes& b) { put<uint16_t>(b, kPeHeader + 20, 16); },
           "malformed module file"},
      });
}

// A 64-bit arm64 dylib: header, two segment commands (__TEXT over the first 0x1000 bytes,
// __LINKEDIT over the next 0x100).
constexpr uint32_t kArm64 = 0x0100000c;
constexpr uint64_t kSegmentCommand = 72;
// The 32-byte Mach-O header and the first segment command come before it, so this is 104. With the
// second command the load commands end at 176, the byte named in the truncation case.
constexpr uint64_t kLinkedit = 32 + kSegmentCommand;  // its segment command

Bytes machODylib() {
  Bytes b(0x1100, 0);
  // The fields are written in the host's byte order, which matches a real arm64 library on a
  // little-endian host.
  put<uint32_t>(b, 0, 0xfeedfacf);
  put<uint32_t>(b, 4, kArm64);
  put<uint32_t>(b, 12, 6);  // MH_DYLIB
  put<uint32_t>(b, 16, 2);
  // Exactly the room of the two commands. Raising the count to 3 without touching this leaves no
  // bytes for a third, reported as load command 2 because they are numbered from 0.
  put<uint32_t>(b, 20, 2 * kSegmentCommand);
  // Writes one 64-bit segment command without sections. The name field is 16 bytes wide and the
  // buffer starts zeroed, so a shorter name is padded with zeros already.
  const auto segment = [&](uint64_t at, const char* name, uint64_t offset, uint64_t size) {
    put<uint32_t>(b, at, 0x19);
    put<uint32_t>(b, at + 4, kSegmentCommand);
    std::memcpy(b.data() + at + 8, name, std::strlen(name));
    put<uint64_t>(b, at + 40, offset);
    put<uint64_t>(b, at + 48, size);
  };
  segment(32, "__TEXT", 0, 0x1000);
  // Ends at 0x1000 + 0x100 = 4352, the last byte of the file. In the case with offset 2^64 - 17
  // the same size wraps to 239, which a plain sum would take for a place inside the file.
  segment(kLinkedit, "__LINKEDIT", 0x1000, 0x100);
  return b;
}

// Reverses the four bytes, because a universal header is big-endian while put writes the host's
// order. On a little-endian host 0x1000 becomes 0x00100000, stored as 00 00 10 00.
uint32_t be(uint32_t v) {
  return ((v & 0xff) << 24) | ((v & 0xff00) << 8) | ((v >> 8) & 0xff00) | (v >> 24);
}

// A universal file whose one slice, for `cpu`, holds `slice` at 0x1000.
Bytes universal(uint32_t cpu, const Bytes& slice) {
  Bytes b(0x1000 + slice.size(), 0);
  put<uint32_t>(b, 0, be(0xcafebabe));
  put<uint32_t>(b, 4, be(1));
  // The slice's entry starts here, behind the magic and the slice count. Its subtype at 12 and
  // alignment at 24 stay 0.
  put<uint32_t>(b, 8, be(cpu));
  put<uint32_t>(b, 16, be(0x1000));
  put<uint32_t>(b, 20, be(static_cast<uint32_t>(slice.size())));
  std::copy(slice.begin(), slice.end(), b.begin() + 0x1000);
  return b;
}

TEST(ModuleFileCheck, MachOLibrariesForArm64) {
  const host::ModuleTarget arm64{host::ModuleFormat::MachO, kArm64};
  expectCases(
      machODylib(), arm64,
      {
          {"empty", [](Bytes& b) { b.clear(); }, "module file truncated (the Mach-O header"},
          {"inside the magic", [](Bytes& b) { b.resize(2); },
           "module file truncated (the Mach-O header"},
          {"inside the header", [](Bytes& b) { b.resize(20); },
           "module file truncated (the Mach-O header"},
          {"inside the load commands", [](Bytes& b) { b.resize(100); },
           "module file truncated (the load commands ends at byte 176"},
          {"inside the last segment", [](Bytes& b) { b.resize(0x1080); },
           "module file truncated (segment '__LINKEDIT' ends at byte 4352, the file has 4224 "
           "bytes)"},
          {"segment past 2^64", [](Bytes& b) { put<uint64_t>(b, kLinkedit + 40, UINT64_MAX - 16); },
           "module file truncated (segment '__LINKEDIT'"},
          {"bundle", [](Bytes& b) { put<uint32_t>(b, 12, 8); }, ""},
          {"executable", [](Bytes& b) { put<uint32_t>(b, 12, 2); }, "not a library or bundle"},
          {"x86_64", [](Bytes& b) { put<uint32_t>(b, 4, 0x01000007); },
           "not a module for this platform (built for x86_64, this host needs arm64)"},
          {"32-bit", [](Bytes& b) { put<uint32_t>(b, 0, 0xfeedface); }, "a 32-bit Mach-O file"},
          {"ELF",
           [](Bytes& b) {
             // The literal is split because a hex escape takes every hex digit that follows:
             // written in one piece, the E of ELF would become part of the number.
             std::memcpy(b.data(),
                         "\x7f"
                         "ELF",
                         4);
           },
           "no Mach-O header"},
          {"load command larger than the commands",
           [](Bytes& b) { put<uint32_t>(b, kLinkedit + 4, 4096); },
           "malformed module file (size of load command 1)"},
          {"more commands than bytes", [](Bytes& b) { put<uint32_t>(b, 16, 3); },
           "malformed module file (load command 2)"},
      });

  const Bytes thin = machODylib();
  // Segment offsets count from the start of the slice, so __LINKEDIT at 0x1000 lies at 0x2000 of
  // this file and must still be found in bounds.
  EXPECT_EQ(host::checkModuleBytes(universal(kArm64, thin), arm64), "");
  Bytes cut = universal(kArm64, thin);
  // The slice should end at 0x2100 but the file now stops at 0x1f00, so the slice itself is
  // reported, before anything inside it.
  cut.resize(cut.size() - 0x200);
  EXPECT_TRUE(
      contains(host::checkModuleBytes(cut, arm64), "module file truncated (the arm64 slice"))
      << host::checkModuleBytes(cut, arm64);
  Bytes shortSlice = universal(kArm64, thin);
  // The file still holds all the bytes; only the declared slice is shorter than the 0x1100 its
  // segments need. The segments must therefore be measured against the slice, not the file.
  put<uint32_t>(shortSlice, 20, be(0x1080));  // the slice ends inside its __LINKEDIT
  EXPECT_TRUE(contains(host::checkModuleBytes(shortSlice, arm64),
                       "module file truncated (segment '__LINKEDIT'"))
      << host::checkModuleBytes(shortSlice, arm64);
  // Only the entry names x86_64; the library inside is still the arm64 one. The slice is thus
  // chosen by the universal header, without looking into the contents.
  EXPECT_TRUE(contains(host::checkModuleBytes(universal(0x01000007, thin), arm64),
                       "a universal file without a slice for arm64"));
}

// ---------------------------------------------------------------------------------------
// A broken install through the real command: one line, exit 2, no picture.

struct BrokenInstall {
  const char* name;
  // A plain function pointer is enough, since the damage functions capture nothing.
  void (*damage)(const fs::path& plugin);
  // May carry a suffix: the malformed description adds ":3: " so that the line number is checked
  // together with the path.
  std::string file;  // relative to the plug-in folder; named in the line
  std::string fault;
};
// GoogleTest finds this overload by the argument's type and prints the case name for the parameter
// instead of its raw bytes.
void PrintTo(const BrokenInstall& c, std::ostream* os) {
  *os << c.name;
}

const std::string kDescription = "res/description/xnimbara.res";

class BrokenInstallCli : public nbtest::RenderCli,
                         public ::testing::WithParamInterface<BrokenInstall> {};

TEST_P(BrokenInstallCli, OneLineNamingTheFileExit2NoPicture) {
  const fs::path plugin = root_ / "plugin";
  // The damage goes into a copy under the test's own root; the built plug-in folder is shared by
  // the other tests and must stay intact.
  fs::copy(NIMBARA_PLUGIN_DIR, plugin, fs::copy_options::recursive);
  GetParam().damage(plugin);
  const nbtest::Result r = run({"--plugins", plugin.string(), "-o", "out.png"});
  EXPECT_EQ(r.status, 2) << r.err;
  const std::vector<std::string> errLines = nbtest::lines(r.err);
  ASSERT_EQ(errLines.size(), 1u) << r.err;
  const std::string& line = errLines[0];
  // rfind with position 0 tries only the start of the line, so this demands a prefix and not just
  // an occurrence.
  EXPECT_EQ(line.rfind("nimbara-render: cannot load plug-in folder " + plugin.string(), 0), 0u)
      << line;
  // The case tables use forward slashes; make_preferred turns them into the platform's separators,
  // as the message is expected to show them.
  EXPECT_TRUE(contains(line, (plugin / GetParam().file).make_preferred().string())) << line;
  EXPECT_TRUE(contains(line, GetParam().fault)) << line;
  EXPECT_TRUE(r.out.empty()) << r.out;
  EXPECT_TRUE(workEntries().empty());
}

// The case names become part of the test names, so they hold only letters. The expected faults for
// the module stop at the opening parenthesis, because what follows depends on the platform's file
// format.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenInstallCli,
    ::testing::Values(
        BrokenInstall{"MissingDescription", [](const fs::path& p) { fs::remove(p / kDescription); },
                      kDescription, ": missing file (description 'XNimbara')"},
        BrokenInstall{"MalformedDescription",
                      [](const fs::path& p) {
                        // Opening the stream replaces the old content. The undeclared symbol X
                        // stands on the third line of the new text, which gives the 3 in the
                        // expected location.
                        std::ofstream(p / kDescription) << "CONTAINER XNimbara\n{\n  REAL X;\n}\n";
                      },
                      kDescription + ":3: ", "unknown symbol 'X'"},
        BrokenInstall{
            "MissingDescriptionStrings",
            [](const fs::path& p) { fs::remove(p / "res/strings_en-US/description/xnimbara.str"); },
            "res/strings_en-US/description/xnimbara.str", ": missing file"},
        BrokenInstall{"MissingDescriptionSymbols",
                      [](const fs::path& p) { fs::remove(p / "res/description/xnimbara.h"); },
                      "res/description/xnimbara.h", ": missing file"},
        BrokenInstall{"MissingModuleSymbols",
                      [](const fs::path& p) { fs::remove(p / "res/c4d_symbols.h"); },
                      "res/c4d_symbols.h", ": missing file"},
        BrokenInstall{
            "MissingModuleStrings",
            [](const fs::path& p) { fs::remove(p / "res/strings_en-US/c4d_strings.str"); },
            "res/strings_en-US/c4d_strings.str", ": missing file"},
        BrokenInstall{"TruncatedModule",
                      [](const fs::path& p) { fs::resize_file(p / host::kModuleFileName, 4096); },
                      host::kModuleFileName, ": module file truncated ("},
        BrokenInstall{"NotAModule",
                      [](const fs::path& p) {
                        // As with the script in the ELF cases, a short text must be called foreign
                        // and not truncated, here whatever format the platform uses.
                        std::ofstream(p / host::kModuleFileName) << "not a library\n";
                      },
                      host::kModuleFileName, ": not a module for this platform ("}),
    [](const auto& p) { return std::string(p.param.name); });

// The module's own failure line stays in the application output for hosts and tests, while
// the load error carries the cause.
TEST(BrokenInstall, MissingDescriptionNamesTheFileAndKeepsTheModulesLine) {
  PluginCopy copy;
  fs::remove(copy.dir() / kDescription);
  // The output log outlives a single Host, so it is emptied before the load, to make the count of
  // one line below exact, and again at the end for the tests that follow.
  host::output().clear();
  host::Host host;
  std::string error;
  EXPECT_FALSE(host.loadPluginFolder(copy.dir(), error));
  EXPECT_TRUE(contains(error, "action 2 answered 0 (registration failed): " +
                                  (copy.dir() / kDescription).make_preferred().string() +
                                  ": missing file (description 'XNimbara')"))
      << error;
  const std::vector<host::OutputLine> lines = host::output().lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Failed to register the Nimbara shader.");
  host::output().clear();
}

// A description file that exists but defines another description.
TEST(BrokenInstall, RenamedDescriptionSaysNoFileDefinesIt) {
  PluginCopy copy;
  // The description and its strings are renamed together, so the two agree with each other and
  // only the name the module asks for is missing. The error then names the folder that was
  // searched, since no single file is absent.
  const fs::path res = copy.dir() / "res";
  std::ofstream(res / "description/xnimbara.res") << "CONTAINER XElse { NAME XElse; }\n";
  std::ofstream(res / "strings_en-US/description/xnimbara.str") << "STRINGTABLE XElse { }\n";
  host::output().clear();
  host::Host host;
  std::string error;
  EXPECT_FALSE(host.loadPluginFolder(copy.dir(), error));
  EXPECT_TRUE(contains(
      error, (res / "description").string() + ": no .res file defines description 'XNimbara'"))
      << error;
  host::output().clear();
}

}  // namespace
