// What nimbara-render does, one function for each mode but help (see options.h).
#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

#include "host/objects.h"
#include "host_abi.h"
#include "options.h"
#include "session/document.h"
#include "session/render.h"
#include "session/session.h"

namespace nrender {

// The node that the modes after the settings work on, and what they need around it.
struct Shader {
  const HostTable& table;
  Session& session;
  HostNode* node;
  const HostContainer& defaults;     // the node's values as it was created
  const DocumentSettings& document;  // what the settings gave
  RingShader rings;                  // --rings in the sphere view; no node without
};

// The node of --rings `preset` (a file, a picture or a library name in `library`), made in
// `session`, with the opacity the preset sets.
RingShader loadRings(Session& session, const std::string& preset,
                     const std::vector<std::filesystem::path>& library, bool quiet);

// Mode::ListPresets: the presets in `folders` by name, with their summary lines.
void listLibrary(const std::vector<std::filesystem::path>& folders);
// Mode::ListParameters.
void listParameters(const Shader& shader);
// Mode::WritePreset, and the first step of Mode::Render with --write-preset.
void writePreset(const Options& options, const Shader& shader);
// Mode::Probe and Mode::ProbePixel: one colour on stdout.
void probe(const Options& options, const Shader& shader);
void probePixel(const Options& options, const Shader& shader);
// Mode::Render, timed from `started`; the exit status (kExitInterrupted when interrupted).
int render(const Options& options, const Shader& shader,
           std::chrono::steady_clock::time_point started);

}  // namespace nrender
