// The Host: module loading and unloading, resources and plug-in registration.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "host/module_file.h"
#include "host/objects.h"
#include "host/platform.h"
#include "host/text.h"

namespace host {

namespace {

// Loads modules, drives them through their entry function and keeps what they register. A folder
// load checks and opens the library, then bindModule calls the entry for init, resource loading
// and start, in that order; during these calls the module calls back into loadResources,
// registerDescription and registerShaderPlugin. The registrations land in the Host's State under
// its mutex, where lookups by id find them. Unloading reverses this: registrations, node
// instances, the end action and at last the library. One Host exists at a time, and calls without
// a module reach it through g_current.
std::atomic<Host*> g_current{nullptr};

// A module is tied to its own host: when that is null the result is null, with no fallback to the
// current Host. Only a null module, as in a registration made outside a module, uses the current
// one.
Host::State* stateOf(HostModule* module) {
  if (module != nullptr) return module->host != nullptr ? &module->host->state() : nullptr;
  Host* h = Host::current();
  return h != nullptr ? &h->state() : nullptr;
}

bool isBuiltinType(int32_t id) {
  return id == HOST_SHADER_GRADIENT_FALLOFF || id == HOST_SHADER_COLOR || id == HOST_SHADER_IMAGE;
}

void readDeclaration(const HostModuleDeclaration* decl, ModuleInfo& info) {
  // A structure smaller than the one known here may lack the fields read below, so it is ignored
  // whole. The declaration is optional, and without it the info keeps its id and frameworks as
  // they were.
  if (decl == nullptr || decl->structSize < sizeof(HostModuleDeclaration)) return;
  if (decl->moduleId != nullptr) info.moduleId = decl->moduleId;
  if (decl->frameworks == nullptr) return;
  for (int32_t i = 0; i < decl->frameworkCount; ++i) {
    if (decl->frameworks[i] != nullptr) info.frameworks.emplace_back(decl->frameworks[i]);
  }
}

// Takes the state mutex itself, so it must be called before the caller locks it.
void noteRegistrationError(Host::State& state, std::string what) {
  std::lock_guard lock(state.mutex);
  state.lastRegistrationError = std::move(what);
}

// Why `name` is not among the loaded descriptions: its .res file (named after it in lower
// case, as the module's own files are) is missing, or no .res file defines it.
std::string missingDescription(const ModuleResources& resources, std::string_view name) {
  const std::string stem = lower(name);
  const std::filesystem::path folder = resources.folder / "description";
  const std::filesystem::path file = folder / (stem + ".res");
  std::error_code ec;
  const std::string shown = quotedText(printable(name));
  // An empty name has no file of its own and goes straight to the folder message. For "Glow" the
  // file looked for is description/glow.res; if it exists, the fault lies in its contents and the
  // folder message is used. A failing exists call sets ec and counts as missing instead of
  // throwing.
  if (!stem.empty() && !std::filesystem::exists(file, ec)) {
    return printable(file.string()) + ": missing file (description " + shown + ")";
  }
  return printable(folder.string()) + ": no .res file defines description " + shown;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Resources and registration (the table's services).

HostResource* loadResources(HostModule* module) {
  Host::State* state = stateOf(module);
  // A null module is refused even when a current Host exists, because the resource folder is taken
  // from the module.
  if (module == nullptr || state == nullptr) return nullptr;
  auto resource = std::make_unique<HostResource>();
  ResourceError error;
  if (!loadModuleResources(module->info.folder / "res", resource->resources, error)) {
    const std::string message = printable(error.message());
    output().write(
        OutputLine{message, HOST_AUDIENCE_DEVELOPERS, HOST_WRITEMETA_DEFAULT, "host", 0});
    std::lock_guard lock(state->mutex);
    // Kept besides the log line so that bindModule can add the cause to its error when the module
    // answers that loading failed.
    state->lastResourceError = message;
    return nullptr;
  }
  // Ownership passes to the caller, who gives the resource back through freeResources.
  return resource.release();
}

void freeResources(HostResource* resource) {
  delete resource;
}

const char* resourceString(const HostResource* resource, int32_t id) {
  if (resource == nullptr) return "";
  return resource->resources.string(id).c_str();
}

// Works before or after the plug-in of the same id is registered: whichever comes second makes the
// connection. Registering an id again replaces its description and its owning module.
bool registerDescription(HostModule* module, const HostResource* resource, int32_t id,
                         const char* descriptionName) {
  Host::State* state = stateOf(module);
  if (state == nullptr) return false;
  if (resource == nullptr || descriptionName == nullptr) {
    noteRegistrationError(*state, "description for plug-in ID " + std::to_string(id) +
                                      " registered without the module's resources");
    return false;
  }
  const Description* found = resource->resources.findDescription(descriptionName);
  if (found == nullptr) {
    noteRegistrationError(*state, missingDescription(resource->resources, descriptionName));
    return false;
  }
  // A copy: the module may free its resource while the registration lives on.
  auto copy = std::make_unique<Description>(*found);
  std::lock_guard lock(state->mutex);
  const Description* stored = copy.get();
  state->descriptions[id] = std::move(copy);
  state->descriptionModules[id] = module;
  const auto plugin = state->plugins.find(id);
  // Storing the copy above may have freed a description this plug-in pointed to, so the pointer is
  // renewed under the same lock.
  if (plugin != state->plugins.end()) plugin->second->description = stored;
  return true;
}

bool registerShaderPlugin(HostModule* module, int32_t id, const char* name, int32_t info,
                          const HostShaderClass* shaderClass, const char* descriptionName,
                          int32_t level) {
  Host::State* state = stateOf(module);
  if (state == nullptr) return false;
  // A class larger than the known one is accepted, but the copy below takes only the part this
  // host knows.
  if (shaderClass == nullptr || shaderClass->structSize < sizeof(HostShaderClass)) {
    noteRegistrationError(
        *state, "shader plug-in " + std::to_string(id) + " registered with an incomplete class");
    return false;
  }
  if (isBuiltinType(id)) {
    noteRegistrationError(*state,
                          "shader plug-in ID " + std::to_string(id) + " is a built-in shader type");
    return false;
  }
  auto plugin = std::make_unique<ShaderPlugin>();
  plugin->id = id;
  plugin->name = name != nullptr ? name : "";
  plugin->info = info;
  std::memcpy(&plugin->shaderClass, shaderClass, sizeof(HostShaderClass));
  plugin->descriptionName = descriptionName != nullptr ? descriptionName : "";
  plugin->level = level;
  plugin->module = module;
  std::lock_guard lock(state->mutex);
  // The first registration of an id wins, so pointers to a registered plug-in are not invalidated
  // by a later registration of that id.
  if (state->plugins.count(id) != 0) {
    // Written directly because the mutex is already held here; noteRegistrationError would lock it
    // again.
    state->lastRegistrationError = "shader plug-in ID " + std::to_string(id) + " is already taken";
    return false;
  }
  const auto description = state->descriptions.find(id);
  if (description != state->descriptions.end()) plugin->description = description->second.get();
  state->plugins.emplace(id, std::move(plugin));
  return true;
}

// ---------------------------------------------------------------------------------------
// Host.

Host::Host() : Host(defaultTable()) {}

Host::Host(const HostTable& table)
    : table_(std::make_unique<HostTable>(table)), state_(std::make_unique<State>()) {
  Host* expected = nullptr;
  // The exchange succeeds only while no Host is registered. On the throw the destructor does not
  // run, so the pointer to the existing Host stays untouched.
  if (!g_current.compare_exchange_strong(expected, this)) {
    throw std::logic_error("host::Host: another Host already exists");
  }
}

Host::~Host() {
  // Modules are ended in reverse order of loading, so a later one goes while the earlier ones are
  // still loaded.
  while (!state_->modules.empty()) {
    unloadModule(*state_->modules.back(), true);
    state_->modules.pop_back();
  }
  state_->moduleInfos.clear();
  // Plug-ins registered without a module (by tests) and their nodes.
  {
    std::lock_guard lock(state_->mutex);
    state_->plugins.clear();
  }
  for (;;) {
    HostNode* node = nullptr;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->pluginNodes.empty()) break;
      node = *state_->pluginNodes.begin();
    }
    // Called without the lock, and the set is read afresh each round. The loop ends because
    // detaching takes the node out of pluginNodes.
    detachPluginNode(*node);
  }
  // Cleared last: module code run by the steps above may still call services that find the Host
  // through g_current.
  g_current.store(nullptr);
}

Host* Host::current() {
  return g_current.load();
}

const std::vector<ModuleInfo>& Host::modules() const {
  return state_->moduleInfos;
}

// The lock covers only the lookup. The plug-in stays owned by the state, and the pointer is valid
// until its module is unloaded or the Host is destroyed.
const ShaderPlugin* Host::findShaderPlugin(int32_t id) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->plugins.find(id);
  return it == state_->plugins.end() ? nullptr : it->second.get();
}

std::string shaderName(const HostNode& node) {
  switch (node.type) {
    case HOST_SHADER_COLOR:
      return "colour shader";
    case HOST_SHADER_IMAGE:
      return "image shader";
    case HOST_SHADER_GRADIENT_FALLOFF:
      return "gradient shader";
    default:
      break;
  }
  const Host* h = Host::current();
  const ShaderPlugin* plugin = h != nullptr ? h->findShaderPlugin(node.type) : nullptr;
  // The name comes from the module, so it is made printable first. An unknown type or an unnamed
  // plug-in falls back to its number, such as "shader 42".
  if (plugin != nullptr && !plugin->name.empty()) return printable(plugin->name) + " shader";
  return "shader " + std::to_string(node.type);
}

std::vector<const ShaderPlugin*> Host::shaderPlugins() const {
  std::lock_guard lock(state_->mutex);
  std::vector<const ShaderPlugin*> out;
  out.reserve(state_->plugins.size());
  for (const auto& [id, plugin] : state_->plugins) out.push_back(plugin.get());
  return out;
}

// The pointer is valid until the id is registered again or the module that registered it is
// unloaded.
const Description* Host::description(int32_t id) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->descriptions.find(id);
  return it == state_->descriptions.end() ? nullptr : it->second.get();
}

const std::string& Host::lastResourceError() const {
  return state_->lastResourceError;
}

bool Host::loadPluginFolder(const std::filesystem::path& folder, std::string& error) {
  const auto fail = [&](const std::string& what) {
    error = "cannot load plug-in folder " + printable(folder.string()) + ": " + what;
    return false;
  };
  // With an error code the file system queries report failure as false instead of throwing, so
  // every such failure ends in one of the messages below.
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) return fail("the folder does not exist");
  if (!std::filesystem::is_directory(folder, ec)) return fail("not a folder");
  const std::filesystem::path file = folder / kModuleFileName;
  if (!std::filesystem::is_regular_file(file, ec)) {
    return fail(std::string("no module file ") + kModuleFileName + " in it");
  }

  // The system loader maps the file as its headers describe it: a page past the end of a
  // cut-off file faults (SIGBUS) when the loader touches it, so the headers are checked first.
  if (const std::string defect = checkModuleFile(file); !defect.empty()) {
    return fail("cannot open the module " + printable(file.string()) + ": " + defect);
  }

  std::string why;
  void* library = openLibrary(file, why);
  if (library == nullptr) return fail("cannot open the module: " + why);
  void* entry = librarySymbol(library, "c4d_main");
  if (entry == nullptr) {
    // Up to here the library is owned by this function; from the bindModule call on, unloadModule
    // closes it, on failure too.
    closeLibrary(library);
    return fail("the module " + printable(file.string()) + " has no entry c4d_main");
  }
  const auto* declaration =
      static_cast<const HostModuleDeclaration*>(librarySymbol(library, "g_maxon"));
  HostModuleEntry main = nullptr;
  static_assert(sizeof(main) == sizeof(entry));
  // Copies the bits of the object pointer into a function pointer, which a static_cast cannot
  // convert; the assertion above makes sure that both have the same size.
  std::memcpy(&main, &entry, sizeof(main));
  return bindModule(folder, file, main, declaration, library, error);
}

bool Host::loadModule(const std::filesystem::path& folder, HostModuleEntry entry,
                      const HostModuleDeclaration* declaration, std::string& error) {
  if (entry == nullptr) {
    error = "cannot load plug-in folder " + printable(folder.string()) + ": no module entry";
    return false;
  }
  // The entry is already in the process, so there is no library to close; the file path is only
  // recorded and not checked.
  return bindModule(folder, folder / kModuleFileName, entry, declaration, nullptr, error);
}

bool Host::bindModule(const std::filesystem::path& folder, const std::filesystem::path& file,
                      HostModuleEntry entry, const HostModuleDeclaration* declaration,
                      void* library, std::string& error) {
  const auto fail = [&](const std::string& what) {
    error = "cannot load plug-in folder " + printable(folder.string()) + ": " + what;
    return false;
  };
  auto owned = std::make_unique<HostModule>();
  // Stays valid after the move below, since the module object itself stays on the heap. Its
  // address is the handle the module passes back and the key by which its registrations are found.
  HostModule& module = *owned;
  module.host = this;
  module.info.folder = folder;
  module.info.file = file;
  readDeclaration(declaration, module.info);
  module.library = library;
  module.entry = entry;
  // Listed before the first entry call, so each failure below has to go through discard to take it
  // out again.
  state_->modules.push_back(std::move(owned));
  // Drops the module again: it is the last one in the list.
  const auto discard = [&](bool end) {
    unloadModule(module, end);
    state_->modules.pop_back();
  };

  const int32_t init = entry(HOST_ACTION_INIT, &module, nullptr, table_.get());
  if (init != 1) {
    discard(false);  // not initialised: nothing to end
    std::string what =
        "the module refused the host table: action 1 answered " + std::to_string(init);
    if (init == -3) what += " (the host's interface version is too old or the table is missing)";
    return fail(what);
  }

  {
    std::lock_guard lock(state_->mutex);
    // Cleared so that a message found after the call stems from this module and not from an
    // earlier load.
    state_->lastResourceError.clear();
  }
  // The message number travels as an integer in the pointer argument; it is not an address to be
  // read.
  const int32_t loaded = entry(
      HOST_ACTION_MESSAGE, reinterpret_cast<void*>(static_cast<intptr_t>(HOST_MSG_LOAD_RESOURCES)),
      nullptr, nullptr);
  if (loaded != 1) {
    std::string what =
        "the module could not load its resources: message 1 answered " + std::to_string(loaded);
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->lastResourceError.empty()) what += ": " + state_->lastResourceError;
    }
    discard(true);
    return fail(what);
  }

  {
    std::lock_guard lock(state_->mutex);
    state_->lastRegistrationError.clear();
  }
  const int32_t started = entry(HOST_ACTION_START, nullptr, nullptr, nullptr);
  if (started != 1) {
    std::string what = "the module failed to start: action 2 answered " + std::to_string(started);
    if (started == 0) what += " (registration failed)";
    {
      // The host's refusal explains the failure only when nothing got registered.
      std::lock_guard lock(state_->mutex);
      // Must be checked before discard, because unloading erases the module's plug-ins. If one did
      // register, the last refusal may not be the reason for the failure and is left out.
      const bool registered =
          std::any_of(state_->plugins.begin(), state_->plugins.end(),
                      [&](const auto& p) { return p.second->module == &module; });
      if (!registered && !state_->lastRegistrationError.empty())
        what += ": " + state_->lastRegistrationError;
    }
    discard(true);
    return fail(what);
  }
  // Reached only by modules that passed all three steps, so modules() does not list a failed one.
  state_->moduleInfos.push_back(module.info);
  return true;
}

// Leaves the entry in state_->modules for the caller to pop. With end false the module's end
// action is skipped, as after a refused init.
void Host::unloadModule(HostModule& module, bool end) {
  // Nothing of the module's code may be reachable once it is closed: its registrations go
  // first, then the instances of the nodes made from them.
  {
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->plugins, [&](const auto& p) { return p.second->module == &module; });
    for (auto it = state_->descriptionModules.begin(); it != state_->descriptionModules.end();) {
      if (it->second == &module) {
        state_->descriptions.erase(it->first);
        it = state_->descriptionModules.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (;;) {
    HostNode* node = nullptr;
    {
      // One at a time: freeing an instance may free other nodes of the module.
      std::lock_guard lock(state_->mutex);
      for (HostNode* n : state_->pluginNodes) {
        if (n->module == &module) {
          node = n;
          break;
        }
      }
    }
    if (node == nullptr) break;
    detachPluginNode(*node);
  }
  // Runs after the detaching, so the module still has its own state while its instances are freed,
  // and before the library that holds this code is closed.
  if (end) module.entry(HOST_ACTION_END, nullptr, nullptr, nullptr);
  if (module.library != nullptr) closeLibrary(module.library);
  module.library = nullptr;
}

}  // namespace host
