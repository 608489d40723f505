// Shader nodes: creation, the node registry that links resolve through, parameters and
// render dispatch.
#include <mutex>
#include <unordered_map>

#include "host/objects.h"

namespace host {

namespace {

// Creates shader nodes, resolves them by id, and routes render calls to either a plug-in instance
// or a built-in implementation. createShader picks the source, and both kinds of node get their id
// and registry entry from newNode. A non-null instance marks a live plug-in node, and the render
// functions test it before the built-in. freeNode undoes creation: plug-in teardown first, then
// the registry entry, then the memory. The registry and the host state have separate mutexes, and
// neither is held while plug-in callbacks run.
struct NodeRegistry {
  std::mutex mutex;
  std::unordered_map<uint64_t, HostNode*> nodes;
  std::atomic<uint64_t> nextId{1};
};

NodeRegistry& registry() {
  static NodeRegistry r;
  return r;
}

HostNode* newNode(int32_t type) {
  NodeRegistry& r = registry();
  // Relaxed order is enough because the counter only has to hand out distinct values; the mutex
  // below publishes the node. Counting starts at 1, so the first node gets id 1, not 0.
  const uint64_t id = r.nextId.fetch_add(1, std::memory_order_relaxed);
  auto* node = new HostNode(type, id);
  std::lock_guard lock(r.mutex);
  r.nodes.emplace(id, node);
  return node;
}

void unregisterNode(const HostNode& node) {
  NodeRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  r.nodes.erase(node.id);
}

void freeInstance(HostShaderClass& cls, void*& instance, HostNode& node) {
  // The callbacks work on local copies and the node's fields are cleared first, so a callback that
  // re-enters detachPluginNode finds a null instance and returns at once.
  void* inst = instance;
  const HostShaderClass c = cls;
  instance = nullptr;
  cls = HostShaderClass{};
  if (c.free != nullptr) c.free(inst, &node);
  if (c.destroy != nullptr) c.destroy(inst);
}

HostNode* createPluginNode(Host::State& state, const ShaderPlugin& plugin) {
  const HostShaderClass& cls = plugin.shaderClass;
  if (cls.alloc == nullptr) return nullptr;
  void* instance = cls.alloc(cls.cookie);
  if (instance == nullptr) return nullptr;

  // The node is filled in and tracked before initialize runs, so the callback sees its instance
  // and a failure can go through the ordinary freeNode path.
  HostNode* node = newNode(plugin.id);
  node->shaderClass = cls;
  node->instance = instance;
  node->module = plugin.module;
  node->owner = &state;
  {
    std::lock_guard lock(state.mutex);
    state.pluginNodes.insert(node);
  }
  // A node whose initialisation failed is not handed out: it is freed like any other.
  if (cls.initialize != nullptr && cls.initialize(instance, node) == 0) {
    freeNode(node);
    return nullptr;
  }
  return node;
}

}  // namespace

HostNode* findNode(uint64_t id) {
  NodeRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.nodes.find(id);
  // The lock covers only the lookup; the pointer stays valid only until freeNode deletes the node.
  return it == r.nodes.end() ? nullptr : it->second;
}

HostNode* createBuiltinShaderNode(int32_t type, std::unique_ptr<BuiltinShader> impl) {
  if (impl == nullptr) return nullptr;
  HostNode* node = newNode(type);
  node->builtin = std::move(impl);
  node->builtin->initialize(node->container);
  return node;
}

HostNode* createShader(int32_t type) {
  if (Host* h = Host::current()) {
    Host::State& state = h->state();
    ShaderPlugin plugin;
    bool found = false;
    {
      std::lock_guard lock(state.mutex);
      const auto it = state.plugins.find(type);
      if (it != state.plugins.end()) {
        // Copied so that the entry can be used after the lock is released.
        plugin = *it->second;
        found = true;
      }
    }
    // The lock is not held while the plug-in runs: it may call back into the host.
    if (found) return createPluginNode(state, plugin);
  }
  std::unique_ptr<BuiltinShader> impl = makeBuiltinShader(type);
  return impl != nullptr ? createBuiltinShaderNode(type, std::move(impl)) : nullptr;
}

void detachPluginNode(HostNode& node) {
  // Built-in nodes and plug-in nodes already detached stop here.
  if (node.instance == nullptr) return;
  if (Host::State* state = node.owner) {
    std::lock_guard lock(state->mutex);
    state->pluginNodes.erase(&node);
  }
  node.owner = nullptr;
  node.module = nullptr;
  freeInstance(node.shaderClass, node.instance, node);
}

void freeNode(HostNode* node) {
  if (node == nullptr) return;
  detachPluginNode(*node);
  unregisterNode(*node);
  delete node;
}

bool getParameter(const HostNode& node, int32_t id, HostData& out) {
  const HostData* v = node.container.getData(id);
  // A missing parameter leaves out untouched.
  if (v == nullptr) return false;
  out = *v;
  return true;
}

bool setParameter(HostNode& node, int32_t id, const HostData& value) {
  return node.container.setData(id, value);
}

ShaderRenderCounts renderCounts(const HostNode* shader) {
  if (shader == nullptr) return {};
  // Two separate loads: during rendering the pair may not belong to one moment.
  return {shader->prepared.load(std::memory_order_relaxed),
          shader->released.load(std::memory_order_relaxed)};
}

int32_t prepareRender(HostNode* node, const HostRenderSetup* setup) {
  if (node == nullptr || setup == nullptr) return HOST_INITRENDER_UNKNOWNERROR;
  // Counted before dispatch, so calls that fail or find no callback count too.
  node->prepared.fetch_add(1, std::memory_order_relaxed);
  if (node->instance != nullptr) {
    if (node->shaderClass.prepareRender == nullptr) return HOST_INITRENDER_OK;
    return node->shaderClass.prepareRender(node->instance, node, setup);
  }
  if (node->builtin != nullptr) return node->builtin->prepareRender(*node, *setup);
  return HOST_INITRENDER_UNKNOWNERROR;  // a detached plug-in node
}

void releaseRender(HostNode* node) {
  if (node == nullptr) return;
  node->released.fetch_add(1, std::memory_order_relaxed);
  if (node->instance != nullptr) {
    if (node->shaderClass.releaseRender != nullptr) {
      node->shaderClass.releaseRender(node->instance, node);
    }
  } else if (node->builtin != nullptr) {
    node->builtin->releaseRender(*node);
  }
}

}  // namespace host
