// The C++ definitions behind the opaque handles of host_abi.h, for code inside the host, the
// command-line host and tests. Modules never see these: they go through the function table.
//
// Typical use from C++:
//   HostNode* node = host::createShader(HOST_SHADER_COLOR);      // or a plug-in's ID
//   node->container.setVector(1000, HostVector{1, 0, 0});
//   HostData value;                                             // or container.setData(...)
//   value.setGradient(HOST_DTYPE_GRADIENT, gradient);
//   host::setParameter(*node, 1003, value);
//   ...
//   host::freeNode(node);                                       // or host::NodePtr
// Documents are plain host::Document objects made active with host::setActiveDocument.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "host/host.h"
#include "host/resource.h"
#include "host_abi.h"

// ---------------------------------------------------------------------------------------
// Gradients.

// The prepared, immutable form of a gradient that CalcPixel reads: knots sorted by position
// (clamped into [0, 1]) with brightness applied and bias made safe. Never empty.
struct HostGradientRenderData {
  struct Knot {
    HostVector color;  // colour x brightness
    double position;
    double bias;  // in (0, 1)
    int32_t interpolation;
  };
  std::vector<Knot> knots;

  HostVector calcPixel(double position) const;
  // The same lookup without the shortcuts calcPixel takes for few knots and bias 0.5: a
  // binary search and the bias function always. Bit-identical to calcPixel.
  HostVector calcPixelGeneral(double position) const;

 private:
  template <bool Direct>
  HostVector lookup(double position) const;
};

struct HostGradient {
  // Appends the knot; returns its index, or -1 when the gradient is full. The snapshot takes
  // it in at its place without being rebuilt: at once after knots at or before its position
  // (the usual order), a move of the later ones otherwise.
  int32_t insertKnot(const HostKnot& knot);
  // Replaces every knot with `knots`, in their order, and builds the snapshot once: the same
  // gradient as inserting them one by one into an empty one. False, changing nothing, when
  // they are more than a gradient holds.
  bool setKnots(std::vector<HostKnot> knots);
  int32_t knotCount() const { return static_cast<int32_t>(knots_.size()); }
  // A zeroed knot when out of range.
  HostKnot knot(int32_t index) const;
  // Ignored when out of range.
  void setKnot(int32_t index, const HostKnot& knot);
  const std::vector<HostKnot>& knots() const { return knots_; }

  void setInt32(int32_t id, int32_t value);
  int32_t getInt32(int32_t id, int32_t def) const;

  // The snapshot rebuilt after every change; null when the gradient has no knots. It is
  // valid until the gradient is next changed or destroyed.
  // `linear`: the knot colours converted from sRGB to linear, for documents that render in
  // a linear workflow.
  const HostGradientRenderData* renderData(bool linear = false) const {
    if (prepared_.knots.empty()) return nullptr;
    return linear ? &linearPrepared_ : &prepared_;
  }

 private:
  void rebuild();

  std::vector<HostKnot> knots_;
  std::map<int32_t, int32_t> settings_;
  HostGradientRenderData prepared_;
  HostGradientRenderData linearPrepared_;
};

namespace host {

// The black-to-white linear gradient used for an empty render data.
const HostGradientRenderData& defaultGradientRenderData();

// Schlick's bias function on t in [0, 1]; bias 0.5 is the identity.
double applyBias(double t, double bias);

// ---------------------------------------------------------------------------------------
// Generic values.

// Type identifiers of the values a HostData holds (dataType); gradients report the dtype
// they were stored with (HOST_DTYPE_GRADIENT).
enum DataType : int32_t {
  kDataNone = 0,
  kDataInt32 = 1,
  kDataFloat = 2,
  kDataBool = 3,
  kDataVector = 4,
  kDataString = 5,
  kDataLink = 6,
};

// A link to a node by its ID, resolved through the host's node registry.
struct LinkValue {
  uint64_t nodeId = 0;  // 0: no target
};

struct GradientValue {
  int32_t dtype = HOST_DTYPE_GRADIENT;
  HostGradient gradient;
};

}  // namespace host

struct HostData {
  using Value = std::variant<std::monostate, double, int32_t, bool, HostVector, host::GradientValue,
                             std::string, host::LinkValue>;

  HostData() = default;
  explicit HostData(Value v) : value(std::move(v)) {}

  int32_t type() const;
  bool empty() const { return std::holds_alternative<std::monostate>(value); }

  // The gradient inside when it holds one of `dtype`, else null.
  HostGradient* gradient(int32_t dtype);
  const HostGradient* gradient(int32_t dtype) const;
  void setGradient(int32_t dtype, const HostGradient& g) { value = host::GradientValue{dtype, g}; }

  Value value;
};

// ---------------------------------------------------------------------------------------
// Parameter containers: ID -> value. A read of an absent ID or of a value of another type
// gives the default. Copies are deep (links are copied as node IDs).
struct HostContainer {
  double getFloat(int32_t id, double def) const;
  int32_t getInt32(int32_t id, int32_t def) const;
  bool getBool(int32_t id, bool def) const;
  HostVector getVector(int32_t id, HostVector def) const;
  const HostData* getData(int32_t id) const;  // null if absent
  // The target node, or null when absent, not a link, or the target was freed.
  HostNode* getLink(int32_t id) const;

  void setFloat(int32_t id, double v) { values[id] = HostData(v); }
  void setInt32(int32_t id, int32_t v) { values[id] = HostData(v); }
  void setBool(int32_t id, bool v) { values[id] = HostData(v); }
  void setVector(int32_t id, HostVector v) { values[id] = HostData(v); }
  // False, storing nothing, when `v` is a link that would close a cycle (see setLink).
  bool setData(int32_t id, const HostData& v);
  // False, storing nothing, when following links from `target` (itself included) reaches
  // the node this container belongs to.
  bool setLink(int32_t id, const HostNode* target);

  bool contains(int32_t id) const { return values.count(id) != 0; }
  void erase(int32_t id) { values.erase(id); }

  std::map<int32_t, HostData> values;
};

// ---------------------------------------------------------------------------------------
// Shader nodes. Create with host::createShader / host::createBuiltinShaderNode (or the
// table's shaderCreate), free with host::freeNode.
struct HostNode {
  HostNode(int32_t nodeType, uint64_t nodeId) : type(nodeType), id(nodeId) {}
  HostNode(const HostNode&) = delete;
  HostNode& operator=(const HostNode&) = delete;

  const int32_t type;
  const uint64_t id;  // unique for the process; what links store
  HostContainer container;

  // A plug-in node: the class it was created from and its instance. A plug-in node that
  // outlives its Host is detached (instance freed, class cleared) and renders nothing.
  HostShaderClass shaderClass{};
  void* instance = nullptr;
  host::Host::State* owner = nullptr;  // the host tracking this plug-in node
  const HostModule* module = nullptr;  // the module that registered the plug-in, if any

  // A built-in node.
  std::unique_ptr<host::BuiltinShader> builtin;

  std::atomic<int64_t> prepared{0};
  std::atomic<int64_t> released{0};

  bool isPlugin() const { return instance != nullptr; }
};

namespace host {

// shaderCreate: a registered plug-in type of the current Host, or a built-in type; null for
// an unknown type or when the plug-in's alloc or initialize fails.
HostNode* createShader(int32_t type);
// nodeFree; null-safe.
void freeNode(HostNode* node);

struct NodeDeleter {
  void operator()(HostNode* node) const { freeNode(node); }
};
using NodePtr = std::unique_ptr<HostNode, NodeDeleter>;

// The live node with this ID, or null (used when links are resolved).
HostNode* findNode(uint64_t id);

// nodeGetParameter / nodeSetParameter by parameter ID.
bool getParameter(const HostNode& node, int32_t id, HostData& out);
// False when the container refuses the value (a link that would close a cycle).
bool setParameter(HostNode& node, int32_t id, const HostData& value);

// Frees the instance of a plug-in node and clears its class, leaving an inert node that the
// caller still frees with freeNode (used before the module's code goes away).
void detachPluginNode(HostNode& node);

int32_t prepareRender(HostNode* node, const HostRenderSetup* setup);
void releaseRender(HostNode* node);
// Inline: every sample of a plug-in and of its child shaders comes through here.
inline HostVector sample(HostNode* node, HostSampleContext* context) {
  if (node == nullptr || context == nullptr) return HostVector{0, 0, 0};
  if (node->instance != nullptr) {
    if (node->shaderClass.sample == nullptr) return HostVector{0, 0, 0};
    return node->shaderClass.sample(node->instance, node, context);
  }
  if (node->builtin != nullptr) return node->builtin->sample(*node, *context);
  return HostVector{0, 0, 0};
}

// Built-in shader parameters.
inline constexpr int32_t kGradientFalloffGradient = 1003;  // gradient, HOST_DTYPE_GRADIENT
inline constexpr int32_t kColorShaderColor = 1000;         // vector

// The built-in implementations behind shaderCreate(type); null for other types.
std::unique_ptr<BuiltinShader> makeBuiltinShader(int32_t type);

// ---------------------------------------------------------------------------------------
// Resources and registration. The module's host is module->host; without a module, the
// current Host (tests register plug-ins that way).

// resourceLoad: the resources of <module folder>/res; null on failure, after writing the
// parser's message to the output and keeping it as the Host's lastResourceError.
HostResource* loadResources(HostModule* module);
void freeResources(HostResource* resource);
const char* resourceString(const HostResource* resource, int32_t id);  // never null
// Stores a copy of the resource's description `descriptionName` (case-insensitive) for id.
// Refusals here and in registerShaderPlugin are kept for the load error of a module whose
// start fails.
bool registerDescription(HostModule* module, const HostResource* resource, int32_t id,
                         const char* descriptionName);
// False when the ID is taken (also by a built-in type) or the class is null or too short.
bool registerShaderPlugin(HostModule* module, int32_t id, const char* name, int32_t info,
                          const HostShaderClass* shaderClass, const char* descriptionName,
                          int32_t level);

// ---------------------------------------------------------------------------------------
// Colour.

// The static colour spaces: sRGB (what documents use; colours entered in it are converted
// in a linear workflow) and linear (colours entered in it stay as they are).
namespace detail {
extern HostColorSpace srgbSpace;
extern HostColorSpace linearSpace;
}  // namespace detail
constexpr HostColorSpace* srgbColorSpace() {
  return &detail::srgbSpace;
}
constexpr HostColorSpace* linearColorSpace() {
  return &detail::linearSpace;
}

HostVector colorTransform(HostVector color, int32_t transformation);
double srgbToLinear(double c);
double linearToSrgb(double c);

}  // namespace host

// Colour spaces are immortal here: render setups refer to them without counting.
struct HostColorSpace {
  const char* name;
  bool keepsColors;  // colours entered in this space stay as they are
};

// A document handle is the address of a host::Document (host::toHandle / host::fromHandle);
// HostDocument has no definition of its own and is never dereferenced.

struct HostResource {
  host::ModuleResources resources;
};

// A loaded (or loading) module.
struct HostModule {
  host::Host* host = nullptr;
  host::ModuleInfo info;
  void* library = nullptr;  // openLibrary handle; null for a module bound from memory
  HostModuleEntry entry = nullptr;
};

struct host::Host::State {
  mutable std::mutex mutex;  // guards the registries and the live plug-in nodes

  std::vector<std::unique_ptr<HostModule>> modules;  // in load order
  std::vector<ModuleInfo> moduleInfos;               // of the loaded modules
  std::map<int32_t, std::unique_ptr<ShaderPlugin>> plugins;
  std::map<int32_t, std::unique_ptr<Description>> descriptions;  // copies, by plug-in ID
  std::map<int32_t, HostModule*> descriptionModules;
  std::unordered_set<HostNode*> pluginNodes;  // live nodes created from plug-ins
  std::string lastResourceError;
  std::string lastRegistrationError;  // why the host last refused a registration
};
