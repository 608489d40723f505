// The module-side SDK: C++ wrappers over the host table, the shader base class and the
// module frame. Everything a plug-in needs from the host goes through here.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "host_abi.h"

namespace sdk {

using Int32 = int32_t;
using Float = double;

// ---------------------------------------------------------------------------------------
// Vectors and colours: three 64-bit floats. The arithmetic works channel by channel, each
// channel exactly as written out (a.x * k + b.x is a * k + b), so results keep their bits.
struct Vector {
  Float x = 0, y = 0, z = 0;

  constexpr Vector() = default;
  constexpr Vector(Float x_, Float y_, Float z_) : x(x_), y(y_), z(z_) {}
  constexpr explicit Vector(const HostVector& v) : x(v.x), y(v.y), z(v.z) {}
  constexpr HostVector toHost() const { return HostVector{x, y, z}; }

  friend constexpr bool operator==(const Vector&, const Vector&) = default;
  friend constexpr Vector operator+(const Vector& a, const Vector& b) {
    return Vector(a.x + b.x, a.y + b.y, a.z + b.z);
  }
  friend constexpr Vector operator-(const Vector& a, const Vector& b) {
    return Vector(a.x - b.x, a.y - b.y, a.z - b.z);
  }
  friend constexpr Vector operator*(const Vector& a, Float k) {
    return Vector(a.x * k, a.y * k, a.z * k);
  }
  friend constexpr Vector operator*(Float k, const Vector& a) {
    return Vector(k * a.x, k * a.y, k * a.z);
  }
  friend constexpr Vector operator/(const Vector& a, Float k) {
    return Vector(a.x / k, a.y / k, a.z / k);
  }
};
using Color = Vector;

// (x + y) + z, in that order.
constexpr Float Dot(const Vector& a, const Vector& b) {
  return (a.x * b.x + a.y * b.y) + a.z * b.z;
}

// The per-sample record: the host's own, used in place (position x = u, y = v, z = w).
using SampleContext = HostSampleContext;

// ---------------------------------------------------------------------------------------
// Binding to the host. Calls read the table afresh each time: a host may replace entries
// after binding.
namespace detail {
extern const HostTable* g_table;  // set by the entry only
}  // namespace detail
inline const HostTable& Host() {
  return *detail::g_table;
}
inline bool IsBound() {
  return detail::g_table != nullptr;
}
HostModule* ThisModule();

// Values of the host's enumerations that plug-ins use.
enum class TARGETAUDIENCE : Int32 {
  DEBUGGER = HOST_AUDIENCE_DEBUGGER,
  DEVELOPERS = HOST_AUDIENCE_DEVELOPERS,
  USERS = HOST_AUDIENCE_USERS,
  ALL = HOST_AUDIENCE_ALL,
};
enum class WRITEMETA : Int32 { DEFAULT = HOST_WRITEMETA_DEFAULT };
enum class INITRENDERRESULT : Int32 {
  OK = HOST_INITRENDER_OK,
  OUTOFMEMORY = HOST_INITRENDER_OUTOFMEMORY,
  ASSETMISSING = HOST_INITRENDER_ASSETMISSING,
  UNKNOWNERROR = HOST_INITRENDER_UNKNOWNERROR,
  USERBREAK = HOST_INITRENDER_USERBREAK,
};
enum class SHADERINFO : Int32 {
  NONE = 0,
  TRANSFORM = 4,
  BUMP_SUPPORT = 16,
  ALPHA_SUPPORT = 32,
  REFLECTIONS = 64,
  DUDVREQUIRED = 128,
  DYNAMICSUBSHADERS = 256,
  TRANSPARENCIES = 512,
  TIMEDEPENDENT = 1024,
};
enum class COLORSPACETRANSFORMATION : Int32 {
  LINEAR_TO_SRGB = HOST_COLORSPACE_LINEAR_TO_SRGB,
  SRGB_TO_LINEAR = HOST_COLORSPACE_SRGB_TO_LINEAR,
};
namespace GRADIENT_INTERPOLATION_TYPE {
inline constexpr Int32 CUBICKNOT = HOST_GRADIENT_INTERP_CUBICKNOT;
inline constexpr Int32 CUBICBIAS = HOST_GRADIENT_INTERP_CUBICBIAS;
inline constexpr Int32 SMOOTHKNOT = HOST_GRADIENT_INTERP_SMOOTHKNOT;
inline constexpr Int32 LINEARKNOT = HOST_GRADIENT_INTERP_LINEARKNOT;
inline constexpr Int32 LINEAR = HOST_GRADIENT_INTERP_LINEAR;
inline constexpr Int32 NONE = HOST_GRADIENT_INTERP_NONE;
}  // namespace GRADIENT_INTERPOLATION_TYPE

inline constexpr Int32 CUSTOMDATATYPE_GRADIENT = HOST_DTYPE_GRADIENT;

// ---------------------------------------------------------------------------------------
// Application output: one line with its audience, flags and source location.
void ApplicationOutput(const char* text, TARGETAUDIENCE audience, WRITEMETA flags, const char* file,
                       Int32 line);

// ---------------------------------------------------------------------------------------
// The module's resources, loaded from its res/ folder through the host.
class ModuleResource {
 public:
  bool Init();  // loads; false when the host cannot load the folder
  void Free();
  std::string LoadString(Int32 id) const;  // "" when nothing is loaded
  const HostResource* handle() const { return resource_; }

 private:
  HostResource* resource_ = nullptr;
};
extern ModuleResource g_resource;

// ---------------------------------------------------------------------------------------
// Results: a value or an error text.
class Error {
 public:
  constexpr Error() = default;
  constexpr explicit Error(const char* text) : text_(text) {}
  const char* text() const { return text_; }

 private:
  const char* text_ = "";
};

template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)), ok_(true) {}  // NOLINT: implicit like the host's
  Result(Error error) : error_(error), ok_(false) {}        // NOLINT
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  T& value() { return value_; }
  const Error& error() const { return error_; }

 private:
  T value_{};
  Error error_{};
  bool ok_ = false;
};

// ---------------------------------------------------------------------------------------
// Descriptions: parameter identifiers.
struct DescLevel {
  Int32 id = 0;
  Int32 dtype = 0;
  Int32 creator = 0;
};

class DescID {
 public:
  DescID() = default;
  explicit DescID(const DescLevel& first) {
    id_.depth = 1;
    id_.level[0] = HostDescLevel{first.id, first.dtype, first.creator};
  }
  explicit DescID(const HostDescID& id) : id_(id) {}
  Int32 GetDepth() const { return id_.depth; }
  DescLevel operator[](Int32 i) const {
    const HostDescLevel& l = id_.level[i];
    return DescLevel{l.id, l.dtype, l.creator};
  }
  const HostDescID& toHost() const { return id_; }

 private:
  HostDescID id_{};
};

// ---------------------------------------------------------------------------------------
// Gradients.
struct GradientKnot {
  Color col;
  Float brightness = 1;
  Float pos = 0;
  Float bias = 0.5;
  Int32 index = 0;
  Int32 interpolation = GRADIENT_INTERPOLATION_TYPE::SMOOTHKNOT;

  static GradientKnot fromHost(const HostKnot& k);
  HostKnot toHost() const;
};

class RenderSetup;

// The prepared form of a gradient for lookups during a render; owned by the holder and
// released when it goes away. An empty one looks colours up in the host's default.
class GradientRenderData {
 public:
  GradientRenderData() = default;
  explicit GradientRenderData(HostGradientRenderData* data) : data_(data) {}
  GradientRenderData(GradientRenderData&& o) noexcept : data_(std::exchange(o.data_, nullptr)) {}
  GradientRenderData& operator=(GradientRenderData&& o) noexcept;
  GradientRenderData(const GradientRenderData&) = delete;
  GradientRenderData& operator=(const GradientRenderData&) = delete;
  ~GradientRenderData() { Release(); }

  bool IsEmpty() const { return data_ == nullptr; }
  Color CalcGradientPixel(Float position) const {
    const HostGradientRenderData* rd = data_;
    if (rd == nullptr && Host().gradientDefaultRenderData != nullptr) {
      rd = Host().gradientDefaultRenderData();
    }
    if (rd == nullptr || Host().gradientCalcPixel == nullptr) return Color();
    return Color(Host().gradientCalcPixel(rd, position));
  }
  void Release() {
    if (data_ != nullptr && Host().gradientReleaseRenderData != nullptr) {
      Host().gradientReleaseRenderData(data_);
    }
    data_ = nullptr;
  }

 private:
  HostGradientRenderData* data_ = nullptr;
};

// A host gradient, by reference. Create/Free manage one the caller owns.
class Gradient {
 public:
  Gradient() = default;
  explicit Gradient(HostGradient* g) : g_(g) {}

  static Gradient Create();  // empty handle when the host cannot create one
  static void Free(Gradient& g);

  explicit operator bool() const { return g_ != nullptr; }
  HostGradient* handle() const { return g_; }

  void SetData(Int32 id, Int32 value);
  Int32 InsertKnot(const GradientKnot& knot);
  Int32 GetKnotCount() const;
  GradientKnot GetKnot(Int32 index) const;
  void SetKnot(Int32 index, const GradientKnot& knot);

  static Result<GradientRenderData> PrepareRenderData(const HostGradient* gradient,
                                                      const RenderSetup& setup);

 private:
  HostGradient* g_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// Generic values. A view is borrowed from its container; GenericData owns one.
class GenericDataView {
 public:
  explicit GenericDataView(const HostData* d) : d_(d) {}
  const HostGradient* GetGradient(Int32 dtype) const;
  const HostData* handle() const { return d_; }

 private:
  const HostData* d_;
};

class GenericData {
 public:
  GenericData();
  ~GenericData();
  GenericData(const GenericData&) = delete;
  GenericData& operator=(const GenericData&) = delete;

  explicit operator bool() const { return d_ != nullptr; }
  HostData* handle() const { return d_; }
  Gradient GetGradientWritable(Int32 dtype);
  void SetGradient(Int32 dtype, const Gradient& g);

 private:
  HostData* d_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// Shader nodes and their parameter containers.
class ShaderNode;

class ParameterContainer {
 public:
  explicit ParameterContainer(HostContainer* c) : c_(c) {}

  Float GetFloat(Int32 id, Float def = 0) const;
  Int32 GetInt32(Int32 id, Int32 def = 0) const;
  bool GetBool(Int32 id, bool def = false) const;
  Vector GetVector(Int32 id, const Vector& def = Vector()) const;
  // The generic value stored under id, or an empty view.
  GenericDataView GetData(Int32 id) const;
  // The node a link points to, or an empty node.
  ShaderNode GetLink(Int32 id) const;

  void SetFloat(Int32 id, Float v);
  void SetInt32(Int32 id, Int32 v);
  void SetBool(Int32 id, bool v);
  void SetVector(Int32 id, const Vector& v);
  void SetData(Int32 id, const GenericData& v);

 private:
  HostContainer* c_;
};

class ShaderNode {
 public:
  ShaderNode() = default;
  explicit ShaderNode(HostNode* n) : n_(n) {}

  static ShaderNode Create(Int32 type);  // empty when the host cannot create it
  static void Free(ShaderNode& node);    // frees it and leaves the handle empty

  explicit operator bool() const { return n_ != nullptr; }
  HostNode* handle() const { return n_; }
  bool operator==(const ShaderNode& o) const { return n_ == o.n_; }

  ParameterContainer GetDataInstance() const;
  bool GetParameter(const DescID& id, GenericData& out, Int32 flags) const;
  bool SetParameter(const DescID& id, const GenericData& value, Int32 flags);

  Int32 InitRender(const RenderSetup& setup);
  void FreeRender();
  Color Sample(SampleContext& context) const { return Color(Host().shaderSample(n_, &context)); }

 private:
  HostNode* n_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// Render preparation record. Default-constructed: the host's default state (no document);
// otherwise a copy of the record the host prepares a render with.
class RenderSetup {
 public:
  RenderSetup() { Host().renderSetupInitDefault(&rec_); }
  explicit RenderSetup(const HostRenderSetup& rec) : rec_(rec), owned_(false) {}
  ~RenderSetup() {
    if (owned_) Host().renderSetupRelease(&rec_);
  }
  RenderSetup(const RenderSetup&) = delete;
  RenderSetup& operator=(const RenderSetup&) = delete;

  HostDocument* document() const { return rec_.document; }
  void setDocument(HostDocument* doc) { rec_.document = doc; }
  bool linearWorkflow() const { return rec_.linearWorkflow != 0; }
  Int32 colorProfile() const { return rec_.colorProfile; }
  bool colorSpaceActive() const { return rec_.colorSpaceActive != 0; }
  const HostColorSpace* colorSpace() const { return rec_.colorSpace; }
  const HostRenderSetup& toHost() const { return rec_; }

 private:
  HostRenderSetup rec_{};
  bool owned_ = true;
};

inline Result<GradientRenderData> Gradient::PrepareRenderData(const HostGradient* gradient,
                                                              const RenderSetup& setup) {
  if (Host().gradientPrepareRenderData == nullptr) {
    return Error("Gradient::PrepareRenderData() not found.");
  }
  HostGradientRenderData* rd = nullptr;
  if (Host().gradientPrepareRenderData(gradient, &setup.toHost(), &rd) != HOST_OK) {
    return Error("Gradient::PrepareRenderData() failed.");
  }
  return GradientRenderData(rd);
}

// ---------------------------------------------------------------------------------------
// Documents, colour management, noise. The calls a sample makes are inline.
inline HostDocument* GetActiveDocument() {
  return Host().activeDocument();
}
void GetDocumentTime(const HostDocument* doc, Float& numerator, Float& denominator);
Color TransformColor(const Color& c, COLORSPACETRANSFORMATION transformation);
bool ColorSpaceKeepsColors(const HostColorSpace* space);

namespace detail {
// A point for a host entry that takes it by value. On x86-64 GCC builds such an argument in
// a temporary and copies it to the call's slots with a 16-byte load, which cannot be served
// from the two 8-byte stores just made and waits for them to reach the cache; x and y paired
// in one register are stored as they are loaded.
inline HostVector PointArgument(Float x, Float y, Float z) {
#if defined(__x86_64__) && defined(__GNUC__)
  typedef Float Pair __attribute__((vector_size(2 * sizeof(Float))));
  const Pair xy = {x, y};
  HostVector p;
  std::memcpy(&p, &xy, sizeof xy);
  p.z = z;
  return p;
#else
  return HostVector{x, y, z};
#endif
}
}  // namespace detail

inline constexpr Int32 FBM_TABLE_SIZE = HOST_FBM_TABLE_SIZE;
void InitFbm(Float* table, Int32 octaves, Float lacunarity, Float h);
inline Float Fbm(const Float* table, const Vector& p, Float octaves) {
  return Host().fbm(table, detail::PointArgument(p.x, p.y, p.z), octaves);
}
// The same at (x, y, z), for a point that is not a Vector yet.
inline Float Fbm(const Float* table, Float x, Float y, Float z, Float octaves) {
  return Host().fbm(table, detail::PointArgument(x, y, z), octaves);
}
inline Float Turbulence(const Vector& p, Float octaves, bool absolute) {
  return Host().turbulence(detail::PointArgument(p.x, p.y, p.z), octaves, absolute ? 1 : 0);
}
inline Float Turbulence(const Vector& p, Float time, Float octaves, bool absolute) {
  return Host().turbulenceTime(detail::PointArgument(p.x, p.y, p.z), time, octaves,
                               absolute ? 1 : 0);
}
inline Float SNoise(const Vector& p) {
  return Host().snoise(detail::PointArgument(p.x, p.y, p.z));
}

// ---------------------------------------------------------------------------------------
// Shader plug-ins.
class ShaderData {
 public:
  virtual ~ShaderData() = default;
  virtual bool initialize(ShaderNode node);
  virtual void free(ShaderNode node);
  virtual bool message(ShaderNode node, Int32 type, void* data);
  virtual bool isParameterEnabled(ShaderNode node, const DescID& id) const;
  virtual INITRENDERRESULT prepareRender(ShaderNode node, const RenderSetup& setup);
  virtual void releaseRender(ShaderNode node);
  virtual Color sample(ShaderNode node, SampleContext& context) const;
  virtual SHADERINFO renderInfo() const;
};

using DataAllocator = ShaderData*();

// Allocates an instance on cleared memory, or returns null when memory is short.
template <typename T>
T* NewObjClear() {
  void* mem = ::operator new(sizeof(T), std::nothrow);
  if (mem == nullptr) return nullptr;
  std::memset(mem, 0, sizeof(T));
  return ::new (mem) T();
}

bool RegisterShaderPlugin(Int32 id, const std::string& name, Int32 info, DataAllocator* allocator,
                          const std::string& description, Int32 level);

}  // namespace sdk

// The plug-in's own module functions, called by the SDK's entry.
bool moduleStart();
void moduleEnd();
bool moduleMessage(int32_t id, void* data);
