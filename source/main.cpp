// The module frame: start, end, messages and the registration of the shader.
#include "c4d_symbols.h"
#include "nimbara.h"

using namespace sdk;

namespace {

// Source locations the two module messages are reported with.
constexpr const char* kSourceFile = "main";
constexpr Int32 kRegisterFailureLine = 35;
constexpr Int32 kResourceFailureLine = 57;

}  // namespace

bool registerNimbaraShader() {
  const std::string name = g_resource.LoadString(IDS_NIMBARA);
  const std::string description = "XNimbara";
  return RegisterShaderPlugin(NIMBARA_PLUGIN_ID, name, 0, NimbaraShader::Alloc, description, 0);
}

bool moduleStart() {
  if (registerNimbaraShader()) return true;
  ApplicationOutput("Failed to register the Nimbara shader.", TARGETAUDIENCE::ALL,
                    WRITEMETA::DEFAULT, kSourceFile, kRegisterFailureLine);
  return false;
}

void moduleEnd() {}

bool moduleMessage(int32_t id, void* data) {
  (void)data;  // no message of this module carries data
  switch (id) {
    case HOST_MSG_NONE:
      return true;
    case HOST_MSG_LOAD_RESOURCES:
      if (g_resource.Init()) return true;
      ApplicationOutput("Nimbara: failed to load resource file.", TARGETAUDIENCE::ALL,
                        WRITEMETA::DEFAULT, kSourceFile, kResourceFailureLine);
      return false;
    default:
      return false;
  }
}
