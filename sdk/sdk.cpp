/*
 * Carries the module's calls to the host through a table of C functions, converting colours, knots
 * and enums to the host's structs and integers on the way out and back on the way in. BindHost
 * stores the table and the module handle, and the wrappers depend on that binding. Functions that
 * create objects, load resources or write output test their table entry first and give up quietly
 * when it is missing; many others call straight through and rely on a valid handle. The ShaderData
 * methods at the end are the defaults that the trampolines in sdk/entry.cpp reach when a shader
 * overrides nothing.
 */
#include "sdk.h"

namespace sdk {
namespace detail {
const HostTable* g_table = nullptr;
}  // namespace detail

namespace {

HostModule* g_module = nullptr;

}  // namespace

ModuleResource g_resource;

// Null until the first successful init and again after the last END, because BindHost sets it
// together with the table.
HostModule* ThisModule() {
  return g_module;
}

// The entry keeps the binding; only it may change it.
void BindHost(const HostTable* table, HostModule* module) {
  detail::g_table = table;
  g_module = module;
}

void ApplicationOutput(const char* text, TARGETAUDIENCE audience, WRITEMETA flags, const char* file,
                       Int32 line) {
  // Without this host function the text is dropped and the caller is not told.
  if (Host().outputWrite == nullptr) return;
  Host().outputWrite(text, static_cast<Int32>(audience), static_cast<Int32>(flags), file, line);
}

// ---------------------------------------------------------------------------------------
bool ModuleResource::Init() {
  // Releases what an earlier Init loaded, so repeated calls do not leak. If the new load then
  // fails, the old resource is already gone and the handle stays null.
  Free();
  if (Host().resourceLoad == nullptr) return false;
  resource_ = Host().resourceLoad(g_module);
  return resource_ != nullptr;
}

void ModuleResource::Free() {
  if (resource_ != nullptr && Host().resourceFree != nullptr) Host().resourceFree(resource_);
  // Cleared in every case, so a second Free does nothing.
  resource_ = nullptr;
}

std::string ModuleResource::LoadString(Int32 id) const {
  // No resource, no host function and an unknown string all give an empty string, so callers
  // cannot tell them apart. The null test below is needed because std::string must not be built
  // from a null pointer.
  if (resource_ == nullptr || Host().resourceString == nullptr) return std::string();
  const char* s = Host().resourceString(resource_, id);
  return s != nullptr ? std::string(s) : std::string();
}

// ---------------------------------------------------------------------------------------
GradientKnot GradientKnot::fromHost(const HostKnot& k) {
  GradientKnot r;
  r.col = Color(k.color);
  r.brightness = k.brightness;
  r.pos = k.position;
  r.bias = k.bias;
  r.index = k.index;
  r.interpolation = k.interpolation;
  return r;
}

HostKnot GradientKnot::toHost() const {
  // The values are matched by position, so their order has to follow the member order of HostKnot.
  return HostKnot{col.toHost(), brightness, pos, bias, index, interpolation};
}

GradientRenderData& GradientRenderData::operator=(GradientRenderData&& o) noexcept {
  // Without this test, moving an object onto itself would release the very data it should keep.
  if (this != &o) {
    Release();
    // Taking the pointer and nulling the source leaves a single owner to release it.
    data_ = std::exchange(o.data_, nullptr);
  }
  return *this;
}

Gradient Gradient::Create() {
  if (Host().gradientCreate == nullptr) return Gradient();
  return Gradient(Host().gradientCreate());
}

// Takes the caller's object by reference so that its handle can be nulled; a second Free on the
// same object then does nothing.
void Gradient::Free(Gradient& g) {
  if (g.g_ != nullptr && Host().gradientFree != nullptr) Host().gradientFree(g.g_);
  g.g_ = nullptr;
}

// From here to SetKnot the handle is passed on unchecked, so callers must first make sure that
// Create did not return an empty gradient.
void Gradient::SetData(Int32 id, Int32 value) {
  Host().gradientSetInt32(g_, id, value);
}

Int32 Gradient::InsertKnot(const GradientKnot& knot) {
  const HostKnot k = knot.toHost();
  return Host().gradientInsertKnot(g_, &k);
}

Int32 Gradient::GetKnotCount() const {
  return Host().gradientKnotCount(g_);
}

GradientKnot Gradient::GetKnot(Int32 index) const {
  // The knot is a copy: changing its pos, for example, has no effect on the gradient until SetKnot
  // writes it back at the same index.
  return GradientKnot::fromHost(Host().gradientGetKnot(g_, index));
}

void Gradient::SetKnot(Int32 index, const GradientKnot& knot) {
  const HostKnot k = knot.toHost();
  Host().gradientSetKnot(g_, index, &k);
}

// ---------------------------------------------------------------------------------------
const HostGradient* GenericDataView::GetGradient(Int32 dtype) const {
  if (d_ == nullptr) return nullptr;
  return Host().dataGetGradientConst(d_, dtype);
}

// The handle stays null if the host cannot create the data; the gradient and parameter methods
// test for that before they call the host.
GenericData::GenericData() : d_(Host().dataCreate != nullptr ? Host().dataCreate() : nullptr) {}

GenericData::~GenericData() {
  if (d_ != nullptr) Host().dataFree(d_);
}

Gradient GenericData::GetGradientWritable(Int32 dtype) {
  if (d_ == nullptr) return Gradient();
  return Gradient(Host().dataGetGradient(d_, dtype));
}

void GenericData::SetGradient(Int32 dtype, const Gradient& g) {
  if (d_ != nullptr) Host().dataSetGradient(d_, dtype, g.handle());
}

// ---------------------------------------------------------------------------------------
Float ParameterContainer::GetFloat(Int32 id, Float def) const {
  // The default is handed to the host rather than applied here, so the host decides when it is
  // used. The other getters that take a default do the same.
  return Host().containerGetFloat(c_, id, def);
}
Int32 ParameterContainer::GetInt32(Int32 id, Int32 def) const {
  return Host().containerGetInt32(c_, id, def);
}
bool ParameterContainer::GetBool(Int32 id, bool def) const {
  // Booleans cross the interface as integers: 0 or 1 going out, and any nonzero value counts as
  // true coming back.
  return Host().containerGetBool(c_, id, def ? 1 : 0) != 0;
}
Vector ParameterContainer::GetVector(Int32 id, const Vector& def) const {
  return Vector(Host().containerGetVector(c_, id, def.toHost()));
}
GenericDataView ParameterContainer::GetData(Int32 id) const {
  return GenericDataView(Host().containerGetData(c_, id));
}
ShaderNode ParameterContainer::GetLink(Int32 id) const {
  return ShaderNode(Host().containerGetLink(c_, id));
}
void ParameterContainer::SetFloat(Int32 id, Float v) {
  Host().containerSetFloat(c_, id, v);
}
void ParameterContainer::SetInt32(Int32 id, Int32 v) {
  Host().containerSetInt32(c_, id, v);
}
void ParameterContainer::SetBool(Int32 id, bool v) {
  Host().containerSetBool(c_, id, v ? 1 : 0);
}
void ParameterContainer::SetVector(Int32 id, const Vector& v) {
  Host().containerSetVector(c_, id, v.toHost());
}
void ParameterContainer::SetData(Int32 id, const GenericData& v) {
  Host().containerSetData(c_, id, v.handle());
}

// ---------------------------------------------------------------------------------------
ShaderNode ShaderNode::Create(Int32 type) {
  if (Host().shaderCreate == nullptr) return ShaderNode();
  return ShaderNode(Host().shaderCreate(type));
}

void ShaderNode::Free(ShaderNode& node) {
  if (node.n_ != nullptr) Host().nodeFree(node.n_);
  node.n_ = nullptr;
}

ParameterContainer ShaderNode::GetDataInstance() const {
  return ParameterContainer(Host().nodeContainer(n_));
}

bool ShaderNode::GetParameter(const DescID& id, GenericData& out, Int32 flags) const {
  // The host writes its answer into out, which therefore needs a handle. False can mean either
  // that it had none or that the host refused.
  if (!out) return false;
  return Host().nodeGetParameter(n_, &id.toHost(), out.handle(), flags) != 0;
}

bool ShaderNode::SetParameter(const DescID& id, const GenericData& value, Int32 flags) {
  if (!value) return false;
  return Host().nodeSetParameter(n_, &id.toHost(), value.handle(), flags) != 0;
}

Int32 ShaderNode::InitRender(const RenderSetup& setup) {
  return Host().shaderPrepareRender(n_, &setup.toHost());
}

void ShaderNode::FreeRender() {
  Host().shaderReleaseRender(n_);
}

// ---------------------------------------------------------------------------------------
void GetDocumentTime(const HostDocument* doc, Float& numerator, Float& denominator) {
  // Starting from 0/1 keeps the quotient at a defined 0 should the host leave the values alone.
  numerator = 0;
  denominator = 1;
  Host().documentTime(doc, &numerator, &denominator);
}

Color TransformColor(const Color& c, COLORSPACETRANSFORMATION transformation) {
  return Color(Host().colorTransform(c.toHost(), static_cast<Int32>(transformation)));
}

bool ColorSpaceKeepsColors(const HostColorSpace* space) {
  return Host().colorSpaceKeepsColors(space) != 0;
}

// No table size is passed, so the caller must provide room for everything the host writes for this
// number of octaves.
void InitFbm(Float* table, Int32 octaves, Float lacunarity, Float h) {
  Host().initFbm(table, octaves, lacunarity, h);
}

// ---------------------------------------------------------------------------------------
// The host's defaults for every operation a shader does not override.
bool ShaderData::initialize(ShaderNode) {
  // True reaches the host as 1 through InitializeTrampoline, so a shader with nothing to set up
  // need not override this.
  return true;
}
void ShaderData::free(ShaderNode) {}
bool ShaderData::message(ShaderNode, Int32, void*) {
  return true;
}
bool ShaderData::isParameterEnabled(ShaderNode, const DescID&) const {
  return true;
}
INITRENDERRESULT ShaderData::prepareRender(ShaderNode, const RenderSetup&) {
  return INITRENDERRESULT::OK;
}
void ShaderData::releaseRender(ShaderNode) {}
Color ShaderData::sample(ShaderNode, SampleContext&) const {
  return Color();
}
SHADERINFO ShaderData::renderInfo() const {
  return SHADERINFO::NONE;
}

}  // namespace sdk
