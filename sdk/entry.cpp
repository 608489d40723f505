// The module's entry and its exported data, and the trampolines through which the host
// calls registered shaders.
#include <cstdint>

#include "sdk.h"

#ifndef NIMBARA_MIN_API_VERSION
#define NIMBARA_MIN_API_VERSION HOST_API_MIN_VERSION_DEFAULT
#endif

#if defined(_WIN32)
#define NIMBARA_EXPORT __declspec(dllexport)
#else
#define NIMBARA_EXPORT __attribute__((visibility("default")))
#endif

namespace sdk {
void BindHost(const HostTable* table, HostModule* module);

namespace {

// Outstanding action-1 calls; the binding and the resources live while it is above 0.
int32_t g_initCount = 0;

ShaderData* Instance(void* p) {
  return static_cast<ShaderData*>(p);
}

// The cookie is the allocator that RegisterShaderPlugin stored in the class, so this one function
// serves every registered shader type. The object it returns comes back as inst in the other
// trampolines until DestroyTrampoline deletes it.
void* AllocTrampoline(void* cookie) {
  auto* allocator = reinterpret_cast<DataAllocator*>(cookie);
  return allocator != nullptr ? allocator() : nullptr;
}
void DestroyTrampoline(void* inst) {
  delete Instance(inst);
}
uint8_t InitializeTrampoline(void* inst, HostNode* node) {
  return Instance(inst)->initialize(ShaderNode(node)) ? 1 : 0;
}
void FreeTrampoline(void* inst, HostNode* node) {
  Instance(inst)->free(ShaderNode(node));
}
uint8_t MessageTrampoline(void* inst, HostNode* node, int32_t type, void* data) {
  return Instance(inst)->message(ShaderNode(node), type, data) ? 1 : 0;
}
uint8_t EnabledTrampoline(void* inst, HostNode* node, const HostDescID* id) {
  // With no ID to ask about, the answer is enabled and the shader is not called.
  if (id == nullptr) return 1;
  return Instance(inst)->isParameterEnabled(ShaderNode(node), DescID(*id)) ? 1 : 0;
}
int32_t PrepareTrampoline(void* inst, HostNode* node, const HostRenderSetup* setup) {
  HostRenderSetup none{};
  const RenderSetup rs(setup != nullptr ? *setup : none);
  return static_cast<int32_t>(Instance(inst)->prepareRender(ShaderNode(node), rs));
}
void ReleaseTrampoline(void* inst, HostNode* node) {
  Instance(inst)->releaseRender(ShaderNode(node));
}
HostVector SampleTrampoline(void* inst, HostNode* node, HostSampleContext* context) {
  return Instance(inst)->sample(ShaderNode(node), *context).toHost();
}
int32_t RenderInfoTrampoline(void* inst) {
  return static_cast<int32_t>(Instance(inst)->renderInfo());
}

}  // namespace

bool RegisterShaderPlugin(Int32 id, const std::string& name, Int32 info, DataAllocator* allocator,
                          const std::string& description, Int32 level) {
  // The description goes first, so a failure here returns before the shader is registered. An
  // empty one skips this step and needs no registerDescription in the table.
  if (!description.empty()) {
    if (Host().registerDescription == nullptr ||
        !Host().registerDescription(ThisModule(), g_resource.handle(), id, description.c_str())) {
      return false;
    }
  }
  // Zeroing leaves any field not set below at zero. The struct is a local, so the address given to
  // the host holds only during that call.
  HostShaderClass cls{};
  cls.structSize = sizeof(HostShaderClass);
  cls.cookie = reinterpret_cast<void*>(allocator);
  cls.alloc = AllocTrampoline;
  cls.destroy = DestroyTrampoline;
  cls.initialize = InitializeTrampoline;
  cls.free = FreeTrampoline;
  cls.message = MessageTrampoline;
  cls.isParameterEnabled = EnabledTrampoline;
  cls.prepareRender = PrepareTrampoline;
  cls.releaseRender = ReleaseTrampoline;
  cls.sample = SampleTrampoline;
  cls.renderInfo = RenderInfoTrampoline;
  if (Host().registerShaderPlugin == nullptr) return false;
  return Host().registerShaderPlugin(ThisModule(), id, name.c_str(), info, &cls,
                                     description.c_str(), level) != 0;
}

}  // namespace sdk

extern "C" {

// Set by a host that wants long loops inside the module to yield; unused by this module.
NIMBARA_EXPORT void (*g_CpuYieldDelegate)(void) = nullptr;

NIMBARA_EXPORT int32_t c4d_main(int32_t action, void* p1, void* p2, void* p3) {
  switch (action) {
    case HOST_ACTION_INIT: {
      const auto* table = static_cast<const HostTable*>(p3);
      // A refused init returns before the count changes. A structSize above sizeof(HostTable) is
      // accepted, since the members known here are still covered.
      if (table == nullptr || table->apiVersion < NIMBARA_MIN_API_VERSION ||
          table->structSize < sizeof(HostTable)) {
        return -3;
      }
      // Only the first init binds; later ones raise the count and keep the first table and module.
      if (sdk::g_initCount++ == 0) sdk::BindHost(table, static_cast<HostModule*>(p1));
      return 1;
    }
    case HOST_ACTION_START:
      if (!sdk::IsBound()) return 0;
      return moduleStart() ? 1 : 0;
    case HOST_ACTION_END:
      // After two inits, the first END takes the count from 2 to 1 and does no more; the second
      // reaches 0 and tears down. An END at 0 changes nothing and still returns 1.
      if (sdk::g_initCount > 0 && --sdk::g_initCount == 0) {
        // Free calls resourceFree through the host table, so clearing the binding has to come
        // last.
        moduleEnd();
        sdk::g_resource.Free();
        sdk::BindHost(nullptr, nullptr);
      }
      return 1;
    case HOST_ACTION_API_VERSION:
      return 5;
    case HOST_ACTION_MESSAGE:
      if (!sdk::IsBound()) return -1;
      // p1 holds the message type as a number in the pointer itself, not an address.
      return moduleMessage(static_cast<int32_t>(reinterpret_cast<intptr_t>(p1)), p2) ? 1 : -1;
    default:
      return -1;
  }
}

}  // extern "C"
