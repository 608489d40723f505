/* The binary interface between the host and a plug-in module.
 *
 * The module reaches the host only through one table of functions, `HostTable`, which the
 * host hands to the module's entry `c4d_main` at action 1:
 *
 *   c4d_main(1, HostModule* module, nullptr, const HostTable* table)
 *
 * p1 is the host's handle for this module, passed back to the resource and registration
 * services; p3 is the table. The table stays owned by the host and must outlive the module.
 *
 * Versioning: the table starts with `structSize` (sizeof(HostTable) as the host was built)
 * and `apiVersion`, the plug-in interface version the host offers (HOST_API_VERSION for this
 * header). A module refuses a table whose version is older than it needs (2025100 for the
 * Linux and Windows builds, 2025200 for macOS) or whose size is smaller than the table it
 * was built against. New entries are only ever appended.
 *
 * Everything here is plain C: handles are opaque pointers, records are standard-layout
 * structs of fixed-width members, and no function throws.
 */
#ifndef NIMBARA_HOST_ABI_H
#define NIMBARA_HOST_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HOST_API_VERSION 2025200
#define HOST_API_MIN_VERSION_DEFAULT 2025100
#define HOST_API_MIN_VERSION_MACOS 2025200

/* Entry actions of c4d_main. */
#define HOST_ACTION_INIT 1
#define HOST_ACTION_START 2
#define HOST_ACTION_END 3
#define HOST_ACTION_API_VERSION 4
#define HOST_ACTION_MESSAGE 6

/* Module messages (action 6, p1). */
#define HOST_MSG_NONE 0
#define HOST_MSG_LOAD_RESOURCES 1

/* Parameter and data type identifiers. */
#define HOST_DTYPE_GRADIENT 1000481
#define HOST_SHADER_GRADIENT_FALLOFF 1011103 /* built-in shader with gradient parameter 1003 */
#define HOST_SHADER_COLOR 1011100            /* built-in constant colour shader */
#define HOST_SHADER_IMAGE 1011101            /* built-in image file shader */

/* Application output. */
#define HOST_AUDIENCE_DEBUGGER 2
#define HOST_AUDIENCE_DEVELOPERS 4
#define HOST_AUDIENCE_USERS 8
#define HOST_AUDIENCE_ALL 14
#define HOST_WRITEMETA_DEFAULT 1

/* Render preparation results. */
#define HOST_INITRENDER_OK 0
#define HOST_INITRENDER_OUTOFMEMORY (-100)
#define HOST_INITRENDER_ASSETMISSING (-101)
#define HOST_INITRENDER_UNKNOWNERROR (-102)
#define HOST_INITRENDER_USERBREAK (-103)

/* Colour-space transformations. */
#define HOST_COLORSPACE_SRGB_TO_LINEAR 2
#define HOST_COLORSPACE_LINEAR_TO_SRGB 1

/* Document settings. */
#define HOST_DOC_COLOR_PROFILE 2101
#define HOST_DOC_LINEAR_WORKFLOW 2102

/* Gradient settings and interpolation types. */
#define HOST_GRADIENT_MODE 1002 /* the gradient's own setting: 0 = RGB interpolation */
#define HOST_GRADIENT_INTERP_CUBICKNOT 0
#define HOST_GRADIENT_INTERP_CUBICBIAS 1
#define HOST_GRADIENT_INTERP_SMOOTHKNOT 2
#define HOST_GRADIENT_INTERP_LINEARKNOT 3
#define HOST_GRADIENT_INTERP_LINEAR 4
#define HOST_GRADIENT_INTERP_NONE 5
#define HOST_GRADIENT_INTERP_EXP_UP 6
#define HOST_GRADIENT_INTERP_EXP_DOWN 7

/* Gradient render data preparation results. */
#define HOST_OK 0
#define HOST_ERR_NULL_GRADIENT 1
#define HOST_ERR_OUT_OF_MEMORY 2

/* Size of the spectral table filled by initFbm and read by fbm. */
#define HOST_FBM_TABLE_SIZE 20

typedef struct HostModule HostModule;
typedef struct HostNode HostNode; /* a shader node */
typedef struct HostContainer HostContainer;
typedef struct HostData HostData; /* a generic value */
typedef struct HostGradient HostGradient;
typedef struct HostGradientRenderData HostGradientRenderData;
typedef struct HostDocument HostDocument;
typedef struct HostColorSpace HostColorSpace;
typedef struct HostResource HostResource;

typedef struct HostVector {
  double x, y, z;
} HostVector;

typedef struct HostKnot {
  HostVector color;
  double brightness;
  double position;
  double bias;
  int32_t index;
  int32_t interpolation;
} HostKnot;

typedef struct HostDescLevel {
  int32_t id;
  int32_t dtype;
  int32_t creator;
} HostDescLevel;

typedef struct HostDescID {
  int32_t depth;
  HostDescLevel level[3];
} HostDescID;

/* The host's render-preparation record. Built by the host from a document for a render,
 * or in its default state (no document) by renderSetupInitDefault. Released with
 * renderSetupRelease. */
typedef struct HostRenderSetup {
  HostDocument* document;
  double timeNumerator;
  double timeDenominator;
  double fps;
  HostColorSpace* colorSpace;
  int32_t colorProfile;
  uint8_t linearWorkflow;
  uint8_t colorSpaceActive;
  uint8_t reserved[2];
  int32_t xres, yres;
} HostRenderSetup;

/* The host's per-sample record. */
typedef struct HostSampleContext {
  HostVector position; /* x = u, y = v, z = w */
  HostVector normal;   /* valid when hasNormal */
  HostVector view;     /* direction from the surface towards the viewer; valid when hasView */
  uint8_t hasNormal;
  uint8_t hasView;
  uint8_t reserved[6];
  int32_t threadIndex;
  int32_t pad;
} HostSampleContext;

/* What a module registers for a shader plug-in: the host calls these for every instance.
 * `cookie` is handed back to `alloc` unchanged. */
typedef struct HostShaderClass {
  uint32_t structSize;
  void* cookie;
  void* (*alloc)(void* cookie);
  void (*destroy)(void* instance);
  uint8_t (*initialize)(void* instance, HostNode* node);
  void (*free)(void* instance, HostNode* node);
  uint8_t (*message)(void* instance, HostNode* node, int32_t type, void* data);
  uint8_t (*isParameterEnabled)(void* instance, HostNode* node, const HostDescID* id);
  int32_t (*prepareRender)(void* instance, HostNode* node, const HostRenderSetup* setup);
  void (*releaseRender)(void* instance, HostNode* node);
  HostVector (*sample)(void* instance, HostNode* node, HostSampleContext* context);
  int32_t (*renderInfo)(void* instance);
} HostShaderClass;

typedef struct HostTable {
  uint32_t structSize;
  int32_t apiVersion;

  /* Application output. */
  void (*outputWrite)(const char* text, int32_t audience, int32_t flags, const char* file,
                      int32_t line);

  /* Resources: load the module's res/ folder; strings by ID (never null, "" when none). */
  HostResource* (*resourceLoad)(HostModule* module);
  void (*resourceFree)(HostResource* resource);
  const char* (*resourceString)(const HostResource* resource, int32_t id);

  /* Registration. */
  uint8_t (*registerDescription)(HostModule* module, const HostResource* resource, int32_t id,
                                 const char* descriptionName);
  uint8_t (*registerShaderPlugin)(HostModule* module, int32_t id, const char* name, int32_t info,
                                  const HostShaderClass* shaderClass, const char* descriptionName,
                                  int32_t level);

  /* Nodes. */
  HostNode* (*shaderCreate)(int32_t type);
  void (*nodeFree)(HostNode* node);
  HostContainer* (*nodeContainer)(HostNode* node);
  uint8_t (*nodeGetParameter)(HostNode* node, const HostDescID* id, HostData* out, int32_t flags);
  /* 0 when nothing was stored; a link value is refused as by containerSetData. */
  uint8_t (*nodeSetParameter)(HostNode* node, const HostDescID* id, const HostData* value,
                              int32_t flags);

  /* Parameter containers. */
  double (*containerGetFloat)(const HostContainer* c, int32_t id, double def);
  int32_t (*containerGetInt32)(const HostContainer* c, int32_t id, int32_t def);
  uint8_t (*containerGetBool)(const HostContainer* c, int32_t id, uint8_t def);
  HostVector (*containerGetVector)(const HostContainer* c, int32_t id, HostVector def);
  const HostData* (*containerGetData)(const HostContainer* c, int32_t id); /* null if absent */
  HostNode* (*containerGetLink)(const HostContainer* c, int32_t id);       /* resolved, or null */
  void (*containerSetFloat)(HostContainer* c, int32_t id, double v);
  void (*containerSetInt32)(HostContainer* c, int32_t id, int32_t v);
  void (*containerSetBool)(HostContainer* c, int32_t id, uint8_t v);
  void (*containerSetVector)(HostContainer* c, int32_t id, HostVector v);
  /* The link writes (a value holding a link, or a link) return 0 and store nothing when
   * the target's links lead back to the container's own node: a shader that links itself,
   * directly or through others, would recurse without end. 1 otherwise. */
  uint8_t (*containerSetData)(HostContainer* c, int32_t id, const HostData* v); /* copies */
  uint8_t (*containerSetLink)(HostContainer* c, int32_t id, HostNode* target);

  /* Generic values. */
  HostData* (*dataCreate)(void);
  void (*dataFree)(HostData* d);
  int32_t (*dataType)(const HostData* d); /* 0 when empty */
  /* The gradient inside the value for changing; null when it holds none of that type. */
  HostGradient* (*dataGetGradient)(HostData* d, int32_t dtype);
  const HostGradient* (*dataGetGradientConst)(const HostData* d, int32_t dtype);
  void (*dataSetGradient)(HostData* d, int32_t dtype, const HostGradient* g); /* copies */

  /* Gradients. */
  HostGradient* (*gradientCreate)(void);
  void (*gradientFree)(HostGradient* g);
  void (*gradientSetInt32)(HostGradient* g, int32_t id, int32_t v);
  int32_t (*gradientGetInt32)(const HostGradient* g, int32_t id, int32_t def);
  int32_t (*gradientInsertKnot)(HostGradient* g, const HostKnot* knot); /* index, or -1 */
  int32_t (*gradientKnotCount)(const HostGradient* g);
  HostKnot (*gradientGetKnot)(const HostGradient* g, int32_t index);
  void (*gradientSetKnot)(HostGradient* g, int32_t index, const HostKnot* knot);
  /* On HOST_OK *out is the render data, or null for an empty one. The render data stays
   * valid until released, and at most as long as the gradient lives unchanged. */
  int32_t (*gradientPrepareRenderData)(const HostGradient* g, const HostRenderSetup* setup,
                                       HostGradientRenderData** out);
  void (*gradientReleaseRenderData)(HostGradientRenderData* rd);
  HostVector (*gradientCalcPixel)(const HostGradientRenderData* rd, double position);
  /* What CalcGradientPixel uses for an empty render data; may be null. */
  const HostGradientRenderData* (*gradientDefaultRenderData)(void);

  /* Documents and render setups. */
  HostDocument* (*activeDocument)(void);
  void (*documentTime)(const HostDocument* doc, double* numerator, double* denominator);
  void (*renderSetupInitDefault)(HostRenderSetup* rs); /* allocates nothing */
  void (*renderSetupRelease)(HostRenderSetup* rs);

  /* Colour management. */
  HostVector (*colorTransform)(HostVector color, int32_t transformation);
  uint8_t (*colorSpaceKeepsColors)(const HostColorSpace* cs);

  /* Shader rendering. */
  int32_t (*shaderPrepareRender)(HostNode* shader, const HostRenderSetup* setup);
  void (*shaderReleaseRender)(HostNode* shader);
  HostVector (*shaderSample)(HostNode* shader, HostSampleContext* context);

  /* Noise. The spectral table layout and value ranges are documented in host/noise.h. */
  void (*initFbm)(double* table, int32_t octaves, double lacunarity, double h);
  double (*fbm)(const double* table, HostVector p, double octaves);
  double (*turbulence)(HostVector p, double octaves, uint8_t absolute);
  double (*turbulenceTime)(HostVector p, double time, double octaves, uint8_t absolute);
  double (*snoise)(HostVector p);
} HostTable;

typedef int32_t (*HostModuleEntry)(int32_t action, void* p1, void* p2, void* p3);

/* The module declaration the build generates into the module. The host finds it under the
 * exported data symbol g_maxon: */
typedef struct HostModuleDeclaration {
  uint32_t structSize;
  const char* moduleId;
  int32_t frameworkCount;
  const char* const* frameworks;
} HostModuleDeclaration;

#ifdef __cplusplus
}
#endif

#endif
