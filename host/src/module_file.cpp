#include "host/module_file.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>

#include "host/text.h"

#if __has_include(<elf.h>)
#include <elf.h>
#define NIMBARA_HAVE_ELF_H 1
#endif

namespace host {

namespace {

// Random access to the bytes of a module; reads are range-checked by the callers.
class Bytes {
 public:
  virtual ~Bytes() = default;
  virtual uint64_t size() const = 0;
  // Copies n bytes at offset; false on a read error.
  virtual bool read(uint64_t offset, void* out, size_t n) const = 0;
};

class MemoryBytes final : public Bytes {
 public:
  explicit MemoryBytes(std::span<const unsigned char> bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  bool read(uint64_t offset, void* out, size_t n) const override {
    if (offset > bytes_.size() || n > bytes_.size() - offset) return false;
    if (n > 0) std::memcpy(out, bytes_.data() + offset, n);
    return true;
  }

 private:
  std::span<const unsigned char> bytes_;
};

class FileBytes final : public Bytes {
 public:
  FileBytes(std::ifstream& in, uint64_t size) : in_(in), size_(size) {}
  uint64_t size() const override { return size_; }
  bool read(uint64_t offset, void* out, size_t n) const override {
    if (offset > size_ || n > size_ - offset) return false;
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
    return static_cast<size_t>(in_.gcount()) == n;
  }

 private:
  std::ifstream& in_;
  uint64_t size_;
};

// [offset, offset + length) lies inside [0, limit), without overflow.
bool inside(uint64_t offset, uint64_t length, uint64_t limit) {
  return offset <= limit && length <= limit - offset;
}

// The end of [offset, offset + length) for a message; saturates instead of wrapping.
uint64_t endOf(uint64_t offset, uint64_t length) {
  return length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
}

// A table of `count` entries of `entry` bytes at offset lies inside [0, limit).
bool tableInside(uint64_t offset, uint64_t count, uint64_t entry, uint64_t limit) {
  return count <= limit / entry && inside(offset, count * entry, limit);
}
uint64_t tableEnd(uint64_t offset, uint64_t count, uint64_t entry) {
  return count > UINT64_MAX / entry ? UINT64_MAX : endOf(offset, count * entry);
}

std::string truncated(const std::string& what, uint64_t end, uint64_t size) {
  return "module file truncated (" + what + " ends at byte " + std::to_string(end) +
         ", the file has " + std::to_string(size) + " bytes)";
}

std::string notForPlatform(const std::string& why) {
  return "not a module for this platform (" + why + ")";
}

std::string malformed(const std::string& why) {
  return "malformed module file (" + why + ")";
}

const std::string kReadError = "cannot read the module file (read error)";

// A file shorter than the magic number whose bytes begin it is a cut-off module, not some
// other kind of file.
bool startsLike(const unsigned char* bytes, size_t n, std::span<const unsigned char> magic) {
  return std::memcmp(bytes, magic.data(), std::min(n, magic.size())) == 0;
}

uint16_t le16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const unsigned char* p) {
  return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}
uint32_t be32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

std::string hex(uint32_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kHex[v & 0xf]);
    v >>= 4;
  } while (v != 0);
  return "0x" + digits;
}

// A fixed-size name field (section or segment name) for a message.
std::string fieldName(const unsigned char* p, size_t n) {
  const auto* end = std::find(p, p + n, static_cast<unsigned char>(0));
  return "'" + printable(std::string(p, end)) + "'";
}

struct MachineName {
  uint32_t machine;
  const char* name;
};

std::string machineName(std::span<const MachineName> names, uint32_t machine) {
  for (const MachineName& m : names)
    if (m.machine == machine) return m.name;
  return "machine " + hex(machine);
}

std::string wrongMachine(std::span<const MachineName> names, uint32_t found, uint32_t wanted) {
  return notForPlatform("built for " + machineName(names, found) + ", this host needs " +
                        machineName(names, wanted));
}

// ---------------------------------------------------------------------------------------
// ELF: a 64-bit shared object in the host's byte order.

#if defined(NIMBARA_HAVE_ELF_H)

constexpr std::array<MachineName, 7> kElfMachines{{
    {EM_X86_64, "x86-64"},
    {EM_386, "x86"},
    {EM_AARCH64, "AArch64"},
    {EM_ARM, "ARM"},
    {EM_RISCV, "RISC-V"},
    {EM_PPC64, "PowerPC 64"},
    {EM_S390, "S/390"},
}};

std::string checkElf(const Bytes& in, uint32_t machine) {
  const uint64_t size = in.size();
  std::array<unsigned char, EI_NIDENT> ident{};
  const size_t identLength = static_cast<size_t>(std::min<uint64_t>(size, EI_NIDENT));
  if (!in.read(0, ident.data(), identLength)) return kReadError;
  static constexpr std::array<unsigned char, SELFMAG> kMagic{ELFMAG0, ELFMAG1, ELFMAG2, ELFMAG3};
  if (!startsLike(ident.data(), identLength, kMagic)) return notForPlatform("no ELF header");
  if (identLength < EI_NIDENT) return truncated("the ELF identification", EI_NIDENT, size);
  if (ident[EI_CLASS] != ELFCLASS64) {
    return notForPlatform(ident[EI_CLASS] == ELFCLASS32 ? "a 32-bit ELF file"
                                                        : "ELF class " + hex(ident[EI_CLASS]));
  }
  const unsigned char nativeOrder =
      std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  if (ident[EI_DATA] != nativeOrder) return notForPlatform("an ELF file of the other byte order");
  if (ident[EI_VERSION] != EV_CURRENT)
    return notForPlatform("ELF version " + std::to_string(ident[EI_VERSION]));
  if (size < sizeof(Elf64_Ehdr)) return truncated("the ELF header", sizeof(Elf64_Ehdr), size);

  Elf64_Ehdr eh;
  if (!in.read(0, &eh, sizeof eh)) return kReadError;
  if (eh.e_type != ET_DYN) {
    return notForPlatform(eh.e_type == ET_EXEC  ? "an ELF executable, not a shared object"
                          : eh.e_type == ET_REL ? "an ELF object file, not a shared object"
                                                : "ELF file type " + std::to_string(eh.e_type) +
                                                      ", not a shared object");
  }
  if (machine != 0 && eh.e_machine != machine)
    return wrongMachine(kElfMachines, eh.e_machine, machine);

  // With more than SHN_LORESERVE sections or PN_XNUM program headers, section header 0
  // holds the counts.
  uint64_t sectionCount = eh.e_shnum;
  uint64_t segmentCount = eh.e_phnum;
  if (eh.e_shoff != 0) {
    if (eh.e_shentsize != sizeof(Elf64_Shdr))
      return malformed("section header size " + std::to_string(eh.e_shentsize));
    if (sectionCount == 0 || segmentCount == PN_XNUM) {
      if (!inside(eh.e_shoff, sizeof(Elf64_Shdr), size)) {
        return truncated(
            "the section header table",
            tableEnd(eh.e_shoff, std::max<uint64_t>(sectionCount, 1), sizeof(Elf64_Shdr)), size);
      }
      Elf64_Shdr first;
      if (!in.read(eh.e_shoff, &first, sizeof first)) return kReadError;
      if (sectionCount == 0) sectionCount = first.sh_size;
      if (segmentCount == PN_XNUM) segmentCount = first.sh_info;
    }
  } else if (segmentCount == PN_XNUM) {
    return malformed("program header count without a section header table");
  }

  // What the loader maps first: the program headers and the loadable segments.
  if (segmentCount == 0) return notForPlatform("an ELF file without program headers");
  if (eh.e_phentsize != sizeof(Elf64_Phdr))
    return malformed("program header size " + std::to_string(eh.e_phentsize));
  if (!tableInside(eh.e_phoff, segmentCount, sizeof(Elf64_Phdr), size)) {
    return truncated("the program header table",
                     tableEnd(eh.e_phoff, segmentCount, sizeof(Elf64_Phdr)), size);
  }
  for (uint64_t i = 0; i < segmentCount; ++i) {
    Elf64_Phdr ph;
    if (!in.read(eh.e_phoff + i * sizeof(Elf64_Phdr), &ph, sizeof ph)) return kReadError;
    if (ph.p_type != PT_LOAD) continue;
    if (!inside(ph.p_offset, ph.p_filesz, size)) {
      return truncated("loadable segment " + std::to_string(i), endOf(ph.p_offset, ph.p_filesz),
                       size);
    }
  }
  if (eh.e_shoff != 0 && !tableInside(eh.e_shoff, sectionCount, sizeof(Elf64_Shdr), size)) {
    return truncated("the section header table",
                     tableEnd(eh.e_shoff, sectionCount, sizeof(Elf64_Shdr)), size);
  }
  return "";
}

#endif

// ---------------------------------------------------------------------------------------
// PE: a 64-bit (PE32+) DLL.

constexpr std::array<MachineName, 4> kPeMachines{{
    {0x8664, "x64"},
    {0x014c, "x86"},
    {0xaa64, "ARM64"},
    {0x01c4, "ARM"},
}};

std::string checkPe(const Bytes& in, uint32_t machine) {
  const uint64_t size = in.size();
  constexpr size_t kDosHeaderSize = 64;
  std::array<unsigned char, kDosHeaderSize> dos{};
  const size_t dosLength = static_cast<size_t>(std::min<uint64_t>(size, kDosHeaderSize));
  if (!in.read(0, dos.data(), dosLength)) return kReadError;
  static constexpr std::array<unsigned char, 2> kMagic{'M', 'Z'};
  if (!startsLike(dos.data(), dosLength, kMagic)) return notForPlatform("no DOS header");
  if (dosLength < kDosHeaderSize) return truncated("the DOS header", kDosHeaderSize, size);

  // PE signature (4) and COFF file header (20).
  const uint64_t peOffset = le32(dos.data() + 0x3c);
  std::array<unsigned char, 24> pe{};
  if (!inside(peOffset, pe.size(), size))
    return truncated("the PE header", endOf(peOffset, pe.size()), size);
  if (!in.read(peOffset, pe.data(), pe.size())) return kReadError;
  if (std::memcmp(pe.data(), "PE\0\0", 4) != 0) return notForPlatform("no PE signature");
  const uint16_t fileMachine = le16(pe.data() + 4);
  const uint16_t sectionCount = le16(pe.data() + 6);
  const uint16_t optionalSize = le16(pe.data() + 20);
  const uint16_t characteristics = le16(pe.data() + 22);
  if (machine != 0 && fileMachine != machine)
    return wrongMachine(kPeMachines, fileMachine, machine);
  constexpr uint16_t kFileDll = 0x2000;
  if ((characteristics & kFileDll) == 0) return notForPlatform("a program, not a DLL");

  const uint64_t optionalOffset = peOffset + pe.size();
  if (!inside(optionalOffset, optionalSize, size))
    return truncated("the optional header", endOf(optionalOffset, optionalSize), size);
  // PE32+ optional header up to SizeOfHeaders.
  constexpr uint16_t kPe32Plus = 0x20b;
  constexpr uint16_t kPe32 = 0x10b;
  std::array<unsigned char, 64> optional{};
  if (optionalSize < optional.size())
    return malformed("optional header of " + std::to_string(optionalSize) + " bytes");
  if (!in.read(optionalOffset, optional.data(), optional.size())) return kReadError;
  const uint16_t magic = le16(optional.data());
  if (magic == kPe32) return notForPlatform("a 32-bit PE file");
  if (magic != kPe32Plus) return malformed("optional header magic " + hex(magic));
  const uint32_t headersSize = le32(optional.data() + 60);
  if (!inside(0, headersSize, size)) return truncated("the headers", headersSize, size);

  constexpr uint64_t kSectionHeaderSize = 40;
  const uint64_t sectionsOffset = optionalOffset + optionalSize;
  if (!tableInside(sectionsOffset, sectionCount, kSectionHeaderSize, size)) {
    return truncated("the section table",
                     tableEnd(sectionsOffset, sectionCount, kSectionHeaderSize), size);
  }
  for (uint64_t i = 0; i < sectionCount; ++i) {
    std::array<unsigned char, kSectionHeaderSize> section{};
    if (!in.read(sectionsOffset + i * kSectionHeaderSize, section.data(), section.size()))
      return kReadError;
    const uint32_t rawSize = le32(section.data() + 16);
    const uint32_t rawOffset = le32(section.data() + 20);
    if (rawSize != 0 && !inside(rawOffset, rawSize, size)) {
      return truncated("section " + std::to_string(i) + " " + fieldName(section.data(), 8),
                       endOf(rawOffset, rawSize), size);
    }
  }
  return "";
}

// ---------------------------------------------------------------------------------------
// Mach-O: a 64-bit dynamic library or bundle, alone or as a slice of a universal file.

constexpr std::array<MachineName, 4> kMachOMachines{{
    {0x0100000c, "arm64"},
    {0x01000007, "x86_64"},
    {0x0000000c, "arm"},
    {0x00000007, "i386"},
}};

constexpr uint32_t kMhMagic64 = 0xfeedfacf;
constexpr uint32_t kMhMagic = 0xfeedface;
constexpr uint32_t kFatMagic = 0xcafebabe;

// The thin image at [base, base + length) of the file.
std::string checkMachOImage(const Bytes& in, uint64_t base, uint64_t length, uint32_t machine) {
  const uint64_t size = in.size();
  constexpr uint64_t kHeaderSize = 32;
  if (length < kHeaderSize) return truncated("the Mach-O header", base + kHeaderSize, size);
  std::array<unsigned char, kHeaderSize> header{};
  if (!in.read(base, header.data(), header.size())) return kReadError;
  const uint32_t magic = le32(header.data());
  if (magic == kMhMagic) return notForPlatform("a 32-bit Mach-O file");
  if (magic != kMhMagic64) return notForPlatform("no Mach-O header");
  const uint32_t cpu = le32(header.data() + 4);
  const uint32_t fileType = le32(header.data() + 12);
  const uint32_t commandCount = le32(header.data() + 16);
  const uint32_t commandsSize = le32(header.data() + 20);
  if (machine != 0 && cpu != machine) return wrongMachine(kMachOMachines, cpu, machine);
  constexpr uint32_t kDylib = 6;
  constexpr uint32_t kBundle = 8;
  if (fileType != kDylib && fileType != kBundle) {
    return notForPlatform("Mach-O file type " + std::to_string(fileType) +
                          ", not a library or bundle");
  }
  if (!inside(kHeaderSize, commandsSize, length))
    return truncated("the load commands", base + kHeaderSize + commandsSize, size);

  constexpr uint32_t kSegment64 = 0x19;
  constexpr uint32_t kSegment64Size = 72;
  uint64_t offset = kHeaderSize;
  const uint64_t commandsEnd = kHeaderSize + commandsSize;
  for (uint32_t i = 0; i < commandCount; ++i) {
    std::array<unsigned char, kSegment64Size> command{};
    if (commandsEnd - offset < 8) return malformed("load command " + std::to_string(i));
    if (!in.read(base + offset, command.data(), 8)) return kReadError;
    const uint32_t type = le32(command.data());
    const uint32_t commandSize = le32(command.data() + 4);
    if (commandSize < 8 || commandSize > commandsEnd - offset)
      return malformed("size of load command " + std::to_string(i));
    if (type == kSegment64) {
      if (commandSize < kSegment64Size) return malformed("segment command " + std::to_string(i));
      if (!in.read(base + offset, command.data(), command.size())) return kReadError;
      const uint64_t fileOffset = le64(command.data() + 40);
      const uint64_t fileSize = le64(command.data() + 48);
      if (!inside(fileOffset, fileSize, length)) {
        return truncated("segment " + fieldName(command.data() + 8, 16),
                         endOf(base, endOf(fileOffset, fileSize)), size);
      }
    }
    offset += commandSize;
  }
  return "";
}

std::string checkMachO(const Bytes& in, uint32_t machine) {
  const uint64_t size = in.size();
  std::array<unsigned char, 8> head{};
  const size_t headLength = static_cast<size_t>(std::min<uint64_t>(size, head.size()));
  if (!in.read(0, head.data(), headLength)) return kReadError;
  static constexpr std::array<unsigned char, 4> kThin{0xcf, 0xfa, 0xed, 0xfe};
  static constexpr std::array<unsigned char, 4> kFat{0xca, 0xfe, 0xba, 0xbe};
  if (headLength < 4) {
    if (startsLike(head.data(), headLength, kThin) || startsLike(head.data(), headLength, kFat))
      return truncated("the Mach-O header", 4, size);
    return notForPlatform("no Mach-O header");
  }
  if (be32(head.data()) != kFatMagic) return checkMachOImage(in, 0, size, machine);

  // Universal file: big-endian header and 20-byte arch entries; the host's slice is checked.
  if (headLength < 8) return truncated("the universal header", 8, size);
  const uint32_t archCount = be32(head.data() + 4);
  constexpr uint64_t kArchSize = 20;
  if (!tableInside(8, archCount, kArchSize, size))
    return truncated("the universal header", tableEnd(8, archCount, kArchSize), size);
  for (uint32_t i = 0; i < archCount; ++i) {
    std::array<unsigned char, kArchSize> arch{};
    if (!in.read(8 + i * kArchSize, arch.data(), arch.size())) return kReadError;
    const uint32_t cpu = be32(arch.data());
    if (machine != 0 && cpu != machine) continue;
    const uint64_t sliceOffset = be32(arch.data() + 8);
    const uint64_t sliceSize = be32(arch.data() + 12);
    if (!inside(sliceOffset, sliceSize, size)) {
      return truncated("the " + machineName(kMachOMachines, cpu) + " slice",
                       endOf(sliceOffset, sliceSize), size);
    }
    return checkMachOImage(in, sliceOffset, sliceSize, machine);
  }
  return notForPlatform("a universal file without a slice for " +
                        machineName(kMachOMachines, machine));
}

std::string check(const Bytes& in, const ModuleTarget& target) {
  switch (target.format) {
    case ModuleFormat::Elf:
#if defined(NIMBARA_HAVE_ELF_H)
      return checkElf(in, target.machine);
#else
      return "";
#endif
    case ModuleFormat::Pe:
      return checkPe(in, target.machine);
    case ModuleFormat::MachO:
      return checkMachO(in, target.machine);
  }
  return "";
}

}  // namespace

ModuleTarget nativeModuleTarget() {
#if defined(_WIN32)
#if defined(_M_ARM64) || defined(__aarch64__)
  return {ModuleFormat::Pe, 0xaa64};
#else
  return {ModuleFormat::Pe, 0x8664};
#endif
#elif defined(__APPLE__)
#if defined(__aarch64__) || defined(__arm64__)
  return {ModuleFormat::MachO, 0x0100000c};
#else
  return {ModuleFormat::MachO, 0x01000007};
#endif
#elif defined(NIMBARA_HAVE_ELF_H) && defined(__x86_64__)
  return {ModuleFormat::Elf, EM_X86_64};
#elif defined(NIMBARA_HAVE_ELF_H) && defined(__aarch64__)
  return {ModuleFormat::Elf, EM_AARCH64};
#elif defined(NIMBARA_HAVE_ELF_H) && defined(__riscv) && __riscv_xlen == 64
  return {ModuleFormat::Elf, EM_RISCV};
#elif defined(NIMBARA_HAVE_ELF_H) && defined(__powerpc64__)
  return {ModuleFormat::Elf, EM_PPC64};
#elif defined(NIMBARA_HAVE_ELF_H) && defined(__s390x__)
  return {ModuleFormat::Elf, EM_S390};
#else
  return {ModuleFormat::Elf, 0};
#endif
}

std::string checkModuleBytes(std::span<const unsigned char> bytes, const ModuleTarget& target) {
  return check(MemoryBytes(bytes), target);
}

std::string checkModuleFile(const std::filesystem::path& file, const ModuleTarget& target) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec) return "cannot read the module file (" + printable(ec.message()) + ")";
  std::ifstream in(file, std::ios::binary);
  if (!in) return "cannot read the module file (cannot open it)";
  return check(FileBytes(in, size), target);
}

}  // namespace host
