// Plug-in registration, plug-in nodes and module loading, with a stand-in module whose
// entry lives in this executable (Host::loadModule) and with plug-in folders on disk.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/objects.h"
#include "host/platform.h"

namespace fs = std::filesystem;

namespace {

const HostTable& T() {
  return host::defaultTable();
}

// The ids right after this one, + 1 and + 2, serve as ids under which nothing gets registered.
constexpr int32_t kFakeId = 1999001;

// What the stand-in plug-in class and module were asked to do, in order.
struct Journal {
  // The callbacks append their names here, and the tests compare the whole list, so a missing,
  // extra or reordered call fails.
  std::vector<std::string> calls;
  // Set by a test to make the next alloc or initialize fail after it has logged itself.
  bool allocFails = false;
  bool initializeFails = false;
  const HostTable* table = &host::defaultTable();  // what the instances call back through
};

struct Instance {
  // Not owned. The journal has to outlive the instances, since even destroy writes to it.
  Journal* journal;
};

Instance* self(void* p) {
  return static_cast<Instance*>(p);
}

// Builds a class from lambdas without captures, as the entries are plain function pointers. Their
// state travels through the cookie: alloc receives it and stores the journal in the instance,
// where the other callbacks find it.
HostShaderClass fakeClass(Journal& journal) {
  HostShaderClass c{};
  // Registration checks this size and refuses a class that declares less than the full struct.
  c.structSize = sizeof(HostShaderClass);
  c.cookie = &journal;
  c.alloc = [](void* cookie) -> void* {
    auto* j = static_cast<Journal*>(cookie);
    j->calls.push_back("alloc");
    // A null answer stands for a failed allocation; the call is logged either way.
    return j->allocFails ? nullptr : new Instance{j};
  };
  c.destroy = [](void* inst) {
    // Logged before the delete, because the journal is reached through the instance.
    self(inst)->journal->calls.push_back("destroy");
    delete self(inst);
  };
  c.initialize = [](void* inst, HostNode* node) -> uint8_t {
    Journal& j = *self(inst)->journal;
    j.calls.push_back("initialize");
    // Leaves a value in the node's container that sample and the tests read back, which shows that
    // the node passed in is the one later used.
    j.table->containerSetFloat(j.table->nodeContainer(node), 1, 0.5);
    j.table->outputWrite("initialized", HOST_AUDIENCE_DEVELOPERS, 0, "fake", 1);
    // Failure is reported after the container has been written, so the host has a partly set up
    // node to undo.
    return j.initializeFails ? 0 : 1;
  };
  c.free = [](void* inst, HostNode*) { self(inst)->journal->calls.push_back("free"); };
  c.prepareRender = [](void* inst, HostNode*, const HostRenderSetup*) -> int32_t {
    self(inst)->journal->calls.push_back("prepare");
    return HOST_INITRENDER_OK;
  };
  c.releaseRender = [](void* inst, HostNode*) { self(inst)->journal->calls.push_back("release"); };
  c.sample = [](void* inst, HostNode* node, HostSampleContext* cx) -> HostVector {
    const HostTable& t = *self(inst)->journal->table;
    // x comes from the sample context and y from the node's container. The default -1 would reveal
    // a container that lost the value written by initialize.
    return HostVector{cx->position.x, t.containerGetFloat(t.nodeContainer(node), 1, -1), 0};
  };
  return c;
}

using Calls = std::vector<std::string>;

TEST(HostPlugin, RegistrationNeedsAHostAFreeIdAndAFullClass) {
  Journal journal;
  HostShaderClass cls = fakeClass(journal);
  // Registration goes to the current Host, so without one it is refused even for a complete class.
  EXPECT_FALSE(T().registerShaderPlugin(nullptr, kFakeId, "Fake", 0, &cls, "", 0));  // no Host

  host::Host host;
  EXPECT_TRUE(T().registerShaderPlugin(nullptr, kFakeId, "Fake", 7, &cls, "XFake", 3));
  // The first registration of an id stays; the checks below still find the name "Fake".
  EXPECT_FALSE(T().registerShaderPlugin(nullptr, kFakeId, "Again", 0, &cls, "", 0));
  EXPECT_FALSE(T().registerShaderPlugin(nullptr, kFakeId + 1, "Null", 0, nullptr, "", 0));
  for (const int32_t builtin :
       {HOST_SHADER_COLOR, HOST_SHADER_GRADIENT_FALLOFF, HOST_SHADER_IMAGE}) {
    EXPECT_FALSE(T().registerShaderPlugin(nullptr, builtin, "Builtin", 0, &cls, "", 0));
  }
  HostShaderClass shorter = cls;
  // One pointer short, as if the last entry were absent from the struct the plug-in was built
  // with.
  shorter.structSize = sizeof(HostShaderClass) - sizeof(void*);
  EXPECT_FALSE(T().registerShaderPlugin(nullptr, kFakeId + 2, "Short", 0, &shorter, "", 0));

  const host::ShaderPlugin* p = host.findShaderPlugin(kFakeId);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->name, "Fake");
  EXPECT_EQ(p->info, 7);
  EXPECT_EQ(p->descriptionName, "XFake");
  EXPECT_EQ(p->level, 3);
  EXPECT_EQ(p->shaderClass.cookie, &journal);
  EXPECT_EQ(p->shaderClass.sample, cls.sample);
  // One entry proves that none of the refused registrations left anything behind.
  EXPECT_EQ(host.shaderPlugins().size(), 1u);
  EXPECT_EQ(host.findShaderPlugin(kFakeId + 2), nullptr);
  // Registering copies the class but runs none of its callbacks; they start with shaderCreate.
  EXPECT_TRUE(journal.calls.empty());
}

TEST(HostPlugin, OnlyOneHostAtATime) {
  host::Host host;
  EXPECT_EQ(host::Host::current(), &host);
  // The constructor throws while another Host exists, and the failed attempt must leave the
  // current Host in place, as the next line checks.
  EXPECT_THROW(host::Host second, std::logic_error);
  EXPECT_EQ(host::Host::current(), &host);
}

TEST(HostPlugin, NodeLifecycleCallsTheClass) {
  host::Host host;
  Journal journal;
  const HostShaderClass cls = fakeClass(journal);
  // ASSERT, because the rest of the test needs the class to be registered.
  ASSERT_TRUE(T().registerShaderPlugin(nullptr, kFakeId, "Fake", 0, &cls, "", 0));

  HostNode* node = T().shaderCreate(kFakeId);
  ASSERT_NE(node, nullptr);
  // Both callbacks have run by the time shaderCreate returns, so the caller gets a node that is
  // ready to use.
  EXPECT_EQ(journal.calls, (Calls{"alloc", "initialize"}));
  EXPECT_EQ(node->type, kFakeId);
  EXPECT_EQ(T().containerGetFloat(T().nodeContainer(node), 1, 0), 0.5);

  HostRenderSetup rs;
  T().renderSetupInitDefault(&rs);
  EXPECT_EQ(T().shaderPrepareRender(node, &rs), HOST_INITRENDER_OK);
  HostSampleContext cx{};
  cx.position.x = 0.25;
  const HostVector v = T().shaderSample(node, &cx);
  // 0.25 was set in the context above, 0.5 was written into the container by initialize.
  EXPECT_EQ(v.x, 0.25);
  EXPECT_EQ(v.y, 0.5);
  T().shaderReleaseRender(node);
  // The host keeps its own count of prepares and releases per node, separate from what the class
  // logs.
  EXPECT_EQ(host::renderCounts(node).prepared, 1);
  EXPECT_EQ(host::renderCounts(node).released, 1);

  T().nodeFree(node);
  // free comes before destroy: the instance must still exist while it lets go of the node.
  EXPECT_EQ(journal.calls, (Calls{"alloc", "initialize", "prepare", "release", "free", "destroy"}));
}

TEST(HostPlugin, FailedAllocOrInitializeCreatesNothing) {
  host::Host host;
  Journal journal;
  const HostShaderClass cls = fakeClass(journal);
  ASSERT_TRUE(T().registerShaderPlugin(nullptr, kFakeId, "Fake", 0, &cls, "", 0));

  journal.allocFails = true;
  EXPECT_EQ(T().shaderCreate(kFakeId), nullptr);
  // Nothing was allocated, so neither free nor destroy may follow.
  EXPECT_EQ(journal.calls, (Calls{"alloc"}));

  journal.calls.clear();
  journal.allocFails = false;
  journal.initializeFails = true;
  EXPECT_EQ(T().shaderCreate(kFakeId), nullptr);
  // After a failed initialize the instance exists and has to be taken down in full, with free and
  // then destroy, or it would leak.
  EXPECT_EQ(journal.calls, (Calls{"alloc", "initialize", "free", "destroy"}));
}

TEST(HostPlugin, NodesOutlivingTheHostAreDetached) {
  // Declared outside the inner scope, because the Host's destructor still makes the instance write
  // to the journal.
  Journal journal;
  HostNode* node = nullptr;
  {
    host::Host host;
    const HostShaderClass cls = fakeClass(journal);
    ASSERT_TRUE(T().registerShaderPlugin(nullptr, kFakeId, "Fake", 0, &cls, "", 0));
    node = T().shaderCreate(kFakeId);
    ASSERT_NE(node, nullptr);
  }
  // The Host's destructor took down the instance while the node itself stayed allocated.
  EXPECT_EQ(journal.calls, (Calls{"alloc", "initialize", "free", "destroy"}));
  // Inert but still a node: it renders black and is freed without calling the class.
  HostRenderSetup rs;
  T().renderSetupInitDefault(&rs);
  EXPECT_EQ(T().shaderPrepareRender(node, &rs), HOST_INITRENDER_UNKNOWNERROR);
  HostSampleContext cx{};
  const HostVector v = T().shaderSample(node, &cx);
  EXPECT_EQ(v.x + v.y + v.z, 0.0);
  // The container belongs to the node and not to the plug-in instance, so its values survive the
  // detaching.
  EXPECT_EQ(T().containerGetFloat(T().nodeContainer(node), 1, 0), 0.5);
  T().nodeFree(node);
  // Still the four calls from before: freeing a detached node does not reach the class again.
  EXPECT_EQ(journal.calls.size(), 4u);
  EXPECT_EQ(T().shaderCreate(kFakeId), nullptr);  // gone with its Host
}

// ---------------------------------------------------------------------------------------
// Module loading.

class TempDir {
 public:
  // Creates an empty folder of its own for each object. The process id keeps test processes
  // running side by side apart, the counter separates several folders within one process.
  TempDir() {
    static int counter = 0;
    path_ = fs::temp_directory_path() / ("nimbara-host-test-" + std::to_string(host::processId()) +
                                         "-" + std::to_string(++counter));
    // Process ids are reused, so a folder left by an earlier run may have the same name.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    // With an error code remove_all reports a failure instead of throwing, and an exception
    // leaving a destructor would end the program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would remove the folder while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void writeFile(const fs::path& path, const std::string& text) {
  // Missing parent folders are created, so callers can name a nested path directly. An existing
  // file is replaced.
  fs::create_directories(path.parent_path());
  // Binary mode keeps line endings as given on every platform.
  std::ofstream(path, std::ios::binary) << text;
}

// A module whose entry is a function of this executable; answers are set per test.
struct FakeModule {
  Journal journal;
  int32_t initAnswer = 1;
  int32_t startAnswer = 1;
  bool loadResources = true;
  bool registerPlugin = true;
  // Null until INIT is accepted; the later actions go through it and so depend on that order.
  const HostTable* table = nullptr;
  HostModule* module = nullptr;
  HostResource* resource = nullptr;
  bool descriptionRegistered = false;
  // This flag and the one before it start at the opposite of the value the test expects, so a
  // START that never ran cannot pass.
  bool unknownDescriptionRegistered = true;
  std::string moduleString;
};

// The entry is a plain function without a user pointer, so it finds its state here. It must be set
// before loadModule and stay valid until the Host is gone, because END arrives during the Host's
// destruction.
FakeModule* g_module = nullptr;

int32_t fakeMain(int32_t action, void* p1, void*, void* p3) {
  FakeModule& m = *g_module;
  // The journal holds the numeric action: 1 is INIT, 6 MESSAGE, 2 START and 3 END, in the order in
  // which a successful load and unload send them.
  m.journal.calls.push_back("action " + std::to_string(action));
  switch (action) {
    case HOST_ACTION_INIT:
      // The table and module handle are taken just when INIT is accepted. A refusing module gets
      // no further actions, so it needs neither.
      if (m.initAnswer == 1) {
        m.table = static_cast<const HostTable*>(p3);
        m.module = static_cast<HostModule*>(p1);
        m.journal.table = m.table;
      }
      return m.initAnswer;
    case HOST_ACTION_MESSAGE:
      // For a message p1 carries the message number itself rather than a pointer. Other messages
      // are accepted without doing anything.
      if (reinterpret_cast<intptr_t>(p1) != HOST_MSG_LOAD_RESOURCES) return 1;
      if (!m.loadResources) return 1;
      m.resource = m.table->resourceLoad(m.module);
      // A failed resource load makes the message answer -1, and the host then gives up on the
      // module.
      if (m.resource == nullptr) return -1;
      m.moduleString = m.table->resourceString(m.resource, 20000);
      return 1;
    case HOST_ACTION_START: {
      // Uses the resource loaded by the earlier message. The name is lower case on purpose, while
      // the description is called XNimbara.
      m.descriptionRegistered =
          m.table->registerDescription(m.module, m.resource, kFakeId, "xnimbara") != 0;
      // A description name that does not exist; the host has to refuse it.
      m.unknownDescriptionRegistered =
          m.table->registerDescription(m.module, m.resource, kFakeId + 1, "XNope") != 0;
      if (m.registerPlugin) {
        const HostShaderClass cls = fakeClass(m.journal);
        // An answer of 0 from START tells the host that registration failed.
        if (!m.table->registerShaderPlugin(m.module, kFakeId, "Fake", 0, &cls, "xnimbara", 0)) {
          return 0;
        }
      }
      m.table->outputWrite("started", HOST_AUDIENCE_DEVELOPERS, 0, "fake", 2);
      return m.startAnswer;
    }
    case HOST_ACTION_END:
      // The resource is freed through the same table that loaded it. Clearing the pointer lets the
      // test see that END ran.
      if (m.resource != nullptr) m.table->resourceFree(m.resource);
      m.resource = nullptr;
      return 1;
    default:
      return -1;
  }
}

const char* const kFrameworks[] = {"net.example.one.framework", "net.example.two.framework"};
// The 2 is the length of kFrameworks and has to change together with that array.
const HostModuleDeclaration kDeclaration{sizeof(HostModuleDeclaration), "com.example.fake", 2,
                                         kFrameworks};

class ModuleLoading : public ::testing::Test {
 protected:
  void SetUp() override {
    g_module = &fake_;
    // Each test works on its own copy of the resources, so it can break or delete files without
    // touching the source tree.
    fs::copy(fs::path(NIMBARA_SOURCE_DIR) / "res", folder_.path() / "res",
             fs::copy_options::recursive);
    // The output is shared by the whole process, so lines from earlier tests would upset the
    // checks that count them.
    host::output().clear();
  }
  void TearDown() override {
    host::output().clear();
    // By now the Host of the test body has been destroyed, so no END can arrive that would still
    // need the pointer.
    g_module = nullptr;
  }

  FakeModule fake_;
  TempDir folder_;
};

TEST_F(ModuleLoading, BindsLoadsResourcesAndStartsThenEndsAtHostDestruction) {
  // Lives outside the Host's scope, so the node can be freed after its Host is gone.
  HostNode* node = nullptr;
  {
    host::Host host;
    std::string error;
    ASSERT_TRUE(host.loadModule(folder_.path(), fakeMain, &kDeclaration, error)) << error;
    // The table is bound first, then resources are loaded, then plug-ins register. START depends
    // on both earlier steps.
    EXPECT_EQ(fake_.journal.calls, (Calls{"action 1", "action 6", "action 2"}));
    // The module is given the address of the host's table, not a copy, so later changes to the
    // table reach it.
    EXPECT_EQ(fake_.table, &host.table());
    EXPECT_EQ(fake_.moduleString, "Nimbara");
    // An unknown string id and a missing resource both give an empty string instead of a null
    // pointer.
    EXPECT_EQ(T().resourceString(fake_.resource, 424242), std::string());
    EXPECT_EQ(T().resourceString(nullptr, 20000), std::string());

    ASSERT_EQ(host.modules().size(), 1u);
    const host::ModuleInfo& info = host.modules()[0];
    EXPECT_EQ(info.folder, folder_.path());
    EXPECT_EQ(info.moduleId, "com.example.fake");
    EXPECT_EQ(info.frameworks,
              (std::vector<std::string>{"net.example.one.framework", "net.example.two.framework"}));

    EXPECT_TRUE(fake_.descriptionRegistered);  // found without regard to case
    EXPECT_FALSE(fake_.unknownDescriptionRegistered);
    const host::ShaderPlugin* plugin = host.findShaderPlugin(kFakeId);
    ASSERT_NE(plugin, nullptr);
    ASSERT_NE(plugin->description, nullptr);
    // The plug-in and the lookup by id lead to the same description object.
    EXPECT_EQ(plugin->description, host.description(kFakeId));
    EXPECT_EQ(plugin->description->name, "XNimbara");
    EXPECT_EQ(host.description(kFakeId + 1), nullptr);

    node = T().shaderCreate(kFakeId);
    ASSERT_NE(node, nullptr);
  }
  // The node's instance goes before the module ends.
  EXPECT_EQ(fake_.journal.calls, (Calls{"action 1", "action 6", "action 2", "alloc", "initialize",
                                        "free", "destroy", "action 3"}));
  // Cleared by END, which ran when the Host went out of scope.
  EXPECT_EQ(fake_.resource, nullptr);
  T().nodeFree(node);
}

TEST_F(ModuleLoading, FailuresNameTheFolderAndWhatFailed) {
  struct Case {
    const char* name;
    // Applied to the case's own module and folder before loading, to bring about the failure.
    void (*setUp)(FakeModule&, const fs::path& folder);
    std::vector<std::string> messageParts;
    Calls calls;
  };
  // The expected calls show the rule for cleaning up: a module that refuses INIT hears nothing
  // more, while one that accepted it gets END (action 3) even if a later step fails.
  const Case cases[] = {
      {"old interface",
       [](FakeModule& m, const fs::path&) { m.initAnswer = -3; },
       {"action 1 answered -3", "interface version is too old or the table is missing"},
       {"action 1"}},
      {"init refused",
       [](FakeModule& m, const fs::path&) { m.initAnswer = 0; },
       {"action 1 answered 0"},
       {"action 1"}},
      {"no resources",
       [](FakeModule&, const fs::path& folder) { fs::remove_all(folder / "res"); },
       {"message 1 answered -1", (fs::path("res") += ": missing folder").string()},
       {"action 1", "action 6", "action 3"}},
      {"broken description",
       [](FakeModule&, const fs::path& folder) {
         // The faulty line is the third, after the opening line and a blank one, and the expected
         // message names it as ":3:".
         writeFile(folder / "res/description/xnimbara.res",
                   "CONTAINER XNimbara {\n\n  REAL NIMBARA_GAMMA { MIN 1 }\n}");
       },
       {"message 1 answered -1", "xnimbara.res:3: "},
       {"action 1", "action 6", "action 3"}},
      {"registration failed",
       [](FakeModule& m, const fs::path&) { m.startAnswer = 0; },
       {"action 2 answered 0 (registration failed)"},
       {"action 1", "action 6", "action 2", "action 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new module and folder for each case, used in place of the fixture's. Both are declared
    // before the Host and so outlive it.
    FakeModule fake;
    g_module = &fake;
    TempDir folder;
    fs::copy(fs::path(NIMBARA_SOURCE_DIR) / "res", folder.path() / "res",
             fs::copy_options::recursive);
    c.setUp(fake, folder.path());

    host::Host host;
    std::string error;
    EXPECT_FALSE(host.loadModule(folder.path(), fakeMain, &kDeclaration, error));
    EXPECT_NE(error.find(folder.path().string()), std::string::npos) << error;
    for (const std::string& part : c.messageParts) {
      EXPECT_NE(error.find(part), std::string::npos) << error;
    }
    // Compared after the failed load while the Host still exists, so END has to come from
    // loadModule itself and not from the Host's destructor.
    EXPECT_EQ(fake.journal.calls, c.calls);
    // Nothing of the module stays registered.
    EXPECT_TRUE(host.modules().empty());
    EXPECT_EQ(host.findShaderPlugin(kFakeId), nullptr);
    EXPECT_EQ(host.description(kFakeId), nullptr);
    EXPECT_EQ(T().shaderCreate(kFakeId), nullptr);
  }
}

TEST_F(ModuleLoading, ResourceErrorsGoToTheOutputAndStay) {
  writeFile(folder_.path() / "res/description/xnimbara.res",
            "CONTAINER XNimbara {\n\n  REAL NIMBARA_GAMMA { MIN 1 }\n}");
  host::Host host;
  std::string error;
  EXPECT_FALSE(host.loadModule(folder_.path(), fakeMain, &kDeclaration, error));
  // make_preferred switches to the platform's own separators, as the reported path uses them.
  const std::string expected =
      (folder_.path() / "res/description/xnimbara.res").make_preferred().string() + ":3: ";
  // rfind with position 0 can match just at the start, so this checks that the message begins with
  // the file and the line number.
  EXPECT_EQ(host.lastResourceError().rfind(expected, 0), 0u) << host.lastResourceError();
  const std::vector<host::OutputLine> lines = host::output().lines();
  // The error is written once, not again by each layer it passes through.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, host.lastResourceError());
  EXPECT_EQ(lines[0].audience, HOST_AUDIENCE_DEVELOPERS);
  EXPECT_EQ(lines[0].file, "host");
}

// The replacement outputWrite functions are plain function pointers without captures, so they
// reach the test's list through this pointer.
std::vector<std::string>* g_captured = nullptr;

TEST_F(ModuleLoading, ModulesUseTheHostsLiveTable) {
  // A modified copy of the default table; the Host is built from it, and the shared default stays
  // untouched.
  HostTable table = host::defaultTable();
  table.outputWrite = [](const char* text, int32_t, int32_t, const char*, int32_t) {
    g_captured->push_back(std::string("first: ") + text);
  };
  std::vector<std::string> captured;
  g_captured = &captured;
  host::Host host(table);
  std::string error;
  ASSERT_TRUE(host.loadModule(folder_.path(), fakeMain, &kDeclaration, error)) << error;
  // Written by START through the table received at INIT, so the replaced entry was in force during
  // loading.
  EXPECT_EQ(captured, (std::vector<std::string>{"first: started"}));

  // Replaced after loading: the module sees the change.
  host.table().outputWrite = [](const char* text, int32_t, int32_t, const char*, int32_t) {
    g_captured->push_back(std::string("second: ") + text);
  };
  host::NodePtr node(T().shaderCreate(kFakeId));
  ASSERT_NE(node, nullptr);
  // Creating the node runs initialize, which writes through the same table pointer and now reaches
  // the second function.
  EXPECT_EQ(captured, (std::vector<std::string>{"first: started", "second: initialized"}));
  // Both lines went to the replacements, so nothing arrived in the regular output.
  EXPECT_TRUE(host::output().lines().empty());
  node.reset();
  // The Host is still alive here and sends END afterwards. fakeMain writes no output in that
  // action; if it did, the replacement function would use this null pointer.
  g_captured = nullptr;
}

TEST(PluginFolder, LoadErrorsNameTheFolderAndTheFault) {
  TempDir temp;
  const fs::path missing = temp.path() / "missing";
  const fs::path empty = temp.path() / "empty";
  const fs::path notLibrary = temp.path() / "not-a-library";
  const fs::path file = temp.path() / "file";
  fs::create_directories(empty);
  // The file has the expected module name but is plain text, so the search succeeds and opening it
  // as a library fails.
  writeFile(notLibrary / host::kModuleFileName, "this is not a shared library\n");
  writeFile(file, "x");
  struct Case {
    fs::path folder;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {missing, {"does not exist"}},
      {empty, {std::string("no module file ") + host::kModuleFileName}},
      {notLibrary, {"cannot open the module", (notLibrary / host::kModuleFileName).string()}},
      {file, {"not a folder"}},
  };
  // One Host serves all four cases, so a failed load must leave it fit for the next one.
  host::Host host;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.string());
    std::string error;
    EXPECT_FALSE(host.loadPluginFolder(c.folder, error));
    // The folder has to appear in the message in every case, so that a user with several plug-in
    // folders can tell which one failed.
    EXPECT_NE(error.find(c.folder.string()), std::string::npos) << error;
    for (const std::string& part : c.parts) {
      EXPECT_NE(error.find(part), std::string::npos) << error;
    }
  }
  EXPECT_TRUE(host.modules().empty());
}

}  // namespace
