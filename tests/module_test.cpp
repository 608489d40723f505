// The module as the host sees it: its file, its entry protocol, its messages, and a new
// Nimbara node's parameters and enabling rules.
#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "host/image.h"
#include "host/platform.h"
#include "module_fixture.h"

namespace fs = std::filesystem;
using namespace nbtest;
using ::testing::HasSubstr;

namespace {

// The library inside the built plug-in folder. The symbol test reads its ELF tables from this path
// and the Entry fixture opens it directly, without the loader.
fs::path ModuleFile() {
  return fs::path(NIMBARA_PLUGIN_DIR) / host::kModuleFileName;
}

#if !defined(_WIN32)
// Collects what the command writes to standard output; its error output and exit status are not
// looked at. A pipe that cannot be opened gives an empty string, so a caller has to check the text
// for something it knows must be there.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf{};
  // A read may return fewer bytes than the buffer holds, so exactly n bytes are appended each
  // time. Zero means end of output or an error, and both end the loop.
  size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}
#endif

// Matches the whole text of a line, not a part of it, and keeps the order of the output. The lines
// are returned as copies, so a later clear of the output leaves them intact.
std::vector<host::OutputLine> LinesWith(const std::string& text) {
  std::vector<host::OutputLine> found;
  for (const host::OutputLine& l : host::output().lines()) {
    if (l.text == text) found.push_back(l);
  }
  return found;
}

// The module wrote `text` exactly once, to every audience, from main at `line`.
void ExpectOneModuleLine(const std::string& text, int32_t line) {
  const auto lines = LinesWith(text);
  // A fatal failure returns from this helper only: it keeps lines[0] from being read on an empty
  // list, while the calling test goes on with its next statement.
  ASSERT_EQ(lines.size(), 1u) << text;
  EXPECT_EQ(lines[0].audience, 14);
  EXPECT_EQ(lines[0].flags, 1);
  EXPECT_EQ(lines[0].file, "main");
  EXPECT_EQ(lines[0].line, line);
}

// A scratch copy of the built plug-in folder that a test may damage.
struct PluginCopy {
  // A parameterised test has a name such as "WritesLine57OnceAndNamesTheProblem/MissingFolder".
  // The slash would act as a directory separator in the path, so it becomes an underscore. The
  // process id keeps test processes that run at the same time out of each other's folders.
  PluginCopy() {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    dir = fs::temp_directory_path() /
          ("nimbara-plugin-" + std::to_string(host::processId()) + "-" + name);
    // Clears a leftover folder of the same name first, because a recursive copy without an
    // overwrite option reports an error on files that already exist.
    fs::remove_all(dir);
    fs::copy(NIMBARA_PLUGIN_DIR, dir, fs::copy_options::recursive);
  }
  // Runs even when a fatal assertion leaves the test early, so the scratch folder goes away on
  // failure too.
  ~PluginCopy() { fs::remove_all(dir); }
  fs::path dir;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// The built file

TEST(ModuleFile, ExportsExactlyTheEntryAndTheTwoDataSymbols) {
  ASSERT_TRUE(fs::exists(ModuleFile())) << ModuleFile();
#if defined(_WIN32)
  GTEST_SKIP() << "reads the ELF tables with readelf; the PE tables are checked with objdump "
                  "outside the suite";
#else
  const std::string syms = RunCommand("readelf -W --dyn-syms " + ModuleFile().string());
  // If readelf could not run, the text is empty, and the test stops here with a clear message
  // before any symbol is compared.
  ASSERT_THAT(syms, HasSubstr("Symbol table"));
  std::set<std::string> exported;
  std::vector<std::string> badImports;
  std::istringstream in(syms);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    // A row such as "12: 0000000000001139 42 FUNC GLOBAL DEFAULT 14 c4d_main" yields num "12:",
    // bind "GLOBAL" and ndx "14". Blank lines and the table's title have fewer than seven fields
    // and are skipped here.
    if (!(f >> num >> value >> size >> type >> bind >> vis >> ndx)) continue;
    // Drops local symbols, and also the column header: its first field "Num:" does end in a colon,
    // but its fifth is "Bind", which is neither binding.
    if (num.empty() || num.back() != ':' || (bind != "GLOBAL" && bind != "WEAK")) continue;
    // Read apart from the other fields, since a row may lack a name. Extraction stops at a space,
    // so a version suffix joined with "@" stays part of the name and the import check can look for
    // it.
    f >> name;
    // An undefined section index marks a symbol the library wants from elsewhere. Any other index
    // means the library defines it, so it counts as an export.
    if (ndx != "UND") {
      exported.insert(name);
      continue;
    }
#ifndef NIMBARA_SANITIZED
    // Imports must come from the C and C++ runtimes, which version every symbol.
    const bool runtime =
        name.find("@GLIBC_") != std::string::npos || name.find("@GLIBCXX_") != std::string::npos ||
        name.find("@CXXABI_") != std::string::npos || name.find("@GCC_") != std::string::npos;
    // A weak import may stay unresolved when the library is loaded, so only a strong one without a
    // runtime version is collected.
    if (!runtime && bind != "WEAK") badImports.push_back(name);
#endif
  }
  // Comparing whole sets makes an extra export fail just as a missing one does.
  EXPECT_EQ(exported, (std::set<std::string>{"c4d_main", "g_maxon", "g_CpuYieldDelegate"}));
  EXPECT_THAT(badImports, ::testing::IsEmpty());

  const std::string dynamic = RunCommand("readelf -W -d " + ModuleFile().string());
  std::vector<std::string> needed;
  std::istringstream din(dynamic);
  while (std::getline(din, line)) {
    const auto open = line.find("(NEEDED)");
    if (open == std::string::npos) continue;
    // From "(NEEDED) Shared library: [libc.so.6]" this takes the text between the brackets,
    // "libc.so.6".
    const auto a = line.find('['), b = line.find(']');
    needed.push_back(line.substr(a + 1, b - a - 1));
  }
  const std::set<std::string> allowed = {"libc.so.6", "libm.so.6", "libstdc++.so.6",
                                         "libgcc_s.so.1"};
  for (const std::string& lib : needed) {
#ifdef NIMBARA_SANITIZED
    if (lib.find("san") != std::string::npos) continue;
#endif
    // The dynamic loader is matched by prefix because the rest of its name depends on the
    // processor, as in ld-linux-x86-64.so.2 and ld-linux-aarch64.so.1.
    EXPECT_TRUE(allowed.count(lib) || lib.rfind("ld-linux", 0) == 0) << "imports " << lib;
  }
  // With an empty list the loop above would check nothing and pass. This makes sure that entries
  // were really parsed.
  EXPECT_THAT(needed, ::testing::Contains("libc.so.6"));
#endif
}

TEST(ModuleFile, PluginFolderHoldsTheResources) {
  const fs::path res = fs::path(NIMBARA_PLUGIN_DIR) / "res";
  for (const char* f :
       {"c4d_symbols.h", "description/xnimbara.h", "description/xnimbara.res",
        "strings_en-US/c4d_strings.str", "strings_en-US/description/xnimbara.str"}) {
    EXPECT_TRUE(fs::exists(res / f)) << f;
  }
}

TEST(ModuleFile, DeclaresItsIdentifierAndFrameworks) {
  host::Host h;
  std::string error;
  ASSERT_TRUE(h.loadPluginFolder(NIMBARA_PLUGIN_DIR, error)) << error;
  ASSERT_EQ(h.modules().size(), 1u);
  const host::ModuleInfo& m = h.modules()[0];
  EXPECT_FALSE(m.moduleId.empty());
  // A search anchored at position 0 returns npos when the identifier does not start with that
  // prefix, so the module must not claim a name under "net.maxon.".
  EXPECT_EQ(m.moduleId.rfind("net.maxon.", 0), std::string::npos);
  // Two dots mean three parts, in the form "a.b.c".
  EXPECT_EQ(std::count(m.moduleId.begin(), m.moduleId.end(), '.'), 2) << m.moduleId;
  // Vectors are compared element by element, so the order of the frameworks matters as well as
  // their names.
  EXPECT_EQ(m.frameworks, (std::vector<std::string>{
                              "net.maxon.c4d.cinema.framework", "net.maxon.command.framework",
                              "net.maxon.core.framework", "net.maxon.crypt.framework",
                              "net.maxon.image.framework", "net.maxon.math.framework",
                              "net.maxon.mesh_misc.framework", "net.maxon.modeling_geom.framework",
                              "net.maxon.python.framework"}));
  const host::ShaderPlugin* p = h.findShaderPlugin(kNimbaraId);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->name, "Nimbara");
  EXPECT_EQ(p->info, 0);
  EXPECT_EQ(p->level, 0);
  EXPECT_EQ(p->descriptionName, "XNimbara");
  ASSERT_NE(h.description(kNimbaraId), nullptr);
}

// ---------------------------------------------------------------------------------------
// The entry, driven by hand

namespace {

// The replacement table entries are lambdas without captures and hold no state of their own, so
// what they observe goes into globals. SetUp zeroes this count because it outlives a test.
int g_resourceFrees = 0;
// Starts as a visible placeholder, so that an empty string afterwards proves the registration
// callback ran and was given an empty name.
std::string g_registeredName = "(none)";

// Opens the library and calls its entry directly, so a test chooses the order of actions itself.
// The fixture counts the INIT calls the module accepted and ends the open ones in TearDown. Tests
// that change table_ or module_ do so before bind(), which passes the module their addresses.
class Entry : public ::testing::Test {
 protected:
  void SetUp() override {
    host::output().clear();
    g_resourceFrees = 0;
    table_ = host::defaultTable();
    table_.resourceFree = [](HostResource* r) {
      // Counts the call and then forwards it to the default entry, so the resource is still
      // released as usual.
      ++g_resourceFrees;
      host::defaultTable().resourceFree(r);
    };
    host_ = std::make_unique<host::Host>(table_);
    std::string error;
    lib_ = host::openLibrary(ModuleFile(), error);
    // A fatal failure in SetUp skips the test body, but TearDown still runs. That is why TearDown
    // tests lib_ for null; entry_ may be null as well, but then bound_ is 0 and the loop there
    // never calls it.
    ASSERT_NE(lib_, nullptr) << error;
    entry_ = reinterpret_cast<HostModuleEntry>(host::librarySymbol(lib_, "c4d_main"));
    ASSERT_NE(entry_, nullptr);
    module_.host = host_.get();
    module_.info.folder = NIMBARA_PLUGIN_DIR;
    module_.info.file = ModuleFile();
  }
  void TearDown() override {
    // Balance whatever the test left bound, so the next load starts unbound.
    while (bound_-- > 0) entry_(HOST_ACTION_END, nullptr, nullptr, nullptr);
    // The order matters: the END calls above run while the host still exists, and the library is
    // closed last because entry_ points into its code.
    host_.reset();
    if (lib_ != nullptr) host::closeLibrary(lib_);
  }
  // Sends one action and keeps bound_ in step with it. A refused INIT is not counted, and an END
  // with nothing bound leaves the count at 0. TearDown calls entry_ directly instead: with two
  // binds open, going through here would lower the count twice per round and send one END, not
  // two.
  int32_t call(int32_t action, void* p1 = nullptr, void* p2 = nullptr, void* p3 = nullptr) {
    const int32_t r = entry_(action, p1, p2, p3);
    if (action == HOST_ACTION_INIT && r == 1) ++bound_;
    if (action == HOST_ACTION_END && bound_ > 0) --bound_;
    return r;
  }
  int32_t bind() { return call(HOST_ACTION_INIT, &module_, nullptr, &table_); }
  // The message id travels by value in the first pointer argument. It is a number cast to a
  // pointer, not an address to follow.
  int32_t message(intptr_t id, void* data = nullptr) {
    return call(HOST_ACTION_MESSAGE, reinterpret_cast<void*>(id), data);
  }

  HostTable table_{};
  std::unique_ptr<host::Host> host_;
  HostModule module_;
  void* lib_ = nullptr;
  HostModuleEntry entry_ = nullptr;
  int bound_ = 0;
};

}  // namespace

TEST_F(Entry, AnswersEachActionAsTheProtocolSays) {
  // Before binding nothing reaches the host.
  EXPECT_EQ(call(HOST_ACTION_API_VERSION), 5);
  // A missing table gets the same answer as one that is too old, and neither call leaves a binding
  // behind that would need an END.
  EXPECT_EQ(call(HOST_ACTION_INIT, &module_, nullptr, nullptr), -3);
  HostTable old = table_;
  old.apiVersion = HOST_API_MIN_VERSION_DEFAULT - 1;
  EXPECT_EQ(call(HOST_ACTION_INIT, &module_, nullptr, &old), -3);
  // The lowest accepted version, tested right after the one just below it, pins the boundary from
  // both sides.
  HostTable oldest = table_;
  oldest.apiVersion = HOST_API_MIN_VERSION_DEFAULT;
  EXPECT_EQ(call(HOST_ACTION_INIT, &module_, nullptr, &oldest), 1);
  // Ends the binding made with the copied table, so that the bind below starts from an unbound
  // module.
  EXPECT_EQ(call(HOST_ACTION_END), 1);

  EXPECT_EQ(bind(), 1);
  // Message data is never read: an address that would fault if it were.
  void* poison = reinterpret_cast<void*>(uintptr_t{1});
  EXPECT_EQ(message(HOST_MSG_NONE, poison), 1);
  EXPECT_EQ(message(HOST_MSG_LOAD_RESOURCES, poison), 1);
  // Unknown message ids answer -1, as unknown actions do further down, while the two known ids
  // answer 1.
  for (intptr_t id : {2, 7, -1, 1000}) EXPECT_EQ(message(id, poison), -1) << id;
  EXPECT_EQ(call(HOST_ACTION_START), 1);
  EXPECT_EQ(call(HOST_ACTION_API_VERSION), 5);
  for (int32_t action : {0, 5, 7, -1, 100}) EXPECT_EQ(call(action), -1) << action;
  EXPECT_EQ(call(HOST_ACTION_END), 1);
  EXPECT_EQ(call(HOST_ACTION_END), 1);  // unbalanced: does nothing
  // Of the three END calls in this test only the second follows a resource load, so one release is
  // expected: nothing was loaded before the first, and nothing is bound at the third.
  EXPECT_EQ(g_resourceFrees, 1);
}

// Two INIT calls need two END calls. The first END must leave the loaded resources alone, since
// the other binding still counts on them.
TEST_F(Entry, ReleasesResourcesOnlyWhenTheLastInitIsBalanced) {
  ASSERT_EQ(bind(), 1);
  ASSERT_EQ(bind(), 1);
  ASSERT_EQ(message(HOST_MSG_LOAD_RESOURCES), 1);
  EXPECT_EQ(call(HOST_ACTION_END), 1);
  EXPECT_EQ(g_resourceFrees, 0);
  EXPECT_EQ(call(HOST_ACTION_END), 1);
  EXPECT_EQ(g_resourceFrees, 1);
}

TEST_F(Entry, MissingResourcesStillRegisterWithAnEmptyName) {
  // Has to be set before bind(), and points to a folder that does not exist, so the resource load
  // has nothing to read.
  module_.info.folder = fs::temp_directory_path() / "nimbara-no-such-plugin";
  // Reports success without looking at the resource, so that a missing description is not what
  // ends the start and the shader registration is reached.
  table_.registerDescription = [](HostModule*, const HostResource*, int32_t,
                                  const char*) -> uint8_t { return 1; };
  table_.registerShaderPlugin = [](HostModule*, int32_t, const char* name, int32_t,
                                   const HostShaderClass*, const char*, int32_t) -> uint8_t {
    // Copies the name into a string, because the pointer need not stay valid after the call. The 0
    // returned next refuses the registration and makes START answer 0.
    g_registeredName = name;
    return 0;
  };
  ASSERT_EQ(bind(), 1);
  EXPECT_EQ(message(HOST_MSG_LOAD_RESOURCES), -1);
  EXPECT_EQ(call(HOST_ACTION_START), 0);
  EXPECT_EQ(g_registeredName, "");
  EXPECT_EQ(LinesWith("Nimbara: failed to load resource file.").size(), 1u);
  EXPECT_EQ(LinesWith("Failed to register the Nimbara shader.").size(), 1u);
}

// ---------------------------------------------------------------------------------------
// The two failure lines, through the host's loader

TEST(ModuleFailures, RefusedRegistrationWritesLine35Once) {
  // The output is shared by all tests in the process. Lines left from an earlier test would be
  // counted by ExpectOneModuleLine, which demands exactly one.
  host::output().clear();
  HostTable table = host::defaultTable();
  table.registerShaderPlugin = [](HostModule*, int32_t, const char*, int32_t,
                                  const HostShaderClass*, const char*,
                                  int32_t) -> uint8_t { return 0; };
  host::Host h(table);
  std::string error;
  EXPECT_FALSE(h.loadPluginFolder(NIMBARA_PLUGIN_DIR, error));
  EXPECT_THAT(error, HasSubstr(NIMBARA_PLUGIN_DIR));
  ExpectOneModuleLine("Failed to register the Nimbara shader.", 35);
  // A refused registration must leave no trace: looking the shader up by its id finds nothing.
  EXPECT_EQ(h.findShaderPlugin(kNimbaraId), nullptr);
}

// One way to damage a plug-in folder. The function gets the "res" folder of the scratch copy, and
// expectedInError is a part of the loader's message that points at the cause.
struct BrokenResource {
  const char* name;
  void (*damage)(const fs::path& res);
  const char* expectedInError;
};
// GoogleTest finds this by argument-dependent lookup and prints a case by its name; otherwise it
// would print the raw bytes of the struct.
void PrintTo(const BrokenResource& c, std::ostream* os) {
  *os << c.name;
}

class ModuleResourceFailure : public ::testing::TestWithParam<BrokenResource> {};

TEST_P(ModuleResourceFailure, WritesLine57OnceAndNamesTheProblem) {
  host::output().clear();
  // Declared before the host, so it is destroyed after it: the folder is removed only once the
  // host that loaded from it is gone.
  PluginCopy copy;
  GetParam().damage(copy.dir / "res");
  host::Host h;
  std::string error;
  EXPECT_FALSE(h.loadPluginFolder(copy.dir, error));
  EXPECT_THAT(error, HasSubstr(copy.dir.string()));
  EXPECT_THAT(error, HasSubstr(GetParam().expectedInError));
  ExpectOneModuleLine("Nimbara: failed to load resource file.", 57);
  EXPECT_EQ(h.findShaderPlugin(kNimbaraId), nullptr);
}

// The name of each case becomes part of the test's name, so it must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModuleResourceFailure,
    ::testing::Values(BrokenResource{"MissingFolder",
                                     [](const fs::path& res) { fs::remove_all(res); }, "res"},
                      BrokenResource{"MalformedDescription",
                                     [](const fs::path& res) {
                                       std::ofstream(res / "description" / "xnimbara.res")
                                           << "CONTAINER XNimbara\n{\n  NAME XNimbara;\n  REAL "
                                              "NIMBARA_BAND_OCTAVES { MIN 0.0 }\n";
                                     },
                                     "xnimbara.res:4"},
                      BrokenResource{"MissingStringTable",
                                     [](const fs::path& res) {
                                       fs::remove(res / "strings_en-US" / "c4d_strings.str");
                                     },
                                     "c4d_strings.str"}),
    [](const auto& p) { return std::string(p.param.name); });

// The folder exists but is empty, so the message has to give both the folder and the file name
// that was looked for.
TEST(ModuleFailures, FolderWithoutModuleIsNamed) {
  const fs::path dir =
      fs::temp_directory_path() / ("nimbara-empty-" + std::to_string(host::processId()));
  fs::create_directories(dir);
  host::Host h;
  std::string error;
  EXPECT_FALSE(h.loadPluginFolder(dir, error));
  EXPECT_THAT(error, HasSubstr(dir.string()));
  EXPECT_THAT(error, HasSubstr(host::kModuleFileName));
  // Reached after failed checks too, because EXPECT macros do not return from the test.
  fs::remove_all(dir);
}

// ---------------------------------------------------------------------------------------
// A new node

using NodeTest = ModuleTest;

TEST_F(NodeTest, NewNodeReadsBackTheDefaults) {
  HostNode* node = createNimbara();
  ASSERT_NE(node, nullptr);
  const HostContainer& c = node->container;
  const struct {
    int32_t id;
    double value;
  } floats[] = {{NIMBARA_BAND_OCTAVES, 8},    {NIMBARA_BRIGHTNESS, 0},
                {NIMBARA_BAND_LACUNARITY, 2}, {NIMBARA_BAND_OFFSET, 0},
                {NIMBARA_CONTRAST, 0},        {NIMBARA_GAMMA, 1},
                {NIMBARA_SATURATION, 0},      {NIMBARA_OVERLAY_STRENGTH, 0.35},
                {NIMBARA_FLOW_STRENGTH, 0},   {NIMBARA_FLOW_SCALE, 1},
                {NIMBARA_FLOW_OCTAVES, 4},    {NIMBARA_ANIMATION_SPEED, 0}};
  for (const auto& f : floats) {
    // Checks the stored type first, so that a value kept as an integer cannot pass as a float.
    ASSERT_TRUE(std::holds_alternative<double>(c.values.at(f.id).value)) << f.id;
    // The second argument, -1, equals none of the expected values, so a fallback could not be
    // mistaken for a default. The integer table below relies on the same choice.
    EXPECT_EQ(c.getFloat(f.id, -1), f.value) << f.id;
  }
  const struct {
    int32_t id;
    int32_t value;
  } ints[] = {{NIMBARA_BAND_MODE, 0},
              {NIMBARA_FLOW_MODE, 0},
              {NIMBARA_FLOW_ITERATIONS, 1},
              {NIMBARA_MIRROR, 0}};
  for (const auto& i : ints) {
    ASSERT_TRUE(std::holds_alternative<int32_t>(c.values.at(i.id).value)) << i.id;
    EXPECT_EQ(c.getInt32(i.id, -1), i.value) << i.id;
  }
  ASSERT_TRUE(std::holds_alternative<bool>(c.values.at(NIMBARA_BAND_REMAP).value));
  // Asks with true as the fallback because the expected value is false.
  EXPECT_FALSE(c.getBool(NIMBARA_BAND_REMAP, true));
  ExpectColor(c.getVector(NIMBARA_OVERLAY_COLOR, {}), {1, 1, 1}, 0);
  // The fallback differs from the expected zero vector; an empty one would hide a missing
  // parameter.
  ExpectColor(c.getVector(NIMBARA_CURL_OFFSET, {9, 9, 9}), {0, 0, 0}, 0);
  // The link and the two groups hold no value in a new node, so they must be absent rather than
  // present and empty.
  EXPECT_FALSE(c.contains(NIMBARA_FLOW_SHADER));
  EXPECT_FALSE(c.contains(NIMBARA_GROUP_FLOW));
  EXPECT_FALSE(c.contains(NIMBARA_GROUP_OVERLAY));

  const HostGradient* g = GradientOf(*node, NIMBARA_GRADIENT);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->getInt32(HOST_GRADIENT_MODE, -1), 0);
  // Fatal, because the next line reads knots 0 and 1.
  ASSERT_EQ(g->knotCount(), 2);
  const HostKnot k0 = g->knot(0), k1 = g->knot(1);
  ExpectColor(k0.color, {0, 0.121, 0.729}, 0);
  ExpectColor(k1.color, {0.478, 1, 0.956}, 0);
  for (const HostKnot& k : {k0, k1}) {
    EXPECT_EQ(k.brightness, 1);
    EXPECT_EQ(k.bias, 0.5);
    EXPECT_EQ(k.index, 0);
    EXPECT_EQ(k.interpolation, HOST_GRADIENT_INTERP_SMOOTHKNOT);
  }
  EXPECT_EQ(k0.position, 0);
  EXPECT_EQ(k1.position, 1);

  EXPECT_EQ(shaderClass().renderInfo(node->instance), 32);
  // Arbitrary message types with null data all get 1, so the shader must not depend on the data
  // pointer here.
  for (int32_t type : {0, 1, 17, -5}) {
    EXPECT_EQ(shaderClass().message(node->instance, node, type, nullptr), 1);
  }
}

namespace {
std::vector<HostNode*> g_children;  // overlay shaders the module created
bool g_failChildren = false;
bool g_failGradients = false;

// Stands in for the table's shader creation. Only the gradient falloff type can be made to fail or
// is recorded; other types go straight to the default. The list does not own the nodes, so a
// pointer in it may outlive its shader.
HostNode* RecordingShaderCreate(int32_t type) {
  if (type == HOST_SHADER_GRADIENT_FALLOFF && g_failChildren) return nullptr;
  HostNode* n = host::defaultTable().shaderCreate(type);
  if (type == HOST_SHADER_GRADIENT_FALLOFF) g_children.push_back(n);
  return n;
}
}  // namespace

class ChildTest : public ModuleTest {
 protected:
  // Resets the globals, which would otherwise carry over from the previous test, and installs the
  // two replacements. The failure flags are read at each call, so a test can change them after
  // this has run.
  void adjustTable(HostTable& t) override {
    g_children.clear();
    g_failChildren = false;
    g_failGradients = false;
    t.shaderCreate = RecordingShaderCreate;
    t.gradientCreate = []() -> HostGradient* {
      return g_failGradients ? nullptr : host::defaultTable().gradientCreate();
    };
  }
};

TEST_F(ChildTest, ChildGradientRunsFromThePaleKnotToBlackAtTheMiddle) {
  ASSERT_NE(createNimbara(), nullptr);
  ASSERT_EQ(g_children.size(), 1u);
  const HostGradient* g = GradientOf(*g_children[0], host::kGradientFalloffGradient);
  ASSERT_NE(g, nullptr);
  // The child starts in the same colour as the second knot of the node's own gradient and reaches
  // black at 0.5.
  ExpectColor(g->knot(0).color, {0.478, 1, 0.956}, 0);
  EXPECT_EQ(g->knot(0).position, 0);
  ExpectColor(g->knot(1).color, {0, 0, 0}, 0);
  EXPECT_EQ(g->knot(1).position, 0.5);
}

TEST_F(ChildTest, InitializeAgainResetsParametersKeepsLinkAndChild) {
  HostNode* node = createNimbara();
  HostNode* linked = adopt(host::createShader(HOST_SHADER_COLOR));
  // Every value written here differs from its default, and the gradient gets one knot instead of
  // two, so a parameter that initialize skipped would show.
  node->container.setFloat(NIMBARA_BAND_OCTAVES, 3);
  node->container.setInt32(NIMBARA_FLOW_MODE, 2);
  node->container.setVector(NIMBARA_OVERLAY_COLOR, {0.1, 0.2, 0.3});
  node->container.setData(NIMBARA_GRADIENT, GradientValue({Knot({1, 0, 0}, 0)}));
  node->container.setLink(NIMBARA_FLOW_SHADER, linked);

  EXPECT_EQ(shaderClass().initialize(node->instance, node), 1);
  EXPECT_EQ(node->container.getFloat(NIMBARA_BAND_OCTAVES, 0), 8);
  EXPECT_EQ(node->container.getInt32(NIMBARA_FLOW_MODE, -1), 0);
  ExpectColor(node->container.getVector(NIMBARA_OVERLAY_COLOR, {}), {1, 1, 1}, 0);
  EXPECT_EQ(GradientOf(*node, NIMBARA_GRADIENT)->knotCount(), 2);
  // The linked shader is the user's choice and not a default, so it survives a second initialize.
  EXPECT_EQ(node->container.getLink(NIMBARA_FLOW_SHADER), linked);
  // Still one child: initialize keeps the existing one. After free() below, the next initialize
  // makes another, which brings the count to 2.
  EXPECT_EQ(g_children.size(), 1u);

  shaderClass().free(node->instance, node);
  EXPECT_EQ(shaderClass().initialize(node->instance, node), 1);
  EXPECT_EQ(g_children.size(), 2u);
}

TEST_F(ChildTest, NodeWithoutGradientOrChildStillInitializes) {
  // Both flags must be set before the node is created, since creation is when the module asks for
  // its gradient and child.
  g_failGradients = true;
  g_failChildren = true;
  HostNode* node = createNimbara();
  ASSERT_NE(node, nullptr);
  EXPECT_FALSE(node->container.contains(NIMBARA_GRADIENT));
  EXPECT_EQ(node->container.getFloat(NIMBARA_BAND_OCTAVES, 0), 8);
  // One attempt only: initialize again does not retry the child.
  EXPECT_EQ(shaderClass().initialize(node->instance, node), 1);
  // Creation would succeed from here on and be recorded, so a list that stays empty proves the
  // module did not ask again.
  g_failChildren = false;
  EXPECT_EQ(shaderClass().initialize(node->instance, node), 1);
  EXPECT_TRUE(g_children.empty());
}

// ---------------------------------------------------------------------------------------
// Enabling rules

struct Enabling {
  int32_t bandMode;
  bool remap;
  int32_t flowMode;
  // An id in neither list is simply not checked by that case.
  std::vector<int32_t> enabled;
  std::vector<int32_t> disabled;
};

// ModuleTest already brings the test base class, so only the parameter interface is added;
// TestWithParam would bring in a second base.
class EnablingTest : public ModuleTest, public ::testing::WithParamInterface<Enabling> {};

TEST_P(EnablingTest, FollowsTheModes) {
  HostNode* node = createNimbara();
  ASSERT_NE(node, nullptr);
  const Enabling& e = GetParam();
  node->container.setInt32(NIMBARA_BAND_MODE, e.bandMode);
  node->container.setBool(NIMBARA_BAND_REMAP, e.remap);
  node->container.setInt32(NIMBARA_FLOW_MODE, e.flowMode);
  const auto enabled = [&](int32_t id) {
    HostDescID d{};
    d.depth = 2;  // only the first level counts
    d.level[0] = HostDescLevel{id, 0, 0};
    // An arbitrary second level, there to show that it does not change the answer.
    d.level[1] = HostDescLevel{7, 0, 0};
    return shaderClass().isParameterEnabled(node->instance, node, &d) != 0;
  };
  for (int32_t id : e.enabled) EXPECT_TRUE(enabled(id)) << id;
  for (int32_t id : e.disabled) EXPECT_FALSE(enabled(id)) << id;
}

// Band mode 1 disables the four band parameters even with remap on, while in mode 0 the offset
// alone depends on remap. Of the six flow parameters, mode 1 enables just the shader link, mode 2
// the scale, iterations and curl offset, and mode 3 none. The last case uses a band mode outside
// the others and lists ids that stay enabled whatever the modes, including numbers that are no
// listed parameter.
INSTANTIATE_TEST_SUITE_P(
    Table, EnablingTest,
    ::testing::Values(
        Enabling{1,
                 true,
                 0,
                 {NIMBARA_BRIGHTNESS, NIMBARA_GRADIENT, NIMBARA_CONTRAST, NIMBARA_GAMMA,
                  NIMBARA_SATURATION},
                 {NIMBARA_BAND_OCTAVES, NIMBARA_BAND_LACUNARITY, NIMBARA_BAND_OFFSET,
                  NIMBARA_BAND_REMAP}},
        Enabling{0,
                 false,
                 0,
                 {NIMBARA_BAND_OCTAVES, NIMBARA_BAND_LACUNARITY, NIMBARA_BAND_REMAP},
                 {NIMBARA_BAND_OFFSET}},
        Enabling{0,
                 true,
                 0,
                 {NIMBARA_BAND_OCTAVES, NIMBARA_BAND_LACUNARITY, NIMBARA_BAND_OFFSET,
                  NIMBARA_BAND_REMAP},
                 {}},
        Enabling{0,
                 false,
                 0,
                 {NIMBARA_FLOW_SCALE, NIMBARA_FLOW_OCTAVES, NIMBARA_FLOW_ITERATIONS,
                  NIMBARA_ANIMATION_SPEED},
                 {NIMBARA_FLOW_SHADER, NIMBARA_CURL_OFFSET}},
        Enabling{0,
                 false,
                 1,
                 {NIMBARA_FLOW_SHADER},
                 {NIMBARA_FLOW_SCALE, NIMBARA_FLOW_OCTAVES, NIMBARA_FLOW_ITERATIONS,
                  NIMBARA_CURL_OFFSET, NIMBARA_ANIMATION_SPEED}},
        Enabling{0,
                 false,
                 2,
                 {NIMBARA_FLOW_SCALE, NIMBARA_FLOW_ITERATIONS, NIMBARA_CURL_OFFSET},
                 {NIMBARA_FLOW_SHADER, NIMBARA_FLOW_OCTAVES, NIMBARA_ANIMATION_SPEED}},
        Enabling{0,
                 false,
                 3,
                 {},
                 {NIMBARA_FLOW_SHADER, NIMBARA_FLOW_SCALE, NIMBARA_FLOW_OCTAVES,
                  NIMBARA_FLOW_ITERATIONS, NIMBARA_CURL_OFFSET, NIMBARA_ANIMATION_SPEED}},
        Enabling{5,
                 true,
                 3,
                 {NIMBARA_GROUP_FLOW, NIMBARA_FLOW_STRENGTH, NIMBARA_FLOW_MODE, NIMBARA_MIRROR,
                  NIMBARA_GROUP_OVERLAY, NIMBARA_OVERLAY_COLOR, NIMBARA_OVERLAY_STRENGTH, 999, 1023,
                  0, -1, 200000},
                 {}}));

// Messages and listings name a shader node by its type, a plug-in's by its registered name.
TEST_F(NodeTest, ShaderNamesInMessages) {
  // Wraps the same one-pixel image shader under any type number, so the name can come only from
  // the type: 4242, which has no name, gives "shader 4242".
  const auto builtin = [&](int32_t type) {
    return adopt(
        host::createBuiltinShaderNode(type, host::makeImageShader(host::Image(1, 1, 3), false)));
  };
  const std::pair<HostNode*, std::string> cases[] = {
      {adopt(host::createShader(HOST_SHADER_COLOR)), "colour shader"},
      {builtin(HOST_SHADER_IMAGE), "image shader"},
      {adopt(host::createShader(HOST_SHADER_GRADIENT_FALLOFF)), "gradient shader"},
      {createNimbara(), "Nimbara shader"},
      {builtin(4242), "shader 4242"},
  };
  for (const auto& [node, name] : cases) {
    ASSERT_NE(node, nullptr) << name;
    EXPECT_EQ(host::shaderName(*node), name);
  }
}

// With the three values erased, the answers must equal those for band mode 0, remap off and flow
// mode 0. The offset is therefore disabled, just as when remap is stored as false.
TEST_F(NodeTest, AbsentModesEnableNoiseBandsAndTurbulence) {
  HostNode* node = createNimbara();
  node->container.erase(NIMBARA_BAND_MODE);
  node->container.erase(NIMBARA_FLOW_MODE);
  node->container.erase(NIMBARA_BAND_REMAP);
  const auto enabled = [&](int32_t id) {
    HostDescID d{};
    d.depth = 1;
    d.level[0].id = id;
    return shaderClass().isParameterEnabled(node->instance, node, &d) != 0;
  };
  EXPECT_TRUE(enabled(NIMBARA_BAND_OCTAVES));
  EXPECT_FALSE(enabled(NIMBARA_BAND_OFFSET));
  EXPECT_TRUE(enabled(NIMBARA_FLOW_OCTAVES));
  EXPECT_FALSE(enabled(NIMBARA_FLOW_SHADER));
}
