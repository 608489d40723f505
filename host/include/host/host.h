// The stand-in host runtime: loads plug-in modules and provides every service of the host
// function table. The C definitions of the opaque ABI handles (HostNode, HostContainer, ...)
// live in host/objects.h for code inside the host and for tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host_abi.h"

namespace host {

struct Description;

// ---------------------------------------------------------------------------------------
// Application output: every line the host or a module writes, with its metadata.
struct OutputLine {
  std::string text;
  int32_t audience = 0;
  int32_t flags = 0;
  std::string file;
  int32_t line = 0;
};

class OutputLog {
 public:
  void write(OutputLine line);
  std::vector<OutputLine> lines() const;
  void clear();
  // When set, each line is also printed to stderr as "TEXT" (the apps turn this on).
  void setEcho(bool echo);

 private:
  mutable std::mutex mutex_;
  std::vector<OutputLine> lines_;
  bool echo_ = false;
};

OutputLog& output();

// ---------------------------------------------------------------------------------------
// Documents. The host keeps one active document (none at start).
struct Document {
  double timeNumerator = 0;
  double timeDenominator = 1;
  double fps = 30;
  bool linearWorkflow = true;  // document setting 2102
  int32_t colorProfile = 0;    // document setting 2101; 0 = sRGB
  // The colour space colours are entered in; null: the static sRGB space. Must outlive
  // the render setups made from the document (colour spaces are not reference counted).
  HostColorSpace* colorSpace = nullptr;
};

// A document's handle is its address: the caller keeps the Document alive while the handle
// is in use (as the active document or in a render setup). A handle is only ever converted
// back, never dereferenced.
inline HostDocument* toHandle(Document* doc) {
  return reinterpret_cast<HostDocument*>(doc);
}
inline Document* fromHandle(HostDocument* doc) {
  return reinterpret_cast<Document*>(doc);
}
inline const Document* fromHandle(const HostDocument* doc) {
  return reinterpret_cast<const Document*>(doc);
}
void setActiveDocument(Document* doc);  // nullptr: none
Document* activeDocument();
// The record a render of `doc` is prepared with (document, time, fps, linear workflow,
// colour profile, the document's colour space, colorSpaceActive true).
HostRenderSetup renderSetupForDocument(Document& doc);
// The record without a document (renderSetupInitDefault): time 0/1, fps 30, no linear
// workflow, colour profile 0, the static sRGB space, colorSpaceActive true.
HostRenderSetup defaultRenderSetup();
// renderSetupRelease: drops the record's references and zeroes it.
void releaseRenderSetup(HostRenderSetup& rs);

// ---------------------------------------------------------------------------------------
// A host shader implemented inside the host (the built-in types, the image shader).
class BuiltinShader {
 public:
  virtual ~BuiltinShader() = default;
  // Called once when the node is created, after its container exists: write defaults.
  virtual void initialize(HostContainer& container) { (void)container; }
  virtual int32_t prepareRender(HostNode& node, const HostRenderSetup& setup) = 0;
  virtual void releaseRender(HostNode& node) = 0;
  // Called from many threads at once between prepare and release.
  virtual HostVector sample(const HostNode& node, HostSampleContext& context) const = 0;
};

// Creates a node around a built-in implementation (owned by the node), calls its
// initialize and returns it; null when impl is null. Free it with the table's nodeFree.
HostNode* createBuiltinShaderNode(int32_t type, std::unique_ptr<BuiltinShader> impl);

// Render preparations and releases that a shader node received so far.
struct ShaderRenderCounts {
  int64_t prepared = 0;
  int64_t released = 0;
};
ShaderRenderCounts renderCounts(const HostNode* shader);

// ---------------------------------------------------------------------------------------
// Registered shader plug-ins.
struct ShaderPlugin {
  int32_t id = 0;
  std::string name;
  int32_t info = 0;
  HostShaderClass shaderClass{};
  std::string descriptionName;
  int32_t level = 0;
  const Description* description = nullptr;  // registered for the same ID, or null
  HostModule* module = nullptr;
};

// How messages and listings name a shader node: "colour shader", "image shader", "gradient
// shader", a registered plug-in's name and " shader" ("Nimbara shader"), else "shader TYPE".
std::string shaderName(const HostNode& node);

struct ModuleInfo {
  std::filesystem::path folder;
  std::filesystem::path file;
  std::string moduleId;                 // from the module declaration
  std::vector<std::string> frameworks;  // in declaration order
};

// The platform's file name of the module in a plug-in folder.
#if defined(_WIN32)
inline constexpr const char* kModuleFileName = "nimbara.xdl64";
#elif defined(__APPLE__)
inline constexpr const char* kModuleFileName = "NimbaraR2025.xlib";
#else
inline constexpr const char* kModuleFileName = "nimbara.xso64";
#endif

// The table every module is bound with unless a Host is given another one.
const HostTable& defaultTable();

// The host. One exists at a time (constructing a second throws std::logic_error); it owns
// the loaded modules, the registries and the table handed to the modules.
//
// Destroying it, for each module in reverse load order: unregisters its plug-ins, frees the
// instances of the nodes still alive that were created from them (the nodes themselves
// stay valid but inert: they render black and the caller still frees them with nodeFree),
// ends the module (action 3) and closes it. Plug-in nodes must not be in use (rendering)
// while the Host is destroyed.
class Host {
 public:
  Host();
  // Tests bind modules with a table whose entries they replaced.
  explicit Host(const HostTable& table);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The live table that modules are bound with; entries may be replaced before loading,
  // and also afterwards since modules keep the pointer.
  HostTable& table() { return *table_; }

  // Loads a plug-in folder (module + res/): binds the module (action 1), has it load its
  // resources (message 1) and starts it (action 2). On failure returns false with `error`
  // naming the folder and what failed; the module is then ended (unless action 1 failed:
  // it was never initialised) and closed again, and whatever it registered is dropped.
  // A module without a declaration (g_maxon) loads with an empty ModuleInfo::moduleId.
  bool loadPluginFolder(const std::filesystem::path& folder, std::string& error);

  // The same sequence for a module that is already in memory (no library to open or
  // close): `entry` is its c4d_main, `declaration` its g_maxon (may be null), `folder` the
  // plug-in folder its res/ is in.
  bool loadModule(const std::filesystem::path& folder, HostModuleEntry entry,
                  const HostModuleDeclaration* declaration, std::string& error);

  const std::vector<ModuleInfo>& modules() const;

  const ShaderPlugin* findShaderPlugin(int32_t id) const;
  std::vector<const ShaderPlugin*> shaderPlugins() const;
  const Description* description(int32_t id) const;

  // The last resource-parsing error message ("PATH:LINE: WHAT"), "" when none.
  const std::string& lastResourceError() const;

  static Host* current();

  struct State;
  State& state() { return *state_; }

 private:
  bool bindModule(const std::filesystem::path& folder, const std::filesystem::path& file,
                  HostModuleEntry entry, const HostModuleDeclaration* declaration, void* library,
                  std::string& error);
  void unloadModule(HostModule& module, bool end);

  std::unique_ptr<HostTable> table_;
  std::unique_ptr<State> state_;
};

}  // namespace host
