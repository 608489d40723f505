// The default host function table: C adapters over the host's C++ services. Every entry is
// null-safe and noexcept (nothing may unwind into a module).
#include "host/noise.h"
#include "host/objects.h"

namespace host {

namespace {

// ---- Output

void outputWrite(const char* text, int32_t audience, int32_t flags, const char* file,
                 int32_t line) noexcept {
  // Null text or file becomes an empty string before the record is built, so no null pointer
  // reaches the output service from here.
  output().write(
      OutputLine{text != nullptr ? text : "", audience, flags, file != nullptr ? file : "", line});
}

// ---- Resources and registration

HostResource* resourceLoad(HostModule* module) noexcept {
  // The entries of this group hand their pointers on unchanged, so the null-safety promised at the
  // top rests on the services they call.
  return loadResources(module);
}
void resourceFree(HostResource* resource) noexcept {
  freeResources(resource);
}
const char* resourceStringEntry(const HostResource* resource, int32_t id) noexcept {
  // The Entry suffix matters: an adapter named resourceString would hide the service inside this
  // namespace, and this call would find the adapter itself and recurse. The other adapters with
  // the suffix avoid the same clash.
  return resourceString(resource, id);
}

uint8_t registerDescriptionEntry(HostModule* module, const HostResource* resource, int32_t id,
                                 const char* name) noexcept {
  // The table speaks plain C, so a service's bool crosses it as a uint8_t that is 1 or 0.
  return registerDescription(module, resource, id, name) ? 1 : 0;
}

uint8_t registerShaderPluginEntry(HostModule* module, int32_t id, const char* name, int32_t info,
                                  const HostShaderClass* shaderClass, const char* descriptionName,
                                  int32_t level) noexcept {
  return registerShaderPlugin(module, id, name, info, shaderClass, descriptionName, level) ? 1 : 0;
}

// ---- Nodes

HostNode* shaderCreate(int32_t type) noexcept {
  return createShader(type);
}
void nodeFree(HostNode* node) noexcept {
  freeNode(node);
}
HostContainer* nodeContainer(HostNode* node) noexcept {
  return node != nullptr ? &node->container : nullptr;
}

// The two parameter entries below read only level[0], so a depth of at least 1 is all they need.
// Deeper levels are ignored: an ID of depth 2 addresses the same parameter as its first level
// alone.
bool validId(const HostDescID* id) {
  return id != nullptr && id->depth >= 1;
}

uint8_t nodeGetParameter(HostNode* node, const HostDescID* id, HostData* out,
                         int32_t flags) noexcept {
  (void)flags;
  if (node == nullptr || !validId(id) || out == nullptr) return 0;
  // 0 stands both for a bad argument and for a failed lookup, so a caller cannot tell the two
  // apart.
  return getParameter(*node, id->level[0].id, *out) ? 1 : 0;
}

uint8_t nodeSetParameter(HostNode* node, const HostDescID* id, const HostData* value,
                         int32_t flags) noexcept {
  (void)flags;
  if (node == nullptr || !validId(id) || value == nullptr) return 0;
  return setParameter(*node, id->level[0].id, *value) ? 1 : 0;
}

// ---- Containers

double containerGetFloat(const HostContainer* c, int32_t id, double def) noexcept {
  // A null container yields the caller's default. The other value getters below do the same, while
  // the data and link getters answer null.
  return c != nullptr ? c->getFloat(id, def) : def;
}
int32_t containerGetInt32(const HostContainer* c, int32_t id, int32_t def) noexcept {
  return c != nullptr ? c->getInt32(id, def) : def;
}
uint8_t containerGetBool(const HostContainer* c, int32_t id, uint8_t def) noexcept {
  // The default goes back as the raw byte here but is reduced to 0 or 1 on the next line: a def of
  // 5 gives 5 for a null container. Callers should therefore test for non-zero, not for 1.
  if (c == nullptr) return def;
  return c->getBool(id, def != 0) ? 1 : 0;
}
HostVector containerGetVector(const HostContainer* c, int32_t id, HostVector def) noexcept {
  return c != nullptr ? c->getVector(id, def) : def;
}
const HostData* containerGetData(const HostContainer* c, int32_t id) noexcept {
  return c != nullptr ? c->getData(id) : nullptr;
}
HostNode* containerGetLink(const HostContainer* c, int32_t id) noexcept {
  return c != nullptr ? c->getLink(id) : nullptr;
}
void containerSetFloat(HostContainer* c, int32_t id, double v) noexcept {
  if (c != nullptr) c->setFloat(id, v);
}
void containerSetInt32(HostContainer* c, int32_t id, int32_t v) noexcept {
  if (c != nullptr) c->setInt32(id, v);
}
void containerSetBool(HostContainer* c, int32_t id, uint8_t v) noexcept {
  // Any non-zero byte is stored as true.
  if (c != nullptr) c->setBool(id, v != 0);
}
void containerSetVector(HostContainer* c, int32_t id, HostVector v) noexcept {
  if (c != nullptr) c->setVector(id, v);
}
uint8_t containerSetData(HostContainer* c, int32_t id, const HostData* v) noexcept {
  if (c == nullptr || v == nullptr) return 0;
  return c->setData(id, *v) ? 1 : 0;
}
uint8_t containerSetLink(HostContainer* c, int32_t id, HostNode* target) noexcept {
  // Only the container is checked. A null target is passed on to setLink.
  if (c == nullptr) return 0;
  return c->setLink(id, target) ? 1 : 0;
}

// ---- Generic values

HostData* dataCreate() noexcept {
  // The caller owns the value and returns it through dataFree, so that the host both allocates and
  // deletes it. Plain new does not return null: running out of memory throws, which ends the
  // process at the noexcept boundary.
  return new HostData();
}
void dataFree(HostData* d) noexcept {
  // Deleting null does nothing, so no check is needed.
  delete d;
}
int32_t dataType(const HostData* d) noexcept {
  return d != nullptr ? d->type() : kDataNone;
}
HostGradient* dataGetGradient(HostData* d, int32_t dtype) noexcept {
  return d != nullptr ? d->gradient(dtype) : nullptr;
}
const HostGradient* dataGetGradientConst(const HostData* d, int32_t dtype) noexcept {
  return d != nullptr ? d->gradient(dtype) : nullptr;
}
void dataSetGradient(HostData* d, int32_t dtype, const HostGradient* g) noexcept {
  // A null gradient leaves the value as it was; it does not clear it.
  if (d != nullptr && g != nullptr) d->setGradient(dtype, *g);
}

// ---- Gradients

HostGradient* gradientCreate() noexcept {
  return new HostGradient();
}
void gradientFree(HostGradient* g) noexcept {
  // Meant for gradients from gradientCreate. One reached through dataGetGradient lives inside its
  // value and must not be deleted here.
  delete g;
}
void gradientSetInt32(HostGradient* g, int32_t id, int32_t v) noexcept {
  if (g != nullptr) g->setInt32(id, v);
}
int32_t gradientGetInt32(const HostGradient* g, int32_t id, int32_t def) noexcept {
  return g != nullptr ? g->getInt32(id, def) : def;
}
int32_t gradientInsertKnot(HostGradient* g, const HostKnot* knot) noexcept {
  if (g == nullptr || knot == nullptr) return -1;
  return g->insertKnot(*knot);
}
int32_t gradientKnotCount(const HostGradient* g) noexcept {
  return g != nullptr ? g->knotCount() : 0;
}
HostKnot gradientGetKnot(const HostGradient* g, int32_t index) noexcept {
  // The knot for a null gradient is all zeros: black, at position 0, with interpolation 0, which
  // is the valid type HOST_GRADIENT_INTERP_CUBICKNOT. Nothing in it signals a failure, so check
  // gradientKnotCount first.
  return g != nullptr ? g->knot(index) : HostKnot{};
}
void gradientSetKnot(HostGradient* g, int32_t index, const HostKnot* knot) noexcept {
  if (g != nullptr && knot != nullptr) g->setKnot(index, *knot);
}

// The render data is the gradient's own snapshot, lent out: nothing to count or allocate,
// so render threads may take and release it per sample.
int32_t gradientPrepareRenderData(const HostGradient* g, const HostRenderSetup* setup,
                                  HostGradientRenderData** out) noexcept {
  // This check comes first because the next step writes through out. Clearing *out before the
  // gradient is checked means an error return cannot leave an old pointer behind.
  if (out == nullptr) return HOST_ERR_NULL_GRADIENT;
  *out = nullptr;
  if (g == nullptr) return HOST_ERR_NULL_GRADIENT;
  // Knot colours are entered in sRGB; a document rendering in a linear workflow looks them
  // up converted, as it does every other colour it is given.
  bool linear = false;
  // Without a document, as in a setup from renderSetupInitDefault, linear stays false and the knot
  // colours are looked up unconverted.
  if (setup != nullptr && setup->document != nullptr) {
    const Document& doc = *fromHandle(setup->document);
    // The colour space comes from the document, not from the setup's own field. A document without
    // one counts as sRGB.
    const HostColorSpace* cs = doc.colorSpace != nullptr ? doc.colorSpace : srgbColorSpace();
    // All three conditions must hold. A document with linearWorkflow set but colorProfile 1, for
    // example, still gets the unconverted data.
    linear = doc.linearWorkflow && doc.colorProfile == 0 && !cs->keepsColors;
  }
  *out = const_cast<HostGradientRenderData*>(g->renderData(linear));
  return HOST_OK;
}
// The pointer stops being usable when its gradient changes or is freed, whether or not this has
// been called.
void gradientReleaseRenderData(HostGradientRenderData* rd) noexcept {
  (void)rd;
}
HostVector gradientCalcPixel(const HostGradientRenderData* rd, double position) noexcept {
  // Null gives black. The default render data is not substituted here; a caller that wants it asks
  // gradientDefaultRenderData.
  return rd != nullptr ? rd->calcPixel(position) : HostVector{0, 0, 0};
}
const HostGradientRenderData* gradientDefaultRenderData() noexcept {
  return &defaultGradientRenderData();
}

// ---- Documents and render setups

HostDocument* activeDocumentEntry() noexcept {
  return toHandle(activeDocument());
}
void documentTime(const HostDocument* doc, double* numerator, double* denominator) noexcept {
  // The handle is converted before any null check, so fromHandle has to turn a null handle into a
  // null Document for the tests below to work.
  const Document* d = fromHandle(doc);
  // Either output may be null and is then skipped. Without a document the time is 0/1, so a caller
  // that divides gets 0 and not a division by zero.
  if (numerator != nullptr) *numerator = d != nullptr ? d->timeNumerator : 0.0;
  if (denominator != nullptr) *denominator = d != nullptr ? d->timeDenominator : 1.0;
}
// The record of defaultRenderSetup, as a constant: both entries run for every sample.
constexpr HostRenderSetup kDefaultSetup{nullptr, 0, 1, 30, srgbColorSpace(), 0, 0, 1, {}, 0, 0};

void renderSetupInitDefault(HostRenderSetup* rs) noexcept {
  // The whole record is overwritten, so it may be uninitialised on entry. Afterwards it holds no
  // document, time 0/1, 30 fps, sRGB and a linear workflow switched off.
  if (rs != nullptr) *rs = kDefaultSetup;
}
// The record left behind is all zeros, not the default one: its colour space is null and its time
// denominator is 0. Initialise it again before reusing it.
void renderSetupRelease(HostRenderSetup* rs) noexcept {
  // As releaseRenderSetup: colour spaces are static, so there is no reference to drop.
  if (rs != nullptr) *rs = HostRenderSetup{};
}

// ---- Colour

HostVector colorTransformEntry(HostVector color, int32_t transformation) noexcept {
  return colorTransform(color, transformation);
}
uint8_t colorSpaceKeepsColors(const HostColorSpace* cs) noexcept {
  // Null counts as a space that does not keep colours.
  return cs != nullptr && cs->keepsColors ? 1 : 0;
}

// ---- Shader rendering

int32_t shaderPrepareRender(HostNode* shader, const HostRenderSetup* setup) noexcept {
  return prepareRender(shader, setup);
}
void shaderReleaseRender(HostNode* shader) noexcept {
  releaseRender(shader);
}
HostVector shaderSample(HostNode* shader, HostSampleContext* context) noexcept {
  return sample(shader, context);
}

// Value-initialisation zeroes the table first, so a field added to HostTable without an assignment
// here stays a null pointer that a module could call. A new entry needs both its function and a
// line in this list.
HostTable makeDefaultTable() {
  HostTable t{};
  t.structSize = sizeof(HostTable);
  t.apiVersion = HOST_API_VERSION;
  t.outputWrite = outputWrite;
  t.resourceLoad = resourceLoad;
  t.resourceFree = resourceFree;
  t.resourceString = resourceStringEntry;
  t.registerDescription = registerDescriptionEntry;
  t.registerShaderPlugin = registerShaderPluginEntry;
  t.shaderCreate = shaderCreate;
  t.nodeFree = nodeFree;
  t.nodeContainer = nodeContainer;
  t.nodeGetParameter = nodeGetParameter;
  t.nodeSetParameter = nodeSetParameter;
  t.containerGetFloat = containerGetFloat;
  t.containerGetInt32 = containerGetInt32;
  t.containerGetBool = containerGetBool;
  t.containerGetVector = containerGetVector;
  t.containerGetData = containerGetData;
  t.containerGetLink = containerGetLink;
  t.containerSetFloat = containerSetFloat;
  t.containerSetInt32 = containerSetInt32;
  t.containerSetBool = containerSetBool;
  t.containerSetVector = containerSetVector;
  t.containerSetData = containerSetData;
  t.containerSetLink = containerSetLink;
  t.dataCreate = dataCreate;
  t.dataFree = dataFree;
  t.dataType = dataType;
  t.dataGetGradient = dataGetGradient;
  t.dataGetGradientConst = dataGetGradientConst;
  t.dataSetGradient = dataSetGradient;
  t.gradientCreate = gradientCreate;
  t.gradientFree = gradientFree;
  t.gradientSetInt32 = gradientSetInt32;
  t.gradientGetInt32 = gradientGetInt32;
  t.gradientInsertKnot = gradientInsertKnot;
  t.gradientKnotCount = gradientKnotCount;
  t.gradientGetKnot = gradientGetKnot;
  t.gradientSetKnot = gradientSetKnot;
  t.gradientPrepareRenderData = gradientPrepareRenderData;
  t.gradientReleaseRenderData = gradientReleaseRenderData;
  t.gradientCalcPixel = gradientCalcPixel;
  t.gradientDefaultRenderData = gradientDefaultRenderData;
  t.activeDocument = activeDocumentEntry;
  t.documentTime = documentTime;
  t.renderSetupInitDefault = renderSetupInitDefault;
  t.renderSetupRelease = renderSetupRelease;
  t.colorTransform = colorTransformEntry;
  t.colorSpaceKeepsColors = colorSpaceKeepsColors;
  t.shaderPrepareRender = shaderPrepareRender;
  t.shaderReleaseRender = shaderReleaseRender;
  t.shaderSample = shaderSample;
  // The noise functions already have the signatures of the table's fields, so they are installed
  // directly, without an adapter in between.
  t.initFbm = noise::abi::initFbm;
  t.fbm = noise::abi::fbm;
  t.turbulence = noise::abi::turbulence;
  t.turbulenceTime = noise::abi::turbulenceTime;
  t.snoise = noise::abi::snoise;
  return t;
}

}  // namespace

// The table is built on the first call, which C++ makes thread-safe for a local static, and is
// constant from then on. Its storage lasts as long as the program, which meets the rule that the
// table must outlive the module.
const HostTable& defaultTable() {
  static const HostTable table = makeDefaultTable();
  return table;
}

}  // namespace host
