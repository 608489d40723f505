// A session drives the Nimbara shader nodes of a loaded module: it creates them, applies
// parameter values, presets, shader links and document settings to them in the order given,
// says which of the settings have no effect, and lists the parameters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/objects.h"
#include "host/resource.h"
#include "session/document.h"
#include "session/params.h"
#include "session/preset.h"

namespace nrender {

// The Nimbara shader's plug-in ID.
inline constexpr int32_t kNimbaraId = 1063165;

// One setting of a node; a later one overrides what an earlier one set.
struct Setting {
  enum class Kind {
    Parameter,   // text: SYMBOL=VALUE
    Preset,      // text: a preset file, a picture holding one, or the name of a library preset
    FlowShader,  // text: the NIMBARA_FLOW_SHADER link, color:R,G,B, image:PATH or preset:FILE
    Document,    // document
    View,        // view: an option of the picture's view, which the program interprets
    // text: a picture whose latitude profile becomes the band gradient, of at most
    // gradientKnots knots
    ImageGradient,
  };
  Kind kind = Kind::Parameter;
  std::string text;
  DocumentSettings document;
  int32_t gradientKnots = 0;
  ViewValue view;
  // A value refused when it was read. Applying the setting raises it as a UsageError, so
  // that of several bad settings the first in order is the one reported.
  std::string refused;
};

// One parameter as the parameter list shows it.
// The view that settings give: the values of View settings and of the [view] tables of
// preset settings, in order; a later value of a key overrides an earlier one.
using ViewSettings = std::vector<ViewValue>;

struct ParameterRow {
  std::string symbol, name, id, type;
  std::string defaultValue, value;  // the default and the node's value, as formatValue shows them
  std::string range, slider;        // formatRange and formatSliderRange
  bool enabled = true;
};

class Session {
 public:
  // Receives each note, one line.
  using Notes = std::function<void(const std::string&)>;

  // `unchecked`: values outside the description's range or choices are stored, each with a
  // note. `library`: the folders where presets are found by name.
  Session(const host::Description& description, const host::ShaderPlugin& plugin, bool unchecked,
          std::vector<std::filesystem::path> library, Notes notes);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const host::Description& description() const { return description_; }

  // A new node with the shader's defaults, owned by the session.
  HostNode* createNimbara();

  // Applies `settings` in order (a bad one is a UsageError) and returns the document
  // settings they give, in the same order. With `view`, the view values they give are added
  // to it in the same order; a preset linked by another gives none.
  DocumentSettings apply(HostNode* node, const std::vector<Setting>& settings,
                         ViewSettings* view = nullptr);
  // Applies a preset already read (its file names it in messages); returns its document
  // settings.
  DocumentSettings applyPreset(HostNode* node, const Preset& preset);

  // What the shader links of `node` were last set to, files made absolute.
  const std::map<int32_t, LinkTarget>& linksOf(const HostNode* node) const;

  // For each parameter that a Parameter or FlowShader setting set and that the shader
  // ignores under the node's current settings, one line saying so and naming the settings
  // that would enable it.
  std::vector<std::string> ineffectiveSettings(HostNode& node) const;

  // The settings of choices and switches that would enable `param`, one at a time if any
  // does, else two at a time: "NIMBARA_FLOW_MODE=turbulence or curl". "" when none does.
  // They are tried on a scratch node holding the node's values; the node is not touched.
  std::string enablingSettings(const HostNode& node, const host::ParamDesc& param) const;

  // What the shader's isParameterEnabled says of `param` for the node's values.
  bool enabled(HostNode& node, const host::ParamDesc& param) const;

  // Every parameter of the description with the node's value and its default in `defaults`.
  std::vector<ParameterRow> parameters(HostNode& node, const HostContainer& defaults) const;

 private:
  void applyAssignment(HostNode* node, const std::string& assignment);
  void applyFlowShader(HostNode* node, const std::string& target);
  // The preset's parameters and gradient; returns its document settings.
  DocumentSettings applyPreset(HostNode* node, const std::filesystem::path& file, int depth);
  DocumentSettings applyLoaded(HostNode* node, const Preset& preset, int depth);
  void applyValue(HostNode* node, const host::ParamDesc& param, const RawValue& raw,
                  const std::filesystem::path& baseDir, const std::string& where, int depth);
  HostNode* makeLinked(const LinkTarget& target, const std::string& where, int depth);
  // The knots of the gradient parameter `symbol`, given under [[key]].
  void setGradient(HostNode* node, const GradientKey& gradient,
                   const std::vector<PresetKnot>& knots, const std::string& where);

  const host::Description& description_;
  const host::ShaderPlugin& plugin_;
  const bool unchecked_;
  const std::vector<std::filesystem::path> library_;
  const Notes notes_;
  std::vector<host::NodePtr> nodes_;          // every node made here, in creation order
  std::vector<std::filesystem::path> chain_;  // the presets being applied, outermost first
  std::vector<std::string> linkedFrom_;       // where each of their links was set, likewise
  std::set<int32_t> explicitlySet_;           // by Parameter and FlowShader settings
  std::map<const HostNode*, std::map<int32_t, LinkTarget>> links_;
};

}  // namespace nrender
