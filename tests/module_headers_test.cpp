// The built module with headers that disagree with each other or with its tables: the host
// refuses each before the system loader maps it (the loader would crash on most of them),
// with exit status 2 and one line naming the file and the fault.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "host/host.h"
#include "host/module_file.h"

#if __has_include(<elf.h>) && !defined(__APPLE__) && !defined(_WIN32)
#include <elf.h>
// Everything below depends on this macro. Without it the file compiles down to one skipped test,
// so the ELF types are named only where elf.h supplies them.
#define NIMBARA_TEST_ELF 1
#endif

namespace {

#if defined(NIMBARA_TEST_ELF)

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

Bytes builtModule() {
  std::ifstream in(fs::path(NIMBARA_PLUGIN_DIR) / host::kModuleFileName, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Copies the bytes out instead of casting the pointer, because an offset in the buffer need not be
// aligned for T. There is no bounds check: at + sizeof(T) must lie within the buffer.
template <typename T>
T get(const Bytes& b, uint64_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}
// The width written is the width of T, so callers spell the type out where a literal would deduce
// another one. A plain 0 would write four bytes into an eight-byte field, for example.
template <typename T>
void put(Bytes& b, uint64_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

// Where the parts of the module lie in its bytes, found through its headers.
struct Layout {
  // Holds a reference to b, so the bytes must outlive the layout. It records file offsets of the
  // program headers, not copies: with e_phoff 64 and 56-byte headers, header 2 is at 64 + 2 * 56 =
  // 176.
  explicit Layout(const Bytes& b) : bytes(b) {
    const auto eh = get<Elf64_Ehdr>(b, 0);
    for (uint64_t i = 0; i < eh.e_phnum; ++i) phdrs.push_back(eh.e_phoff + i * sizeof(Elf64_Phdr));
  }

  // The program header of the n-th segment of `type`.
  uint64_t segment(uint32_t type, int n = 0) const {
    // n goes down only on headers of the wanted type, since && skips n-- for the others. With n =
    // 1 the first match is passed over and the second returned.
    for (const uint64_t at : phdrs) {
      if (get<Elf64_Phdr>(bytes, at).p_type == type && n-- == 0) return at;
    }
    // ADD_FAILURE marks the test failed but does not leave the function, so an offset still has to
    // be returned.
    ADD_FAILURE() << "no segment of type " << type;
    return phdrs.front();
  }
  Elf64_Phdr header(uint64_t at) const { return get<Elf64_Phdr>(bytes, at); }
  int loads() const {
    int n = 0;
    for (const uint64_t at : phdrs) n += header(at).p_type == PT_LOAD ? 1 : 0;
    return n;
  }

  // The file offset of an address inside a loadable segment.
  uint64_t offsetOf(uint64_t vaddr) const {
    // Compares with p_filesz, not p_memsz, because the zero-filled tail of a segment has no bytes
    // in the file. For a segment with p_vaddr 0x2000 and p_offset 0x1000, address 0x2010 gives
    // offset 0x1010.
    for (const uint64_t at : phdrs) {
      const Elf64_Phdr ph = header(at);
      if (ph.p_type == PT_LOAD && vaddr >= ph.p_vaddr && vaddr < ph.p_vaddr + ph.p_filesz)
        return ph.p_offset + (vaddr - ph.p_vaddr);
    }
    ADD_FAILURE() << "address " << vaddr << " is not in the file";
    return 0;
  }

  // The offset of the value of the dynamic entry `tag`.
  uint64_t dynamic(int64_t tag) const {
    const Elf64_Phdr dyn = header(segment(PT_DYNAMIC));
    // Returns the first entry with the tag, which matters for DT_NEEDED as it may occur several
    // times. The result points at the value, 8 bytes into the entry, so a caller can overwrite it
    // and leave the tag alone.
    for (uint64_t at = dyn.p_offset; at < dyn.p_offset + dyn.p_filesz; at += sizeof(Elf64_Dyn)) {
      const auto d = get<Elf64_Dyn>(bytes, at);
      if (d.d_tag == tag) return at + offsetof(Elf64_Dyn, d_un);
      // DT_NULL ends the section; entries after it are padding and are not searched.
      if (d.d_tag == DT_NULL) break;
    }
    ADD_FAILURE() << "no dynamic entry " << tag;
    return 0;
  }
  // Goes from tag to address to file offset, so it suits only tags whose value is an address. For
  // sizes such as DT_STRSZ use dynamic().
  uint64_t table(int64_t tag) const { return offsetOf(get<uint64_t>(bytes, dynamic(tag))); }

  // The symbol table entry of the exported symbol `name`.
  uint64_t symbol(const char* name) const {
    const uint64_t strtab = table(DT_STRTAB);
    const uint64_t symtab = table(DT_SYMTAB);
    // Entry 0 is the reserved null symbol, so the search starts at 1. The dynamic section gives no
    // symbol count, hence the fixed upper limit.
    for (uint64_t i = 1; i < 4096; ++i) {
      const auto sym = get<Elf64_Sym>(bytes, symtab + i * sizeof(Elf64_Sym));
      if (std::strcmp(reinterpret_cast<const char*>(bytes.data() + strtab + sym.st_name), name) ==
          0)
        return symtab + i * sizeof(Elf64_Sym);
    }
    ADD_FAILURE() << "no symbol " << name;
    return symtab;
  }

  const Bytes& bytes;
  std::vector<uint64_t> phdrs;
};

// One way to damage the module. The change writes into a copy while its Layout describes the
// undamaged bytes, so lookups made after a first write still find the original places.
struct Mutation {
  const char* name;
  std::function<void(Bytes&, const Layout&)> change;
  const char* fault;  // in the message, after "malformed module file ("
  // Made for the four loads x86-64 linkers write (headers, code, read-only data, data); a
  // module with fewer (as arm64 linkers make) leaves it out.
  bool fourLoads = false;
};

constexpr uint64_t kFar = 0x7fff0000;  // inside no segment

std::vector<Mutation> mutations() {
  using L = const Layout&;
  // The lambdas below outlive this function inside the returned list, so they capture this helper
  // by value; a reference to it would dangle.
  const auto field = [](uint64_t header, size_t offset) { return header + offset; };
  return {
      {"PtDynamicOneByteOff",  // the change that crashed the loader
       [=](Bytes& b, L l) {
         // In little-endian order byte 2 holds bits 16 to 23 of the address, so flipping 0x10
         // there moves it by 0x100000.
         b[field(l.segment(PT_DYNAMIC), offsetof(Elf64_Phdr, p_vaddr)) + 2] ^= 0x10;
       },
       "PT_DYNAMIC lies outside the loadable segments"},
      {"PtDynamicPastItsLoad",
       [=](Bytes& b, L l) {
         const uint64_t at = l.segment(PT_DYNAMIC);
         // The new size makes the section end 16 bytes, one dynamic entry, after the file bytes of
         // the fourth load. If that load ends at 0x5000 and the section starts at 0x4e00, the size
         // becomes 0x210 and the end 0x5010.
         const Elf64_Phdr rw = l.header(l.segment(PT_LOAD, 3));
         put<uint64_t>(b, field(at, offsetof(Elf64_Phdr, p_filesz)),
                       rw.p_vaddr + rw.p_filesz - l.header(at).p_vaddr + 16);
       },
       "PT_DYNAMIC lies outside the loadable segments", true},
      {"LoadsDescending",
       [=](Bytes& b, L l) {
         // Swaps two whole headers, so each stays consistent in itself and only the ascending
         // address order that ELF requires of loads is broken.
         const uint64_t first = l.segment(PT_LOAD, 0), last = l.segment(PT_LOAD, 3);
         const Elf64_Phdr a = l.header(first), z = l.header(last);
         put(b, first, z);
         put(b, last, a);
       },
       "overlaps or comes before the one before it", true},
      {"LoadsOverlapping",
       [=](Bytes& b, L l) {
         const uint64_t at = field(l.segment(PT_LOAD, 1), offsetof(Elf64_Phdr, p_vaddr));
         // A step of 0x1000 leaves the low 12 bits alone, so address and file offset still agree
         // within a 4 KiB page and the overlap is the fault that remains.
         put<uint64_t>(b, at, get<uint64_t>(b, at) - 0x1000);
       },
       "overlaps or comes before the one before it", true},
      {"LoadsMappingTheSameBytes",
       [=](Bytes& b, L l) {
         put<uint64_t>(b, field(l.segment(PT_LOAD, 1), offsetof(Elf64_Phdr, p_offset)), 0);
       },
       "maps bytes of the file that another one maps", true},
      {"VersionNeedAuxChainRunsOn",
       [=](Bytes& b, L l) {
         // vn_aux counts from its own Verneed record and vna_next from its own Vernaux record. A
         // huge vna_next therefore sends the chain far beyond the table instead of ending it with
         // 0.
         const uint64_t need = l.table(DT_VERNEED);
         const uint64_t aux = need + get<uint32_t>(b, need + offsetof(Elf64_Verneed, vn_aux));
         put<uint32_t>(b, aux + offsetof(Elf64_Vernaux, vna_next), 0x7fffffff);
       },
       "the version table (DT_VERNEED)"},
      {"CodeShorterInTheFileThanInMemory",
       [=](Bytes& b, L l) {
         // p_memsz stays as it was, so the missing 0x4000 bytes would have to be zero-filled in a
         // segment that is not writable. The segment must hold at least that many bytes, or the
         // unsigned subtraction wraps.
         const uint64_t at = l.segment(PT_LOAD, 1);
         put<uint64_t>(b, field(at, offsetof(Elf64_Phdr, p_filesz)),
                       l.header(at).p_filesz - 0x4000);
       },
       "is read-only but larger in memory than in the file", true},
      {"LoadLargerInTheFileThanInMemory",
       [=](Bytes& b, L l) {
         const uint64_t at = l.segment(PT_LOAD, 3);
         put<uint64_t>(b, field(at, offsetof(Elf64_Phdr, p_memsz)), l.header(at).p_filesz - 8);
       },
       "holds more bytes in the file than in memory", true},
      {"LoadMisaligned",
       [=](Bytes& b, L l) {
         const uint64_t at = field(l.segment(PT_LOAD, 3), offsetof(Elf64_Phdr, p_vaddr));
         // ELF wants p_vaddr and p_offset equal modulo p_align. Moving the address alone by 8
         // breaks that.
         put<uint64_t>(b, at, get<uint64_t>(b, at) + 8);
       },
       "is not aligned as it says", true},
      {"TwoDynamicSegments",
       [=](Bytes& b, L l) { put<uint32_t>(b, l.segment(PT_GNU_STACK), PT_DYNAMIC); },
       "two PT_DYNAMIC segments"},
      {"NoteOutside",
       [=](Bytes& b, L l) {
         put<uint64_t>(b, field(l.segment(PT_NOTE), offsetof(Elf64_Phdr, p_vaddr)), kFar);
       },
       "PT_NOTE lies outside the loadable segments"},
      {"EhFrameOutside",
       [=](Bytes& b, L l) {
         put<uint64_t>(b, field(l.segment(PT_GNU_EH_FRAME), offsetof(Elf64_Phdr, p_vaddr)), kFar);
       },
       "PT_GNU_EH_FRAME lies outside the loadable segments"},
      {"RelroOverReadOnlyCode",
       [=](Bytes& b, L l) {
         put<uint64_t>(b, field(l.segment(PT_GNU_RELRO), offsetof(Elf64_Phdr, p_vaddr)), 0x1000);
       },
       "PT_GNU_RELRO lies outside its writable segment"},
      {"DynamicWithoutEnd",
       [=](Bytes& b, L l) {
         const Elf64_Phdr dyn = l.header(l.segment(PT_DYNAMIC));
         // Replaces every DT_NULL, not just the first: linkers may leave several as padding, and a
         // later one would still end the section.
         for (uint64_t at = dyn.p_offset; at < dyn.p_offset + dyn.p_filesz;
              at += sizeof(Elf64_Dyn)) {
           if (get<int64_t>(b, at) == DT_NULL) put<int64_t>(b, at, DT_DEBUG);
         }
       },
       "the dynamic section has no DT_NULL"},
      {"StringTableOutside", [=](Bytes& b, L l) { put<uint64_t>(b, l.dynamic(DT_STRTAB), kFar); },
       "the string table"},
      {"StringTableTooLong",
       [=](Bytes& b, L l) { put<uint64_t>(b, l.dynamic(DT_STRSZ), 1u << 30); }, "the string table"},
      {"NeededNameOutside",
       [=](Bytes& b, L l) { put<uint64_t>(b, l.dynamic(DT_NEEDED), 1u << 20); },
       "naming a library lies outside the strings"},
      {"SymbolTableOutside", [=](Bytes& b, L l) { put<uint64_t>(b, l.dynamic(DT_SYMTAB), kFar); },
       "lies outside the loaded segments (DT_SYMTAB)"},
      {"SymbolEntrySize", [=](Bytes& b, L l) { put<uint64_t>(b, l.dynamic(DT_SYMENT), 16); },
       "symbol entry size 16"},
      {"GnuHashOutside", [=](Bytes& b, L l) { put<uint64_t>(b, l.dynamic(DT_GNU_HASH), kFar); },
       "the GNU hash table (DT_GNU_HASH)"},
      {"GnuHashWithoutBuckets",  // the loader divides by the bucket count
       [=](Bytes& b, L l) { put<uint32_t>(b, l.table(DT_GNU_HASH), 0); },
       "the GNU hash table (DT_GNU_HASH)"},
      {"GnuHashWithoutBloom", [=](Bytes& b, L l) { put<uint32_t>(b, l.table(DT_GNU_HASH) + 8, 0); },
       "the GNU hash table (DT_GNU_HASH)"},
      {"GnuHashBucketBeforeTheHashedSymbols",
       [=](Bytes& b, L l) {
         const uint64_t at = l.table(DT_GNU_HASH);
         // The table starts with four 32-bit words (16 bytes), then 8-byte bloom words, then the
         // buckets. With two bloom words the buckets start at offset 16 + 2 * 8 = 32.
         const uint64_t buckets = at + 16 + uint64_t{get<uint32_t>(b, at + 8)} * 8;
         // 0 would mean an empty bucket, so the bucket gets symbol 1, which lies before the first
         // hashed symbol, set to 2 below.
         put<uint32_t>(b, buckets, 1);
         put<uint32_t>(b, at + 4, 2);  // first hashed symbol
       },
       "has a bad bucket"},
      {"ExportedFunctionOutsideTheCode",
       [=](Bytes& b, L l) {
         // 0x100 is meant to fall in the read-only headers ahead of the code. Where one load holds
         // both headers and code it could count as executable, hence the four-load condition.
         put<uint64_t>(b, l.symbol("c4d_main") + offsetof(Elf64_Sym, st_value), 0x100);
       },
       "symbol 'c4d_main' lies outside the executable segments", true},
      {"SymbolNameOutside",
       [=](Bytes& b, L l) {
         put<uint32_t>(b, l.symbol("g_maxon") + offsetof(Elf64_Sym, st_name), 1u << 24);
       },
       "lies outside the strings"},
      {"RelocationsOutside", [=](Bytes& b, L l) { put<uint64_t>(b, l.dynamic(DT_RELA), kFar); },
       "the relocations (DT_RELA) lie outside"},
      {"RelocationsTooMany",
       [=](Bytes& b, L l) { put<uint64_t>(b, l.dynamic(DT_RELASZ), 24u << 20); },
       "the relocations (DT_RELA) lie outside"},
      {"RelocationSizeOdd", [=](Bytes& b, L l) { put<uint64_t>(b, l.dynamic(DT_RELASZ), 25); },
       "the size of the relocations (DT_RELA)"},
      {"RelocationWritesOutside",
       [=](Bytes& b, L l) { put<uint64_t>(b, l.table(DT_RELA), uint64_t{1} << 44); },
       "a relocation (DT_RELA) writes outside the writable segments"},
      {"RelocationWritesIntoCode",
       [=](Bytes& b, L l) { put<uint64_t>(b, l.table(DT_RELA), 0x1000); },
       "a relocation (DT_RELA) writes outside the writable segments"},
      {"RelocationForAMissingSymbol",
       [=](Bytes& b, L l) {
         // The upper 32 bits of r_info are the symbol index and the lower 32 the relocation type.
         // Only the index changes, and at 24 bytes an entry it lands about 400 MB past the start
         // of the symbol table.
         const uint64_t info = l.table(DT_JMPREL) + offsetof(Elf64_Rela, r_info);
         put<uint64_t>(b, info, (uint64_t{0xffffff} << 32) | (get<uint64_t>(b, info) & 0xffffffff));
       },
       "lies outside the loaded segments (DT_SYMTAB)"},
      {"PltRelocationsOutside",
       [=](Bytes& b, L l) { put<uint64_t>(b, l.dynamic(DT_JMPREL), kFar); },
       "the relocations (DT_JMPREL) lie outside"},
      {"PltRelocationType", [=](Bytes& b, L l) { put<uint64_t>(b, l.dynamic(DT_PLTREL), DT_REL); },
       "the type of the PLT relocations (DT_PLTREL) is not DT_RELA"},
      {"InitOutsideTheCode", [=](Bytes& b, L l) { put<uint64_t>(b, l.dynamic(DT_INIT), kFar); },
       "DT_INIT lies outside the executable segments"},
      {"InitArrayOutside", [=](Bytes& b, L l) { put<uint64_t>(b, l.dynamic(DT_INIT_ARRAY), kFar); },
       "DT_INIT_ARRAY lies outside"},
      {"InitArrayTooLong",
       [=](Bytes& b, L l) { put<uint64_t>(b, l.dynamic(DT_INIT_ARRAYSZ), 8u << 20); },
       "DT_INIT_ARRAY lies outside"},
      {"FiniArrayOutside", [=](Bytes& b, L l) { put<uint64_t>(b, l.dynamic(DT_FINI_ARRAY), kFar); },
       "DT_FINI_ARRAY lies outside"},
      {"VersionNeedsOutside", [=](Bytes& b, L l) { put<uint64_t>(b, l.dynamic(DT_VERNEED), kFar); },
       "the version table (DT_VERNEED)"},
      {"VersionNeedAuxOutside",
       [=](Bytes& b, L l) {
         put<uint32_t>(b, l.table(DT_VERNEED) + offsetof(Elf64_Verneed, vn_aux), 1u << 30);
       },
       "the version table (DT_VERNEED)"},
      {"VersionNeedLibraryNameOutside",
       [=](Bytes& b, L l) {
         put<uint32_t>(b, l.table(DT_VERNEED) + offsetof(Elf64_Verneed, vn_file), 1u << 30);
       },
       "the version table (DT_VERNEED)"},
      {"VersionNeedOfALibraryNotNeeded",
       [=](Bytes& b, L l) {
         // Points the library name at the version's own name. That is a valid string, so bounds
         // checks pass and only the comparison with the DT_NEEDED names can refuse it.
         const uint64_t need = l.table(DT_VERNEED);
         const uint64_t aux = need + get<uint32_t>(b, need + offsetof(Elf64_Verneed, vn_aux));
         put<uint32_t>(b, need + offsetof(Elf64_Verneed, vn_file),
                       get<uint32_t>(b, aux + offsetof(Elf64_Vernaux, vna_name)));
       },
       "names a library the file does not need"},
      {"RelativeCountTooLarge",
       [=](Bytes& b, L l) {
         // A relocation entry takes 24 bytes, so this claims one more relative relocation than
         // there are entries at all: a DT_RELASZ of 240 means 10 entries and gives a count of 11.
         put<uint64_t>(b, l.dynamic(DT_RELACOUNT), get<uint64_t>(b, l.dynamic(DT_RELASZ)) / 24 + 1);
       },
       "DT_RELACOUNT counts relocations that are not relative ones"},
      {"SymbolVersionUnknown",
       [=](Bytes& b, L l) { put<uint16_t>(b, l.table(DT_VERSYM) + 2, 0x7ff0); },
       "names no version of the file"},
      {"SymbolVersionsOutside",
       [=](Bytes& b, L l) { put<uint64_t>(b, l.dynamic(DT_VERSYM), kFar); },
       "the symbol versions (DT_VERSYM)"},
  };
}

TEST(ModuleHeaders, MutationsAreRefusedBeforeLoading) {
  const Bytes good = builtModule();
  // The unchanged module has to pass first; otherwise a refusal below would not show that the
  // mutation caused it.
  ASSERT_EQ(host::checkModuleBytes(good, host::nativeModuleTarget()), "");
  const bool fourLoads = Layout(good).loads() >= 4;
  for (const Mutation& m : mutations()) {
    if (m.fourLoads && !fourLoads) continue;
    SCOPED_TRACE(m.name);
    // A fresh copy for each mutation keeps the faults from piling up and hiding one another.
    Bytes bytes = good;
    m.change(bytes, Layout(good));
    const std::string what = host::checkModuleBytes(bytes, host::nativeModuleTarget());
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(what.rfind("malformed module file (", 0), 0u) << what;
    EXPECT_NE(what.find(m.fault), std::string::npos) << what;
  }
}

// Through the program: exit 2, one line naming the module and the fault, where the loader
// used to kill the process with a signal and nothing printed.
class ModuleHeadersCli : public nbtest::RenderCli {};

TEST_F(ModuleHeadersCli, MutationsAreOneLineAndExit2) {
  const Bytes good = builtModule();
  const fs::path plugin = root_ / "plugin";
  // Works on a copy of the plugin folder, because the module in it is overwritten for each
  // mutation and other tests need the built one intact.
  fs::copy(NIMBARA_PLUGIN_DIR, plugin, fs::copy_options::recursive);
  const fs::path module = plugin / host::kModuleFileName;
  const bool fourLoads = Layout(good).loads() >= 4;
  for (const Mutation& m : mutations()) {
    if (m.fourLoads && !fourLoads) continue;
    SCOPED_TRACE(m.name);
    Bytes bytes = good;
    m.change(bytes, Layout(good));
    {
      // The inner block closes the stream, and so flushes it, before the program runs; otherwise
      // the program could read a partly written module.
      std::ofstream out(module, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    }
    const nbtest::Result r = run({"--plugins", plugin.string(), "--probe", "0.5,0.5"});
    EXPECT_EQ(r.status, 2) << r.err;
    const std::vector<std::string> errLines = nbtest::lines(r.err);
    // ASSERT rather than EXPECT, since errLines[0] is read next and would not exist if nothing was
    // printed.
    ASSERT_EQ(errLines.size(), 1u) << r.err;
    EXPECT_NE(
        errLines[0].find("cannot open the module " + module.string() + ": malformed module file ("),
        std::string::npos)
        << errLines[0];
    EXPECT_NE(errLines[0].find(m.fault), std::string::npos) << errLines[0];
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

// Random values in the fields the checks read: the check itself never reads outside the
// file (the sanitizers watch it) and answers in one line.
TEST(ModuleHeaders, RandomFieldValuesAreCheckedSafely) {
  const Bytes good = builtModule();
  const Layout layout(good);
  std::vector<std::pair<uint64_t, size_t>> fields;  // offset, width
  for (const uint64_t ph : layout.phdrs) {
    for (const size_t f : {offsetof(Elf64_Phdr, p_type), offsetof(Elf64_Phdr, p_offset),
                           offsetof(Elf64_Phdr, p_vaddr), offsetof(Elf64_Phdr, p_filesz),
                           offsetof(Elf64_Phdr, p_memsz), offsetof(Elf64_Phdr, p_align)}) {
      // p_type is a 32-bit field and the other five are 64-bit.
      fields.emplace_back(ph + f, f == offsetof(Elf64_Phdr, p_type) ? 4 : 8);
    }
  }
  const Elf64_Phdr dyn = layout.header(layout.segment(PT_DYNAMIC));
  // Steps by 8, half an entry, so that tags are changed as well as values.
  for (uint64_t at = dyn.p_offset; at < dyn.p_offset + dyn.p_filesz; at += 8)
    fields.emplace_back(at, 8);
  // Takes the first 64 bytes of each table as sixteen 32-bit words, which covers the headers or
  // first entries the checks start from.
  for (const int64_t tag : {DT_GNU_HASH, DT_SYMTAB, DT_RELA, DT_JMPREL, DT_VERNEED, DT_VERSYM}) {
    const uint64_t table = layout.table(tag);
    for (uint64_t i = 0; i < 64; i += 4) fields.emplace_back(table + i, 4);
  }
  // Sanitised builds are unoptimised and their module is larger: fewer values there.
#if defined(NIMBARA_SANITIZED)
  constexpr int kValues = 300;
#else
  constexpr int kValues = 2000;
#endif
  // The fixed seed makes a failure repeatable: the same module gets the same sequence of changes
  // on each run.
  std::mt19937_64 random(20);
  for (int i = 0; i < kValues; ++i) {
    Bytes bytes = good;
    const auto [at, width] = fields[random() % fields.size()];
    // Cleared first because a 4-byte field fills only the low half; the copy back then writes just
    // those width bytes.
    uint64_t value = 0;
    std::memcpy(&value, bytes.data() + at, width);
    switch (random() % 4) {
      case 0:
        value ^= uint64_t{1} << (random() % (8 * width));
        break;
      case 1:
        value = random();
        break;
      case 2:
        // Moves the value by -32 to 31, to probe off-by-a-little limits. The arithmetic is
        // unsigned and wraps: a draw of 10 adds 10 - 32, which lowers the value by 22.
        value += random() % 64 - 32;
        break;
      default:
        // The two extremes: zero for counts and sizes, all ones for sums that overflow.
        value = random() % 2 == 0 ? 0 : UINT64_MAX;
        break;
    }
    std::memcpy(bytes.data() + at, &value, width);
    const std::string what = host::checkModuleBytes(bytes, host::nativeModuleTarget());
    // Does not ask for a refusal, since some changes leave the module acceptable and give an empty
    // answer.
    EXPECT_EQ(what.find('\n'), std::string::npos) << what;
  }
}

#else

// Keeps the suite present on other platforms, where it is reported as skipped instead of
// vanishing.
TEST(ModuleHeaders, OnlyElfModulesAreCheckedHere) {
  GTEST_SKIP() << "the header mutations are of an ELF module";
}

#endif

}  // namespace
