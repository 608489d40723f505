/*
 * Decides from a module's bytes, without loading it, whether it is a complete and consistent
 * shared library for a target format and machine; the answer is an empty string for no objection,
 * or the reason for refusal. The two public checks wrap memory or an open file as a random-access
 * byte source and hand it to one dispatcher, which picks the ELF, PE or Mach-O checker. Each
 * checker goes from the outermost header inwards and stops at the first objection, so later steps
 * rely on ranges proved by earlier ones. ELF goes furthest: after the headers come the segment
 * layout and then the tables of the dynamic section, looked up by address through a small model of
 * the loaded image.
 */
#include "host/module_file.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "host/text.h"

#if __has_include(<elf.h>)
#include <elf.h>
// Set only where the system has elf.h. Without it the ELF checker is not compiled, check() answers
// an ELF target with an empty string, and nativeModuleTarget() falls back to machine 0 on a host
// that is neither Windows nor Apple.
#define NIMBARA_HAVE_ELF_H 1
#endif

namespace host {

namespace {

// Random access to the bytes of a module; reads are range-checked by the callers.
class Bytes {
 public:
  // The format checkers see a module only through this interface, so one implementation of each
  // check serves both memory and files. Offsets are 64-bit throughout, since they come straight
  // from header fields.
  virtual ~Bytes() = default;
  virtual uint64_t size() const = 0;
  // Copies n bytes at offset; false on a read error.
  virtual bool read(uint64_t offset, void* out, size_t n) const = 0;
};

// Does not own the bytes: the span's memory must outlive this object.
class MemoryBytes final : public Bytes {
 public:
  explicit MemoryBytes(std::span<const unsigned char> bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  bool read(uint64_t offset, void* out, size_t n) const override {
    // The length is compared with what remains after offset, because offset + n could wrap around
    // and pass.
    if (offset > bytes_.size() || n > bytes_.size() - offset) return false;
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n > 0) std::memcpy(out, bytes_.data() + offset, n);
    return true;
  }

 private:
  std::span<const unsigned char> bytes_;
};

// Borrows the stream and moves its read position on each call, even though read() is const, so one
// stream must not be read from two threads at once. The size is the one measured before opening.
class FileBytes final : public Bytes {
 public:
  FileBytes(std::ifstream& in, uint64_t size) : in_(in), size_(size) {}
  uint64_t size() const override { return size_; }
  bool read(uint64_t offset, void* out, size_t n) const override {
    if (offset > size_ || n > size_ - offset) return false;
    // A read that came up short leaves the fail bit set, and seekg does nothing on a failed
    // stream; without the reset, one short read would make each later one fail too.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
    // gcount tells how much really arrived, so a file that became shorter since its size was taken
    // shows up as a read error. A request for 0 bytes succeeds with a count of 0.
    return static_cast<size_t>(in_.gcount()) == n;
  }

 private:
  std::ifstream& in_;
  uint64_t size_;
};

// [offset, offset + length) lies inside [0, limit), without overflow.
bool inside(uint64_t offset, uint64_t length, uint64_t limit) {
  // The first test keeps the subtraction from wrapping. With limit 12, offset 10 and length 5 fail
  // because 5 > 2, while offset 12 with length 0 passes: an empty range may sit right at the end.
  return offset <= limit && length <= limit - offset;
}

// The end of [offset, offset + length) for a message; saturates instead of wrapping.
uint64_t endOf(uint64_t offset, uint64_t length) {
  // Only used to word messages about ranges that were already refused, so a capped value is good
  // enough; a wrapped one would name an end that lies before the start.
  return length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
}

// A table of `count` entries of `entry` bytes at offset lies inside [0, limit).
bool tableInside(uint64_t offset, uint64_t count, uint64_t entry, uint64_t limit) {
  // The division comes first so that count * entry cannot overflow. With a limit of 100 and
  // entries of 40 bytes, at most 2 entries pass, whatever the offset.
  return count <= limit / entry && inside(offset, count * entry, limit);
}
uint64_t tableEnd(uint64_t offset, uint64_t count, uint64_t entry) {
  return count > UINT64_MAX / entry ? UINT64_MAX : endOf(offset, count * entry);
}

// Shared wording for a range that goes beyond the end of the file. `end` is an absolute file
// position, which is why the Mach-O code adds the slice's base before calling.
std::string truncated(const std::string& what, uint64_t end, uint64_t size) {
  return "module file truncated (" + what + " ends at byte " + std::to_string(end) +
         ", the file has " + std::to_string(size) + " bytes)";
}

// For a file that may be perfectly good but is of another kind or for another machine; malformed()
// is for headers that contradict themselves.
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
  // With n == 0 nothing is compared and the result is true, so an empty file is reported as
  // truncated rather than as a foreign format. For ELF that reads as an identification that ends
  // at byte 16 in a file of 0 bytes.
  return std::memcmp(bytes, magic.data(), std::min(n, magic.size())) == 0;
}

// These readers assemble values byte by byte, so they work on unaligned pointers and on hosts of
// either byte order. The bytes 0b 02 give 0x20b here.
uint16_t le16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
// The low half comes first in the file: le32(p) fills bits 0 to 31 and le32(p + 4) bits 32 to 63.
uint64_t le64(const unsigned char* p) {
  return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}
// Needed for the header of a Mach-O universal file, which is big-endian whatever the byte order of
// its slices.
uint32_t be32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

std::string hex(uint32_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits;
  // The body runs once before the test, so 0 gives "0x0" and not a bare prefix. Digits are put in
  // front because the lowest one is found first: 0x1c4 yields 4, then c, then 1.
  do {
    digits.insert(digits.begin(), kHex[v & 0xf]);
    v >>= 4;
  } while (v != 0);
  return "0x" + digits;
}

// A fixed-size name field (section or segment name) for a message.
std::string fieldName(const unsigned char* p, size_t n) {
  // A name that fills the whole field has no terminating zero; find then returns p + n and the
  // full field is used.
  const auto* end = std::find(p, p + n, static_cast<unsigned char>(0));
  return quotedText(printable(std::string(p, end)));
}

struct MachineName {
  uint32_t machine;
  const char* name;
};

std::string machineName(std::span<const MachineName> names, uint32_t machine) {
  for (const MachineName& m : names)
    if (m.machine == machine) return m.name;
  // An unlisted number still gives a usable message, for example "machine 0x1c0".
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

#ifndef DT_RELRSZ
// These fallbacks let the file build with an elf.h that does not define the names, so packed
// relative relocations are checked either way.
#define DT_RELRSZ 35
#endif
#ifndef DT_RELR
#define DT_RELR 36
#endif
#ifndef DT_RELRENT
#define DT_RELRENT 37
#endif
#ifndef PT_GNU_PROPERTY
#define PT_GNU_PROPERTY 0x6474e553
#endif

// What the system loader builds from the headers before any check of its own: it maps the
// loadable segments, then reads the dynamic section, the hash tables, the symbols, the
// version tables and the relocations at the addresses the headers give, and writes where the
// relocations say. Each of those is checked here to lie inside the loaded image, so that a
// file whose headers disagree is refused instead of crashing the loader.
class ElfImage {
 public:
  struct Load {
    // Copied from the program header: vaddr and memsz describe the range in memory, offset and
    // filesz the part of it that comes from the file. checkElfLayout has made sure that filesz <=
    // memsz and that neither range wraps.
    uint64_t vaddr, memsz, offset, filesz, align;
    uint32_t flags;
  };

  // Keeps a reference to the bytes, which must outlive the image, but its own copy of the
  // segments; checkElfLayout goes on using its list afterwards.
  ElfImage(const Bytes& in, std::vector<Load> loads) : in_(in), loads_(std::move(loads)) {}

  uint64_t size() const { return in_.size(); }

  // The file offset of [vaddr, vaddr + length) when it lies in the file-backed part of one
  // loadable segment.
  std::optional<uint64_t> fileOffset(uint64_t vaddr, uint64_t length) const {
    for (const Load& l : loads_) {
      // Compared with filesz, not memsz: an address in the zero-filled tail of a segment has no
      // bytes in the file. With a segment at vaddr 0x2000 and offset 0x1000, address 0x2010 gives
      // 0x1010. The range must fit in one segment, since neighbours in memory need not be
      // neighbours in the file.
      if (vaddr >= l.vaddr && inside(vaddr - l.vaddr, length, l.filesz))
        return l.offset + (vaddr - l.vaddr);
    }
    return std::nullopt;
  }

  // Whether [vaddr, vaddr + length) lies in the memory of one loadable segment with all of
  // `flags`.
  bool mapped(uint64_t vaddr, uint64_t length, uint32_t flags = 0) const {
    for (const Load& l : loads_) {
      // Uses memsz, so the zero-filled tail counts, unlike in fileOffset(). Flags of 0 accept a
      // segment with whatever permissions it has.
      if ((l.flags & flags) == flags && vaddr >= l.vaddr &&
          inside(vaddr - l.vaddr, length, l.memsz))
        return true;
    }
    return false;
  }

  // Reads a table of `count` entries of T at vaddr from the file; false when it is not all
  // file-backed or cannot be read.
  template <typename T>
  bool table(uint64_t vaddr, uint64_t count, std::vector<T>& out) const {
    // Bounds the count by what the whole file could hold, so the product below cannot overflow and
    // a huge count from a header cannot cause a huge allocation.
    if (count > in_.size() / sizeof(T)) return false;
    // An empty table still needs an address that lies in, or right at the end of, the file-backed
    // part of a segment; only the read is skipped for it.
    const std::optional<uint64_t> at = fileOffset(vaddr, count * sizeof(T));
    if (!at) return false;
    out.resize(static_cast<size_t>(count));
    return count == 0 || in_.read(*at, out.data(), static_cast<size_t>(count * sizeof(T)));
  }

  // A table of one entry, so a single structure gets the same range check as an array. T may also
  // be a std::array, which is how the leading words of the hash tables are read. `out` stays
  // untouched on failure.
  template <typename T>
  bool value(uint64_t vaddr, T& out) const {
    std::vector<T> one;
    if (!table(vaddr, 1, one)) return false;
    out = one[0];
    return true;
  }

 private:
  const Bytes& in_;
  std::vector<Load> loads_;
};

// The relocation type that adds the load address to its addend, or 0 when not known here.
uint32_t relativeRelocation(uint16_t machine) {
  switch (machine) {
    case EM_X86_64:
      return R_X86_64_RELATIVE;
    case EM_AARCH64:
      return R_AARCH64_RELATIVE;
    case EM_RISCV:
      return R_RISCV_RELATIVE;
    case EM_PPC64:
      return R_PPC64_RELATIVE;
    case EM_S390:
      return R_390_RELATIVE;
    default:
      // With 0, callers leave out the tests that depend on the type instead of refusing a machine
      // they do not know.
      return 0;
  }
}

// Checks what the dynamic section points to. The order matters: the strings come first because
// symbol, library and version names index them, the hash tables then give the number of symbols,
// and versions, relocations and function arrays use that number or the records of the step before.
std::string checkElfDynamic(const ElfImage& image, const std::vector<Elf64_Dyn>& dynamic,
                            uint16_t machine) {
  // The loader keeps the last entry of each tag.
  std::map<int64_t, uint64_t> tags;
  std::vector<uint64_t> names;  // string offsets: DT_NEEDED, DT_SONAME, DT_RPATH, DT_RUNPATH
  std::vector<uint64_t> needed;
  for (const Elf64_Dyn& d : dynamic) {
    // Entries after the first DT_NULL are not part of the table and are ignored, even if they look
    // valid.
    if (d.d_tag == DT_NULL) break;
    tags[d.d_tag] = d.d_un.d_val;
    // Collected in a list because DT_NEEDED may occur many times, while the map keeps a single
    // value for each tag.
    if (d.d_tag == DT_NEEDED) needed.push_back(d.d_un.d_val);
    if (d.d_tag == DT_NEEDED || d.d_tag == DT_SONAME || d.d_tag == DT_RPATH ||
        d.d_tag == DT_RUNPATH) {
      names.push_back(d.d_un.d_val);
    }
  }
  const auto has = [&](int64_t tag) { return tags.count(tag) != 0; };
  // A missing tag reads as 0, so use has() where a missing entry and a stored 0 must be told
  // apart.
  const auto tag = [&](int64_t t) { return has(t) ? tags.at(t) : 0; };
  const auto entry = [](const char* name) { return std::string("the dynamic entry ") + name; };

  // The loader reads the second entry of each pair wherever it finds the first.
  for (const auto& [first, second, text] :
       {std::tuple{DT_STRTAB, DT_STRSZ, "DT_STRTAB without DT_STRSZ"},
        std::tuple{DT_RELA, DT_RELASZ, "DT_RELA without DT_RELASZ"},
        std::tuple{DT_RELA, DT_RELAENT, "DT_RELA without DT_RELAENT"},
        std::tuple{DT_REL, DT_RELSZ, "DT_REL without DT_RELSZ"},
        std::tuple{DT_RELR, DT_RELRSZ, "DT_RELR without DT_RELRSZ"},
        std::tuple{DT_JMPREL, DT_PLTRELSZ, "DT_JMPREL without DT_PLTRELSZ"},
        std::tuple{DT_JMPREL, DT_PLTREL, "DT_JMPREL without DT_PLTREL"},
        std::tuple{DT_INIT_ARRAY, DT_INIT_ARRAYSZ, "DT_INIT_ARRAY without DT_INIT_ARRAYSZ"},
        std::tuple{DT_FINI_ARRAY, DT_FINI_ARRAYSZ, "DT_FINI_ARRAY without DT_FINI_ARRAYSZ"},
        std::tuple{DT_PREINIT_ARRAY, DT_PREINIT_ARRAYSZ,
                   "DT_PREINIT_ARRAY without DT_PREINIT_ARRAYSZ"},
        std::tuple{DT_VERNEED, DT_VERSYM, "DT_VERNEED without DT_VERSYM"},
        std::tuple{DT_VERDEF, DT_VERSYM, "DT_VERDEF without DT_VERSYM"},
        std::tuple{DT_VERNEED, DT_STRTAB, "DT_VERNEED without DT_STRTAB"},
        std::tuple{DT_VERDEF, DT_STRTAB, "DT_VERDEF without DT_STRTAB"},
        std::tuple{DT_SYMTAB, DT_STRTAB, "DT_SYMTAB without DT_STRTAB"}}) {
    // Works in one direction only. DT_RELASZ without DT_RELA passes here, but the relocation step
    // below runs when either is present and then checks the table at address 0.
    if (has(first) && !has(second)) return malformed(text);
  }
  if (!names.empty() && !has(DT_STRTAB)) return malformed("library names without DT_STRTAB");
  // 64-bit loaders take relocations with addends only.
  if (has(DT_PLTREL) && tag(DT_PLTREL) != DT_RELA)
    return malformed("the type of the PLT relocations (DT_PLTREL) is not DT_RELA");

  // Strings.
  const uint64_t strsz = tag(DT_STRSZ);
  // The final NUL is required so that a name starting anywhere below strsz ends inside the vector;
  // the strcmp and printable calls on &strtab[...] further down depend on it.
  std::vector<char> strtab;
  if (has(DT_STRTAB) &&
      (!image.table(tag(DT_STRTAB), strsz, strtab) || (strsz > 0 && strtab.back() != '\0'))) {
    return malformed(
        "the string table (DT_STRTAB, DT_STRSZ) lies outside the loaded segments "
        "or does not end in NUL");
  }
  for (const uint64_t name : names) {
    // Without a string table size strsz is 0, so even offset 0 is refused.
    if (name >= strsz) return malformed(entry("naming a library") + " lies outside the strings");
  }

  // Symbols: as many as the hash tables reach.
  if (has(DT_SYMTAB) && has(DT_SYMENT) && tag(DT_SYMENT) != sizeof(Elf64_Sym))
    return malformed("symbol entry size " + std::to_string(tag(DT_SYMENT)));
  if ((has(DT_HASH) || has(DT_GNU_HASH)) && (!has(DT_SYMTAB) || !has(DT_STRTAB)))
    return malformed("a hash table without symbols or strings");
  uint64_t symbols = 0;
  if (has(DT_HASH)) {
    std::array<uint32_t, 2> head{};
    std::vector<uint32_t> words;
    // A lookup takes the hash modulo the number of buckets, so none would mean a division by zero.
    // The table is two counts, then the buckets, then the chain: 3 buckets and a chain of 10 make
    // 15 words. The sum is done in 64 bits so that two large counts cannot wrap to a small one.
    if (!image.value(tag(DT_HASH), head) || head[0] == 0 ||
        !image.table(tag(DT_HASH), 2 + uint64_t{head[0]} + head[1], words)) {
      return malformed("the hash table (DT_HASH) lies outside the loaded segments or is empty");
    }
    for (size_t i = 2; i < words.size(); ++i) {
      // Buckets and chain links alike hold symbol indexes, which in turn index the chain, so one
      // bound fits both. A chain length of 0 is refused here as well, since there is at least one
      // bucket and no value is below 0.
      if (words[i] >= head[1]) return malformed("the hash table (DT_HASH) indexes past its chain");
    }
    // The chain has one entry for each symbol, so its length is the size of the symbol table,
    // which the dynamic section does not state anywhere.
    symbols = head[1];
  }
  if (has(DT_GNU_HASH)) {
    const uint64_t at = tag(DT_GNU_HASH);
    std::array<uint32_t, 4> head{};  // buckets, first hashed symbol, bloom words, bloom shift
    std::vector<uint32_t> buckets;
    // A lookup masks with the number of bloom words minus 1, which needs a power of two, and
    // shifts a hash by head[3], which must stay below the 64-bit word size.
    if (!image.value(at, head) || head[0] == 0 || head[2] == 0 || (head[2] & (head[2] - 1)) != 0 ||
        head[3] >= 64 || !image.table(at + 16 + uint64_t{head[2]} * 8, head[0], buckets)) {
      return malformed(
          "the GNU hash table (DT_GNU_HASH) lies outside the loaded segments or "
          "has no buckets");
    }
    // The chains follow a 16-byte head, 8-byte bloom words and 4-byte buckets. With 2 bloom words
    // and 3 buckets, the buckets start at at + 32 and the chains at at + 44.
    const uint64_t chains = at + 16 + uint64_t{head[2]} * 8 + uint64_t{head[0]} * 4;
    // Symbols before the first hashed one have no chain entry but do exist, so counting starts at
    // that index even if each bucket is empty.
    uint64_t count = head[1];
    for (const uint32_t first : buckets) {
      // Index 0 marks an empty bucket.
      if (first == 0) continue;
      // A chain entry is found at i - head[1]; a smaller index would wrap around to a huge one.
      if (first < head[1]) return malformed("the GNU hash table (DT_GNU_HASH) has a bad bucket");
      // Each chain ends at a hash with its lowest bit set.
      for (uint64_t i = first;; ++i) {
        uint32_t hash = 0;
        // The first test keeps the multiplication small, the second fails once the chain leaves
        // its segment, so a chain without an end mark cannot loop forever.
        if (i - head[1] > image.size() / 4 || !image.value(chains + (i - head[1]) * 4, hash))
          return malformed("a chain of the GNU hash table (DT_GNU_HASH) runs out of the file");
        // This table does not store the number of symbols; it follows from the highest index that
        // a chain reaches. A chain from 5 to 8 makes it at least 9.
        count = std::max(count, i + 1);
        if ((hash & 1) != 0) break;
      }
    }
    // A file may carry both kinds of hash table; the larger reach decides, so that symbols known
    // to just one of them are checked too.
    symbols = std::max(symbols, count);
  }
  // A symbol the hash tables or a relocation reach: its entry, its name and, when it is
  // defined here, its address (code in an executable segment).
  const auto checkSymbol = [&](uint64_t i) {
    Elf64_Sym sym{};
    // The index may come from a relocation and be arbitrary, so it is bounded before it is
    // multiplied by the entry size.
    if (!has(DT_SYMTAB) || i > image.size() / sizeof(Elf64_Sym) ||
        !image.value(tag(DT_SYMTAB) + i * sizeof(Elf64_Sym), sym)) {
      return malformed("symbol " + std::to_string(i) +
                       " lies outside the loaded segments (DT_SYMTAB)");
    }
    // Comes before the early return below, because the loader needs the name of an undefined
    // symbol as well: it looks the symbol up by it.
    if (sym.st_name >= strsz)
      return malformed("the name of symbol " + std::to_string(i) + " lies outside the strings");
    const unsigned type = ELF64_ST_TYPE(sym.st_info);
    // These values are not addresses in this image: an undefined symbol lives elsewhere, an
    // absolute one is a plain number, and a thread-local one is an offset into the TLS block.
    if (sym.st_shndx == SHN_UNDEF || sym.st_shndx == SHN_ABS || type == STT_TLS)
      return std::string();
    const bool code = type == STT_FUNC || type == STT_GNU_IFUNC;
    // Data of size 0 may sit exactly at the end of a segment, as end markers do, so it is tested
    // with length 0. Otherwise the first byte must be mapped, and for functions that byte must be
    // executable.
    if (!image.mapped(sym.st_value, sym.st_size == 0 && !code ? 0 : 1, code ? PF_X : 0)) {
      return malformed("symbol '" + printable(&strtab[sym.st_name]) + "' lies outside the " +
                       (code ? "executable" : "loaded") + " segments");
    }
    return std::string();
  };
  for (uint64_t i = 0; i < symbols; ++i) {
    if (std::string why = checkSymbol(i); !why.empty()) return why;
  }

  // Versions: the loader walks the needed and defined versions by their offsets, and looks
  // each symbol's version index up in what it found.
  uint64_t maxVersion = 1;
  // Follows a linked list of version entries. step() checks the entry at an address and returns
  // the distance to the next, with 0 for the last one. The loop allows about as many entries as
  // the file could hold, so a list that never reaches 0 is refused.
  const auto walk = [&](const char* name, uint64_t at, uint64_t entrySize, auto&& step) {
    for (uint64_t n = 0; n <= image.size() / entrySize; ++n) {
      std::string why;
      const uint64_t next = step(at, why);
      // Tested before `next`, because a failing step also returns 0 and would otherwise look like
      // the normal end of the list.
      if (!why.empty()) return malformed(std::string("the version table (") + name + ") " + why);
      if (next == 0) return std::string();
      at += next;
    }
    return malformed(std::string("the version table (") + name + ") does not end");
  };
  if (has(DT_VERNEED)) {
    const std::string why = walk(
        "DT_VERNEED", tag(DT_VERNEED), sizeof(Elf64_Verneed), [&](uint64_t at, std::string& w) {
          Elf64_Verneed need{};
          if (!image.value(at, need) || need.vn_file >= strsz) {
            w = "lies outside the loaded segments or the strings";
            return uint64_t{0};
          }
          // The loader insists on finding the library among the needed ones.
          if (std::none_of(needed.begin(), needed.end(), [&](uint64_t name) {
                // Compares the text and not the offsets, since the same library name may be stored
                // at two places in the strings. Both offsets were checked against strsz before
                // this point.
                return std::strcmp(&strtab[name], &strtab[need.vn_file]) == 0;
              })) {
            w = "names a library the file does not need";
            return uint64_t{0};
          }
          // The loader follows vna_next, whatever vn_cnt says.
          uint64_t aux = at + need.vn_aux;
          // vn_aux counts from its version entry, but each vna_next counts from the auxiliary
          // entry that holds it, so `aux` moves along by itself.
          for (uint64_t k = 0;; ++k) {
            Elf64_Vernaux a{};
            if (k > image.size() / sizeof a || !image.value(aux, a) || a.vna_name >= strsz) {
              w = "lies outside the loaded segments or the strings";
              return uint64_t{0};
            }
            // The top bit is the hidden flag and not part of the index: 0x8003 stands for version
            // 3.
            maxVersion = std::max<uint64_t>(maxVersion, a.vna_other & 0x7fff);
            if (a.vna_next == 0) break;
            aux += a.vna_next;
          }
          return uint64_t{need.vn_next};
        });
    if (!why.empty()) return why;
  }
  if (has(DT_VERDEF)) {
    const std::string why =
        walk("DT_VERDEF", tag(DT_VERDEF), sizeof(Elf64_Verdef), [&](uint64_t at, std::string& w) {
          Elf64_Verdef def{};
          Elf64_Verdaux aux{};
          // Only the first auxiliary entry is read, the one with the version's own name, and only
          // if the entry says it has any.
          if (!image.value(at, def) ||
              (def.vd_cnt > 0 && (!image.value(at + def.vd_aux, aux) || aux.vda_name >= strsz))) {
            w = "lies outside the loaded segments or the strings";
            return uint64_t{0};
          }
          maxVersion = std::max<uint64_t>(maxVersion, def.vd_ndx & 0x7fff);
          return uint64_t{def.vd_next};
        });
    if (!why.empty()) return why;
  }
  if (has(DT_VERSYM)) {
    std::vector<uint16_t> versym;
    // The table runs parallel to the symbols, one 16-bit index each, and so needs the symbol count
    // from the hash tables above.
    if (!image.table(tag(DT_VERSYM), symbols, versym))
      return malformed("the symbol versions (DT_VERSYM) lie outside the loaded segments");
    for (const uint16_t v : versym) {
      // maxVersion starts at 1 because 0 (local) and 1 (global) are reserved indexes that need no
      // version entry.
      if ((v & 0x7fff) > maxVersion)
        return malformed("a symbol version (DT_VERSYM) names no version of the file");
    }
  }

  // Relocations: each writes a word inside a writable segment (any one with text
  // relocations), for a symbol of the table.
  const bool textRel = has(DT_TEXTREL) || (tag(DT_FLAGS) & DF_TEXTREL) != 0;
  // Filled by the relocation tables below and read when the function arrays are checked. If two
  // relocations write to the same place, the later one is kept, in the order DT_RELA, DT_REL,
  // DT_JMPREL.
  std::map<uint64_t, std::pair<uint32_t, int64_t>> written;  // place: type and addend
  std::set<uint64_t> relative;                               // places of DT_RELR
  // With text relocations the loader makes read-only segments writable for the time it relocates,
  // so no write permission is asked for then.
  const auto place = [&](uint64_t offset) { return image.mapped(offset, 8, textRel ? 0 : PF_W); };
  const auto relocations = [&](const char* name, uint64_t at, uint64_t size, bool rela) {
    const uint64_t entrySize = rela ? sizeof(Elf64_Rela) : sizeof(Elf64_Rel);
    // Without this, the division below would silently drop a partial entry at the end.
    if (size % entrySize != 0)
      return malformed(std::string("the size of the relocations (") + name + ")");
    std::vector<Elf64_Rela> withAddend;
    std::vector<Elf64_Rel> plain;
    const bool read = rela ? image.table(at, size / entrySize, withAddend)
                           : image.table(at, size / entrySize, plain);
    if (!read)
      return malformed(std::string("the relocations (") + name +
                       ") lie outside the loaded segments");
    const auto one = [&](uint64_t offset, uint64_t info, int64_t addend) {
      written[offset] = {static_cast<uint32_t>(ELF64_R_TYPE(info)), addend};
      if (!place(offset))
        return malformed(std::string("a relocation (") + name +
                         ") writes outside the writable segments");
      // Symbols outside the hash tables (undefined ones may be) are checked as they come.
      const uint64_t sym = ELF64_R_SYM(info);
      // Indexes below `symbols` were checked in the loop above, and 0 means that the relocation
      // uses no symbol. With 10 symbols known, a relocation for symbol 12 is checked here and one
      // for symbol 4 is not checked again.
      return sym < symbols || sym == 0 ? std::string() : checkSymbol(sym);
    };
    for (const Elf64_Rela& r : withAddend) {
      if (std::string why = one(r.r_offset, r.r_info, r.r_addend); !why.empty()) return why;
    }
    for (const Elf64_Rel& r : plain) {
      if (std::string why = one(r.r_offset, r.r_info, 0); !why.empty()) return why;
    }
    return std::string();
  };
  if (has(DT_RELA) || has(DT_RELASZ)) {
    if (has(DT_RELAENT) && tag(DT_RELAENT) != sizeof(Elf64_Rela))
      return malformed("relocation entry size " + std::to_string(tag(DT_RELAENT)));
    if (std::string why = relocations("DT_RELA", tag(DT_RELA), tag(DT_RELASZ), true); !why.empty())
      return why;
    // The loader takes the first DT_RELACOUNT of them as relative ones without looking.
    if (has(DT_RELACOUNT)) {
      std::vector<Elf64_Rela> first;
      const uint32_t type = relativeRelocation(machine);
      // The bound by the size of DT_RELA keeps the count inside the table just checked. Where the
      // relative type is not known for the machine, only the count is tested.
      if (tag(DT_RELACOUNT) > tag(DT_RELASZ) / sizeof(Elf64_Rela) ||
          !image.table(tag(DT_RELA), tag(DT_RELACOUNT), first) ||
          (type != 0 && std::any_of(first.begin(), first.end(), [&](const Elf64_Rela& r) {
             return ELF64_R_TYPE(r.r_info) != type;
           }))) {
        return malformed("DT_RELACOUNT counts relocations that are not relative ones");
      }
    }
  }
  if (has(DT_REL) || has(DT_RELSZ)) {
    if (has(DT_RELENT) && tag(DT_RELENT) != sizeof(Elf64_Rel))
      return malformed("relocation entry size " + std::to_string(tag(DT_RELENT)));
    if (std::string why = relocations("DT_REL", tag(DT_REL), tag(DT_RELSZ), false); !why.empty())
      return why;
  }
  // DT_JMPREL was refused above unless DT_PLTREL comes with it and says DT_RELA, so these entries
  // are read as ones with addends.
  if (has(DT_JMPREL) || has(DT_PLTRELSZ)) {
    if (std::string why = relocations("DT_JMPREL", tag(DT_JMPREL), tag(DT_PLTRELSZ), true);
        !why.empty()) {
      return why;
    }
  }
  if (has(DT_RELR) || has(DT_RELRSZ)) {
    if (has(DT_RELRENT) && tag(DT_RELRENT) != 8)
      return malformed("relocation entry size " + std::to_string(tag(DT_RELRENT)));
    std::vector<uint64_t> relr;
    if (tag(DT_RELRSZ) % 8 != 0 || !image.table(tag(DT_RELR), tag(DT_RELRSZ) / 8, relr))
      return malformed("the relocations (DT_RELR) lie outside the loaded segments");
    uint64_t base = 0;
    for (const uint64_t word : relr) {
      // An even word is an address to relocate; an odd word is a bitmap for the 63 words that
      // follow. After 0x1000 the base is 0x1008, and the bitmap 0xb has bits 1 and 3 set, so it
      // marks 0x1008 and 0x1018.
      if ((word & 1) == 0) {
        if (!place(word))
          return malformed(
              "a relocation (DT_RELR) writes outside the writable "
              "segments");
        relative.insert(word);
        base = word + 8;
        continue;
      }
      // Starts at 1 because bit 0 only tells a bitmap from an address; bit 1 therefore stands for
      // the word at base itself.
      for (int bit = 1; bit < 64; ++bit) {
        if (((word >> bit) & 1) == 0) continue;
        const uint64_t at = base + 8 * static_cast<uint64_t>(bit - 1);
        if (!place(at))
          return malformed("a relocation (DT_RELR) writes outside the writable segments");
        relative.insert(at);
      }
      // Moves on even if few bits were set, since the next bitmap continues where this one ends:
      // from 0x1008 to 0x1200.
      base += 63 * 8;
    }
  }

  // What the loader calls and runs through at start and end.
  for (const auto& [t, name] : {std::pair{DT_INIT, "DT_INIT"}, std::pair{DT_FINI, "DT_FINI"}}) {
    // Only the first byte of the function can be tested, because these entries give an address and
    // no length.
    if (has(t) && !image.mapped(tag(t), 1, PF_X))
      return malformed(entry(name) + " lies outside the executable segments");
  }
  // The function arrays hold addresses, which only relocations make: each entry is written
  // by one, and one that adds the load address must point into the code.
  const uint32_t relativeType = relativeRelocation(machine);
  for (const auto& [t, size, name] :
       {std::tuple{DT_INIT_ARRAY, DT_INIT_ARRAYSZ, "DT_INIT_ARRAY"},
        std::tuple{DT_FINI_ARRAY, DT_FINI_ARRAYSZ, "DT_FINI_ARRAY"},
        std::tuple{DT_PREINIT_ARRAY, DT_PREINIT_ARRAYSZ, "DT_PREINIT_ARRAY"}}) {
    if (!has(t) && !has(size)) continue;
    std::vector<uint64_t> slots;
    // Both tests are needed: mapped() asks for a writable segment, and table() for bytes in the
    // file, whose contents serve as the addends of DT_RELR below.
    if (tag(size) % 8 != 0 || !image.mapped(tag(t), tag(size), PF_W) ||
        !image.table(tag(t), tag(size) / 8, slots)) {
      return malformed(entry(name) + " lies outside the writable segments");
    }
    for (uint64_t i = 0; i < slots.size(); ++i) {
      const uint64_t at = tag(t) + 8 * i;
      const auto w = written.find(at);
      uint64_t target = 0;
      if (w != written.end() && relativeType != 0 && w->second.first == relativeType) {
        // The addend is the address of the function before the load address is added, so it can be
        // compared with the segments directly. An addend of 0x1130 needs an executable segment
        // that covers 0x1130.
        target = static_cast<uint64_t>(w->second.second);
      } else if (w == written.end() && relative.count(at) != 0) {
        // Packed relocations have no addend field; the loader adds the load address to the value
        // already stored in the slot.
        target = slots[i];
      } else if (w != written.end()) {
        continue;  // an address the loader looks up
      } else {
        // An entry that no relocation touches would keep its link-time value, and the loader would
        // call that address without the load address added.
        return malformed("entry " + std::to_string(i) + " of " + name + " is not relocated");
      }
      if (!image.mapped(target, 1, PF_X))
        return malformed("entry " + std::to_string(i) + " of " + name +
                         " points outside the executable segments");
    }
  }
  return "";
}

// The program headers against each other: loadable segments in ascending order without
// overlap, and every other segment the loader reads inside them.
std::string checkElfLayout(const Bytes& in, const Elf64_Ehdr& eh, uint64_t segmentCount) {
  // The caller has already shown that the table lies inside the file, which also limits the size
  // of this vector.
  std::vector<Elf64_Phdr> headers(static_cast<size_t>(segmentCount));
  if (!in.read(eh.e_phoff, headers.data(), headers.size() * sizeof(Elf64_Phdr))) return kReadError;
  std::vector<ElfImage::Load> loads;
  // End of the file range of the last loadable segment that has bytes in the file; those without
  // any are skipped, since their offset maps nothing.
  uint64_t lastFileEnd = 0;
  for (uint64_t i = 0; i < segmentCount; ++i) {
    const Elf64_Phdr& ph = headers[i];
    if (ph.p_type != PT_LOAD) continue;
    const std::string which = "loadable segment " + std::to_string(i);
    // ElfImage relies on this: a range found in the file-backed part is then in the mapped memory
    // too.
    if (ph.p_filesz > ph.p_memsz)
      return malformed(which + " holds more bytes in the file than in memory");
    // Zeros beyond the file's bytes are for data only (.bss).
    if (ph.p_filesz < ph.p_memsz && (ph.p_flags & PF_W) == 0)
      return malformed(which + " is read-only but larger in memory than in the file");
    if (ph.p_memsz > UINT64_MAX - ph.p_vaddr) return malformed(which + " ends past 2^64");
    // Pages are mapped whole, so address and offset must agree within the alignment. With 0x1000,
    // address 0x3de8 and offset 0x2de8 fit, as both leave 0xde8. Values 0 and 1 mean no alignment,
    // and skipping them also avoids a modulo by zero.
    if (ph.p_align > 1 && ((ph.p_align & (ph.p_align - 1)) != 0 ||
                           ph.p_vaddr % ph.p_align != ph.p_offset % ph.p_align)) {
      return malformed(which + " is not aligned as it says");
    }
    // In memory and, for what they map from the file, in the file.
    if (!loads.empty() && ph.p_vaddr < loads.back().vaddr + loads.back().memsz)
      return malformed(which + " overlaps or comes before the one before it");
    // Requires the file ranges to ascend in the same order as the addresses, so segments in a
    // different order in the file are refused as well.
    if (ph.p_filesz > 0 && lastFileEnd > ph.p_offset)
      return malformed(which + " maps bytes of the file that another one maps");
    // Cannot wrap: checkElf has tested this range against the file size before calling here.
    if (ph.p_filesz > 0) lastFileEnd = ph.p_offset + ph.p_filesz;
    loads.push_back({ph.p_vaddr, ph.p_memsz, ph.p_offset, ph.p_filesz, ph.p_align, ph.p_flags});
  }
  if (loads.empty()) return notForPlatform("an ELF file without loadable segments");
  // Built only after the list of segments is complete, because the other program headers may refer
  // to any of them, including ones listed later.
  const ElfImage image(in, loads);

  const Elf64_Phdr* dynamic = nullptr;
  for (uint64_t i = 0; i < segmentCount; ++i) {
    const Elf64_Phdr& ph = headers[i];
    // The loader reads these segments from memory, at their addresses.
    const auto within = [&](const char* name) {
      // Asks for p_filesz bytes backed by the file, so an address in a zero-filled tail is refused
      // even though it is mapped.
      if (!image.fileOffset(ph.p_vaddr, ph.p_filesz))
        return malformed(std::string(name) + " lies outside the loadable segments");
      return std::string();
    };
    std::string why;
    switch (ph.p_type) {
      case PT_DYNAMIC:
        if (dynamic != nullptr) return malformed("two PT_DYNAMIC segments");
        dynamic = &ph;
        why = within("PT_DYNAMIC");
        // Address and offset must lead to the same bytes, and the address must suit the 8-byte
        // fields of the entries that are read in place.
        if (why.empty() && (image.fileOffset(ph.p_vaddr, ph.p_filesz) != ph.p_offset ||
                            ph.p_vaddr % alignof(Elf64_Dyn) != 0)) {
          why = malformed("PT_DYNAMIC's address and offset disagree or are not aligned");
        }
        break;
      case PT_PHDR:
        // Unwinders walk the program headers the loader found here.
        why = within("PT_PHDR");
        // The segment must be the very table that e_phoff names and hold all its entries, so that
        // a walk over the mapped copy sees the same headers as this check.
        if (why.empty() && (image.fileOffset(ph.p_vaddr, ph.p_filesz) != eh.e_phoff ||
                            ph.p_filesz < segmentCount * sizeof(Elf64_Phdr))) {
          why = malformed("PT_PHDR does not cover the program headers");
        }
        break;
      case PT_TLS:
        if (ph.p_filesz > ph.p_memsz)
          why = malformed("PT_TLS holds more in the file than in memory");
        if (why.empty()) why = within("PT_TLS");
        break;
      case PT_NOTE:
        why = within("PT_NOTE");
        break;
      case PT_GNU_PROPERTY:
        why = within("PT_GNU_PROPERTY");
        break;
      case PT_GNU_EH_FRAME:
        why = within("PT_GNU_EH_FRAME");
        break;
      case PT_GNU_RELRO: {
        // Made read-only after relocation: it lies in a writable segment; only when it covers
        // all of one may it reach on to the segment's last page (linkers round it up), and
        // never into a later segment.
        const auto load = std::find_if(loads.begin(), loads.end(), [&](const ElfImage::Load& l) {
          // Tests only where the range starts; how far it may reach is decided below.
          return (l.flags & PF_W) != 0 && ph.p_vaddr >= l.vaddr && ph.p_vaddr - l.vaddr < l.memsz;
        });
        bool ok = load != loads.end();
        // More is asked for than the writable segment has left, which is accepted only under the
        // page rule that follows.
        if (ok && ph.p_memsz > load->memsz - (ph.p_vaddr - load->vaddr)) {
          const uint64_t page = std::max<uint64_t>(load->align, 1);
          const uint64_t end = load->vaddr + load->memsz;
          // Rounds the end of the segment up to its alignment: with 0x1000, 0x3010 becomes 0x4000.
          // The outer modulo keeps an end that is already aligned, such as 0x3000, where it is.
          const uint64_t lastPage = end + (page - end % page) % page;
          const auto next = load + 1;
          ok = ph.p_vaddr == load->vaddr && ph.p_memsz <= lastPage - ph.p_vaddr &&
               (next == loads.end() || next->vaddr >= lastPage);
        }
        if (!ok) why = malformed("PT_GNU_RELRO lies outside its writable segment");
        break;
      }
      default:
        break;
    }
    if (!why.empty()) return why;
  }
  // Without a dynamic section there are no tables to check, and the file passes on its layout
  // alone.
  if (dynamic == nullptr) return "";
  std::vector<Elf64_Dyn> entries;
  if (!image.table(dynamic->p_vaddr, dynamic->p_filesz / sizeof(Elf64_Dyn), entries))
    return kReadError;
  // The loader reads entries until it meets DT_NULL and does not use the size of the segment, so
  // without one it would run on into whatever follows.
  if (std::none_of(entries.begin(), entries.end(),
                   [](const Elf64_Dyn& d) { return d.d_tag == DT_NULL; })) {
    return malformed("the dynamic section has no DT_NULL at its end");
  }
  return checkElfDynamic(image, entries, eh.e_machine);
}

// Goes from the identification bytes to the full header, then to the tables. Being cut off is
// tested separately from being foreign, so that an incomplete copy of a valid module gets a
// message that says so.
std::string checkElf(const Bytes& in, uint32_t machine) {
  const uint64_t size = in.size();
  std::array<unsigned char, EI_NIDENT> ident{};
  const size_t identLength = static_cast<size_t>(std::min<uint64_t>(size, EI_NIDENT));
  if (!in.read(0, ident.data(), identLength)) return kReadError;
  static constexpr std::array<unsigned char, SELFMAG> kMagic{ELFMAG0, ELFMAG1, ELFMAG2, ELFMAG3};
  if (!startsLike(ident.data(), identLength, kMagic)) return notForPlatform("no ELF header");
  if (identLength < EI_NIDENT) return truncated("the ELF identification", EI_NIDENT, size);
  // Class and byte order must be settled before the header is read as an Elf64_Ehdr: in a file of
  // the other kind its fields would have other positions or swapped bytes.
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
  // Machine 0 in the target accepts a file for whatever machine; the PE and Mach-O checks treat it
  // the same way.
  if (machine != 0 && eh.e_machine != machine)
    return wrongMachine(kElfMachines, eh.e_machine, machine);

  // With more than SHN_LORESERVE sections or PN_XNUM program headers, section header 0
  // holds the counts.
  uint64_t sectionCount = eh.e_shnum;
  uint64_t segmentCount = eh.e_phnum;
  if (eh.e_shoff != 0) {
    if (eh.e_shentsize != sizeof(Elf64_Shdr))
      return malformed("section header size " + std::to_string(eh.e_shentsize));
    // Only these two cases need section header 0, so only they require it to be in the file this
    // early. The complete table is tested at the end, once its real count is known.
    if (sectionCount == 0 || segmentCount == PN_XNUM) {
      if (!inside(eh.e_shoff, sizeof(Elf64_Shdr), size)) {
        return truncated(
            "the section header table",
            tableEnd(eh.e_shoff, std::max<uint64_t>(sectionCount, 1), sizeof(Elf64_Shdr)), size);
      }
      Elf64_Shdr first;
      if (!in.read(eh.e_shoff, &first, sizeof first)) return kReadError;
      // A stored count of 0 together with a section table means that the real one, for example
      // 70000, did not fit in the 16-bit field and is in sh_size.
      if (sectionCount == 0) sectionCount = first.sh_size;
      if (segmentCount == PN_XNUM) segmentCount = first.sh_info;
    }
  } else if (segmentCount == PN_XNUM) {
    // The real count would be in section header 0, and there is none.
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
    // Reported as truncation, since this is how a cut-off file usually shows. checkElfLayout
    // depends on it for its sums of offset and size.
    if (!inside(ph.p_offset, ph.p_filesz, size)) {
      return truncated("loadable segment " + std::to_string(i), endOf(ph.p_offset, ph.p_filesz),
                       size);
    }
  }
  // Loading does not need this table, but linkers usually put it near the end of the file, so its
  // absence reveals a file whose last part was lost.
  if (eh.e_shoff != 0 && !tableInside(eh.e_shoff, sectionCount, sizeof(Elf64_Shdr), size)) {
    return truncated("the section header table",
                     tableEnd(eh.e_shoff, sectionCount, sizeof(Elf64_Shdr)), size);
  }
  return checkElfLayout(in, eh, segmentCount);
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

// Reads the fields at fixed offsets with the little-endian helpers, so no Windows headers are
// needed and a PE target can be checked on other systems too. It covers the headers and the
// extents of the sections, not imports or relocations.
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
  // The position comes from the field at 0x3c of the DOS header and is used only after the range
  // test below.
  std::array<unsigned char, 24> pe{};
  if (!inside(peOffset, pe.size(), size))
    return truncated("the PE header", endOf(peOffset, pe.size()), size);
  if (!in.read(peOffset, pe.data(), pe.size())) return kReadError;
  if (std::memcmp(pe.data(), "PE\0\0", 4) != 0) return notForPlatform("no PE signature");
  const uint16_t fileMachine = le16(pe.data() + 4);
  const uint16_t sectionCount = le16(pe.data() + 6);
  const uint16_t optionalSize = le16(pe.data() + 20);
  const uint16_t characteristics = le16(pe.data() + 22);
  // The machine is compared before the DLL flag, so a program for another machine is reported as
  // the wrong machine.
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
  // The last field needed, the size of all headers, is at bytes 60 to 63, so 64 bytes are the
  // least that will do. This also ensures that the read below stays within the declared header.
  if (optionalSize < optional.size())
    return malformed("optional header of " + std::to_string(optionalSize) + " bytes");
  if (!in.read(optionalOffset, optional.data(), optional.size())) return kReadError;
  const uint16_t magic = le16(optional.data());
  if (magic == kPe32) return notForPlatform("a 32-bit PE file");
  if (magic != kPe32Plus) return malformed("optional header magic " + hex(magic));
  const uint32_t headersSize = le32(optional.data() + 60);
  if (!inside(0, headersSize, size)) return truncated("the headers", headersSize, size);

  constexpr uint64_t kSectionHeaderSize = 40;
  // The section table begins after the declared size of the optional header, not after the 64
  // bytes read here. With the PE header at 0x80 and an optional header of 0xf0 bytes, it starts at
  // 0x80 + 24 + 0xf0 = 0x188.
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
    // A section without raw data, such as one of zeros only, takes nothing from the file, so its
    // offset is not looked at.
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
// Compared with a big-endian read, while the two magic numbers above are compared with
// little-endian ones.
constexpr uint32_t kFatMagic = 0xcafebabe;

// The thin image at [base, base + length) of the file.
std::string checkMachOImage(const Bytes& in, uint64_t base, uint64_t length, uint32_t machine) {
  // The size of the whole file, used only in messages; the limit for the checks is `length`, so
  // that a slice cannot reach into its neighbour.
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
  // Once this holds, commandsEnd below lies inside the slice and each load command can be tested
  // against it alone.
  if (!inside(kHeaderSize, commandsSize, length))
    return truncated("the load commands", base + kHeaderSize + commandsSize, size);

  constexpr uint32_t kSegment64 = 0x19;
  constexpr uint32_t kSegment64Size = 72;
  // Counts from the start of the slice; `base` is added only for reading.
  uint64_t offset = kHeaderSize;
  const uint64_t commandsEnd = kHeaderSize + commandsSize;
  for (uint32_t i = 0; i < commandCount; ++i) {
    std::array<unsigned char, kSegment64Size> command{};
    // The subtraction cannot wrap, because a command is refused below when it is larger than the
    // space left. A command needs 8 bytes for its type and size, so a count that is too high for
    // the space ends here.
    if (commandsEnd - offset < 8) return malformed("load command " + std::to_string(i));
    if (!in.read(base + offset, command.data(), 8)) return kReadError;
    const uint32_t type = le32(command.data());
    const uint32_t commandSize = le32(command.data() + 4);
    // The lower bound also keeps the loop moving: with a size of 0 the same command would be read
    // again and again.
    if (commandSize < 8 || commandSize > commandsEnd - offset)
      return malformed("size of load command " + std::to_string(i));
    if (type == kSegment64) {
      if (commandSize < kSegment64Size) return malformed("segment command " + std::to_string(i));
      // Reads the command again in full, now that its size is known to cover the fields used; the
      // first read took only type and size.
      if (!in.read(base + offset, command.data(), command.size())) return kReadError;
      const uint64_t fileOffset = le64(command.data() + 40);
      const uint64_t fileSize = le64(command.data() + 48);
      if (!inside(fileOffset, fileSize, length)) {
        // Segment offsets count from the start of the slice, so `base` is added to get a file
        // position. With a slice at 0x4000, a segment at 0x1000 of 0x500 bytes ends at 0x5500.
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
  // The magic numbers as byte sequences in file order, needed for files too short to read a whole
  // number from. kThin is kMhMagic64 stored little-endian.
  static constexpr std::array<unsigned char, 4> kThin{0xcf, 0xfa, 0xed, 0xfe};
  static constexpr std::array<unsigned char, 4> kFat{0xca, 0xfe, 0xba, 0xbe};
  if (headLength < 4) {
    if (startsLike(head.data(), headLength, kThin) || startsLike(head.data(), headLength, kFat))
      return truncated("the Mach-O header", 4, size);
    return notForPlatform("no Mach-O header");
  }
  // Whatever is not a universal file goes on as a single image that spans the whole file;
  // checkMachOImage refuses it there if it is no Mach-O at all.
  if (be32(head.data()) != kFatMagic) return checkMachOImage(in, 0, size, machine);

  // Universal file: big-endian header and 20-byte arch entries; the host's slice is checked.
  if (headLength < 8) return truncated("the universal header", 8, size);
  const uint32_t archCount = be32(head.data() + 4);
  constexpr uint64_t kArchSize = 20;
  // The entries start right after the 8-byte header, so 2 slices need 8 + 2 * 20 = 48 bytes.
  if (!tableInside(8, archCount, kArchSize, size))
    return truncated("the universal header", tableEnd(8, archCount, kArchSize), size);
  for (uint32_t i = 0; i < archCount; ++i) {
    std::array<unsigned char, kArchSize> arch{};
    if (!in.read(8 + i * kArchSize, arch.data(), arch.size())) return kReadError;
    const uint32_t cpu = be32(arch.data());
    // With machine 0 nothing is skipped, and the first slice is the one checked.
    if (machine != 0 && cpu != machine) continue;
    const uint64_t sliceOffset = be32(arch.data() + 8);
    const uint64_t sliceSize = be32(arch.data() + 12);
    if (!inside(sliceOffset, sliceSize, size)) {
      return truncated("the " + machineName(kMachOMachines, cpu) + " slice",
                       endOf(sliceOffset, sliceSize), size);
    }
    // The first slice that matches decides the result; slices for other machines are not examined,
    // even if they are incomplete.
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
      // Without elf.h nothing is examined, so an empty answer here says nothing about the file.
      return "";
#endif
    case ModuleFormat::Pe:
      return checkPe(in, target.machine);
    case ModuleFormat::MachO:
      return checkMachO(in, target.machine);
  }
  // Reached only if the format holds a value outside the enumerators.
  return "";
}

}  // namespace

// Chosen by the compiler's target macros, so it describes the process that would load the module,
// which can differ from the machine: an x86-64 build running under emulation still needs x86-64
// modules.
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
  // Machine 0 switches off the comparison of machines, so a host that is not listed still gets the
  // other ELF checks, provided elf.h is there.
  return {ModuleFormat::Elf, 0};
#endif
}

std::string checkModuleBytes(std::span<const unsigned char> bytes, const ModuleTarget& target) {
  // The temporary wrapper lives until check() returns, and the result is a string of its own, so
  // nothing refers to the bytes afterwards.
  return check(MemoryBytes(bytes), target);
}

std::string checkModuleFile(const std::filesystem::path& file, const ModuleTarget& target) {
  std::error_code ec;
  // The error_code form reports a missing file or a directory through ec instead of an exception,
  // so the caller gets a message like for each other failure.
  const uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec) return "cannot read the module file (" + printable(ec.message()) + ")";
  std::ifstream in(file, std::ios::binary);
  if (!in) return "cannot read the module file (cannot open it)";
  // The size measured above is the limit for each range check; if the file shrinks in the
  // meantime, the reads come up short and end in the read error message.
  return check(FileBytes(in, size), target);
}

}  // namespace host
