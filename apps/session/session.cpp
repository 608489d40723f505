/*
 * Turns an ordered list of settings into state on shader nodes, and explains which settings do
 * nothing. Parameter, flow-shader and preset settings all end in applyValue, which either stores a
 * converted value or has makeLinked build another node to link to. A linked preset goes back
 * through applyLoaded, so the two recurse; chain_ and linkedFrom_ grow and shrink with that
 * recursion to detect cycles and to word errors. Nodes made on the way are held in nodes_ for as
 * long as the session lives. The reporting methods at the end judge a node as it stands, so they
 * belong after the settings have been applied.
 */
#include "session/session.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <optional>
#include <utility>

#include "host/image.h"
#include "host/text.h"
#include "session/errors.h"
#include "session/image_gradient.h"
#include "session/preset_library.h"

namespace nrender {

namespace fs = std::filesystem;

namespace {

// Presets linking presets: deeper than this is taken for a mistake.
constexpr int kMaxPresetDepth = 16;

// A fault in a linked preset, once it names every link that led to it, outermost last.
class LinkedPresetError : public UsageError {
 public:
  using UsageError::UsageError;
};

// A value to try for one parameter, and how it is written: NIMBARA_FLOW_MODE=curl.
struct Trial {
  int32_t id;
  HostData value;
  std::string text;
};

// Every other setting of a switch or a choice than the node's, for the parameters but
// `param`.
std::vector<Trial> trialsFor(const host::Description& description, const HostContainer& values,
                             const host::ParamDesc& param) {
  std::vector<Trial> trials;
  for (const host::ParamDesc& p : description.params) {
    if (p.id == param.id || !isValueParameter(p)) continue;
    // A switch has just one other setting, so it yields one trial; a switch the node holds no
    // value for counts as off and is tried as "=true".
    if (p.type == host::ParamType::Bool) {
      const bool flipped = !values.getBool(p.id, false);
      trials.push_back(Trial{p.id, HostData(flipped), p.symbol + (flipped ? "=true" : "=false")});
    } else if (p.type == host::ParamType::Long && !p.choices.empty()) {
      for (const host::ParamChoice& choice : p.choices) {
        // The node's current choice is left out, since the caller already knows the parameter is
        // disabled under it.
        if (choice.value == values.getInt32(p.id, 0)) continue;
        const std::string name = host::lower(choiceShortName(p, choice));
        trials.push_back(Trial{p.id, HostData(int32_t{choice.value}), p.symbol + "=" + name});
      }
    }
  }
  return trials;
}

}  // namespace

// The description and the plug-in are kept by reference, so both must outlive the session; the
// library and the notes callback are held by the session itself.
Session::Session(const host::Description& description, const host::ShaderPlugin& plugin,
                 bool unchecked, std::vector<fs::path> library, Notes notes)
    : description_(description),
      plugin_(plugin),
      unchecked_(unchecked),
      library_(std::move(library)),
      notes_(std::move(notes)) {}

Session::~Session() {
  // Linked nodes are only borrowed by the nodes linking them; free the linking ones first.
  while (!nodes_.empty()) nodes_.pop_back();
}

// Nodes without links share one static empty map, so a reference can be returned in either case
// without adding an entry to links_. For a node with links, the reference shows links set later
// too.
const std::map<int32_t, LinkTarget>& Session::linksOf(const HostNode* node) const {
  static const std::map<int32_t, LinkTarget> kNone;
  const auto it = links_.find(node);
  return it != links_.end() ? it->second : kNone;
}

// The pointer returned is borrowed: nodes_ owns the node, and it must not be freed by the caller
// or used after the session is gone.
HostNode* Session::createNimbara() {
  HostNode* node = host::createShader(kNimbaraId);
  if (node == nullptr) throw RuntimeError("cannot create a Nimbara shader node");
  nodes_.emplace_back(node);
  return node;
}

// Nothing is rolled back when a setting throws: the node keeps what the settings before it did,
// and the document settings gathered so far are lost with the exception.
DocumentSettings Session::apply(HostNode* node, const std::vector<Setting>& settings,
                                ViewSettings* view) {
  DocumentSettings document;
  for (const Setting& setting : settings) {
    switch (setting.kind) {
      case Setting::Kind::Parameter:
        applyAssignment(node, setting.text);
        break;
      case Setting::Kind::Preset: {
        // A bare preset name is looked up in the library folders; other text is taken as a path as
        // it stands.
        const fs::path file = isPresetName(setting.text) ? findPreset(setting.text, library_)
                                                         : fs::path(setting.text);
        const Preset preset = loadPreset(file);
        document.update(applyLoaded(node, preset, 0));
        if (view != nullptr) {
          view->insert(view->end(), preset.view.begin(), preset.view.end());
        }
        break;
      }
      case Setting::Kind::FlowShader:
        applyFlowShader(node, setting.text);
        break;
      case Setting::Kind::Document:
        if (!setting.refused.empty()) throw UsageError(setting.refused);
        document.update(setting.document);
        break;
      case Setting::Kind::ImageGradient: {
        const std::string where = "--gradient-from-image " + setting.text;
        // This writes the same gradient parameter as a preset's gradient table, so whichever of
        // the two comes later in the list replaces the other's knots.
        setGradient(node, kGradientKeys[0],
                    profileKnots(imageRowMeans(setting.text, where), setting.gradientKnots), where);
        break;
      }
      case Setting::Kind::View:
        if (view != nullptr) view->push_back(setting.view);
        break;
    }
  }
  return document;
}

// --set SYMBOL=VALUE
void Session::applyAssignment(HostNode* node, const std::string& assignment) {
  // The first '=' splits the text, so a value may contain more of them: "A=b=c" sets A to "b=c".
  // An empty symbol is refused here, while an empty value goes on to the conversion.
  const size_t eq = assignment.find('=');
  if (eq == std::string::npos || eq == 0) {
    throw UsageError("--set '" + assignment + "': expected SYMBOL=VALUE");
  }
  const std::string where = "--set " + assignment;
  const host::ParamDesc& param = findTypedParameter(description_, assignment.substr(0, eq), where);
  applyValue(node, param, RawValue(assignment.substr(eq + 1)), fs::path(), where, 0);
  // Recorded only once the value has been accepted. Values from presets are not recorded, so
  // ineffectiveSettings speaks only of what was set directly. The set holds parameter ids without
  // their node.
  explicitlySet_.insert(param.id);
}

// --flow-shader SHADER
void Session::applyFlowShader(HostNode* node, const std::string& target) {
  const std::string where = "--flow-shader " + target;
  const host::ParamDesc& param = findParameter(description_, "NIMBARA_FLOW_SHADER", where);
  applyValue(node, param, RawValue(target), fs::path(), where, 0);
  explicitlySet_.insert(param.id);
}

DocumentSettings Session::applyPreset(HostNode* node, const Preset& preset) {
  return applyLoaded(node, preset, 0);
}

DocumentSettings Session::applyPreset(HostNode* node, const fs::path& file, int depth) {
  return applyLoaded(node, loadPreset(file), depth);
}

DocumentSettings Session::applyLoaded(HostNode* node, const Preset& preset, int depth) {
  const fs::path& file = preset.file;
  const fs::path baseDir = file.parent_path();
  std::error_code ec;
  // Compared in canonical form, so that two spellings of one file, such as a/../b and b, count as
  // the same preset.
  const fs::path canonical = fs::weakly_canonical(file, ec);
  // chain_ holds only the presets still being applied, so one preset may be linked from two places
  // side by side; only a link back to one that is still open, as in A to B to A, is a cycle.
  if (std::find(chain_.begin(), chain_.end(), canonical) != chain_.end()) {
    throw UsageError(file.string() + ": the preset links to itself through a shader link");
  }
  chain_.push_back(canonical);
  // Left on a throw as well, so that a session used again does not see a cycle.
  struct Leave {
    std::vector<fs::path>& chain;
    ~Leave() { chain.pop_back(); }
  } leave{chain_};
  for (const PresetParameter& p : preset.parameters) {
    const host::ParamDesc& param = findParameter(description_, p.symbol, p.key.str());
    applyValue(node, param, p.value, baseDir, p.where.str(), depth);
  }
  // The gradients go in after the parameters, so a gradient table wins over a parameter entry for
  // the same symbol.
  if (preset.gradient) setGradient(node, kGradientKeys[0], *preset.gradient, file.string());
  if (preset.flowProfile) setGradient(node, kGradientKeys[1], *preset.flowProfile, file.string());
  return preset.document;
}

void Session::applyValue(HostNode* node, const host::ParamDesc& param, const RawValue& raw,
                         const fs::path& baseDir, const std::string& where, int depth) {
  // Converted before the node is touched, so a value refused here leaves the parameter as it was.
  const ParamValue value = convertValue(param, raw, baseDir, unchecked_, where);
  if (!value.note.empty()) notes_(where + ": " + value.note);
  if (value.link) {
    // The target is complete, with a linked preset fully applied, before the link to it is stored.
    // A target replaced by a later link stays in nodes_ until the session ends.
    HostNode* target = makeLinked(*value.link, where, depth);
    node->container.setLink(param.id, target);
    LinkTarget recorded = *value.link;
    // An empty path must stay empty: made absolute, it would turn into the working directory for
    // targets that have no file.
    if (!recorded.file.empty()) recorded.file = fs::absolute(recorded.file).lexically_normal();
    links_[node][param.id] = recorded;
  } else {
    host::setParameter(*node, param.id, value.data);
  }
}

HostNode* Session::makeLinked(const LinkTarget& target, const std::string& where, int depth) {
  switch (target.kind) {
    case LinkTarget::Kind::Color: {
      HostNode* node = host::createShader(HOST_SHADER_COLOR);
      if (node == nullptr) throw RuntimeError(where + ": cannot create a colour shader");
      nodes_.emplace_back(node);
      node->container.setVector(host::kColorShaderColor, target.color);
      return node;
    }
    case LinkTarget::Kind::Image: {
      std::string error;
      HostNode* node = host::createImageShaderNode(target.file, error);
      if (node == nullptr) throw UsageError(where + ": " + error);
      nodes_.emplace_back(node);
      return node;
    }
    case LinkTarget::Kind::Preset:
    default: {
      // Settings given directly run at depth 0, so their linked preset is applied at depth 1. A
      // preset at depth 16 is still applied, but a preset link inside it would make 17 and is
      // refused.
      if (depth + 1 > kMaxPresetDepth) {
        throw UsageError(where + ": presets link presets more than " +
                         std::to_string(kMaxPresetDepth) + " deep");
      }
      HostNode* node = createNimbara();
      // Pushed before the preset is applied and popped by a guard declared outside the try block,
      // so the handler below still finds this link in the list.
      linkedFrom_.push_back(where);
      struct Pop {
        std::vector<std::string>& links;
        ~Pop() { links.pop_back(); }
      } pop{linkedFrom_};
      try {
        applyPreset(node, target.file, depth + 1);  // a linked preset's document is not used
      } catch (const LinkedPresetError&) {
        // The message already names the whole chain; wrapping it again at each outer link would
        // repeat the names.
        throw;
      } catch (const UsageError& e) {
        // The first link to see the fault names them all: the fault is in a file that
        // nothing on the command line names.
        std::string chain;
        // Walked backwards to name the innermost link first: with links A then B open, the message
        // ends in "(linked by B, linked by A)".
        for (auto link = linkedFrom_.rbegin(); link != linkedFrom_.rend(); ++link)
          chain += (chain.empty() ? " (linked by " : ", linked by ") + *link;
        throw LinkedPresetError(e.message() + chain + ")");
      }
      return node;
    }
  }
}

void Session::setGradient(HostNode* node, const GradientKey& gradient,
                          const std::vector<PresetKnot>& knots, const std::string& where) {
  const std::string table = std::string("[[") + gradient.key + "]]";
  const host::ParamDesc& param = findParameter(description_, gradient.symbol, where + ": " + table);
  HostGradient g;
  // The new gradient replaces all the knots but keeps the mode of the one the node holds; without
  // a previous gradient the mode is 0.
  const HostData* old = node->container.getData(param.id);
  const HostGradient* previous = old != nullptr ? old->gradient(HOST_DTYPE_GRADIENT) : nullptr;
  g.setInt32(HOST_GRADIENT_MODE,
             previous != nullptr ? previous->getInt32(HOST_GRADIENT_MODE, 0) : 0);
  // All at once: inserting one by one sorts again for every knot.
  std::vector<HostKnot> list;
  list.reserve(knots.size());
  for (size_t i = 0; i < knots.size(); ++i) {
    const PresetKnot& k = knots[i];
    list.push_back(HostKnot{k.color, k.brightness, k.position, k.bias, static_cast<int32_t>(i),
                            k.interpolation});
  }
  // Checked before the parameter is set, so too many knots leave the node's old gradient in place.
  if (!g.setKnots(std::move(list)))
    throw UsageError(where + ": " + table + ": more knots than a gradient holds");
  HostData value;
  value.setGradient(HOST_DTYPE_GRADIENT, g);
  host::setParameter(*node, param.id, value);
}

std::vector<std::string> Session::ineffectiveSettings(HostNode& node) const {
  std::vector<const host::ParamDesc*> ignored;
  // The set is ordered and free of duplicates, so a parameter set twice gives one line, and the
  // lines follow the ids, not the order of the settings.
  for (int32_t id : explicitlySet_) {
    const host::ParamDesc* p = description_.findId(id);
    if (p != nullptr && !enabled(node, *p)) ignored.push_back(p);
  }
  std::vector<std::string> lines;
  for (const host::ParamDesc* p : ignored) {
    const std::string needs = enablingSettings(node, *p);
    lines.push_back(p->symbol + " has no effect under the current settings" +
                    (needs.empty() ? "" : "; it takes effect with " + needs));
  }
  return lines;
}

std::string Session::enablingSettings(const HostNode& node, const host::ParamDesc& param) const {
  const std::vector<Trial> trials = trialsFor(description_, node.container, param);
  const host::NodePtr scratch(host::createShader(node.type));
  if (scratch == nullptr) throw RuntimeError("cannot create a Nimbara shader node");
  const auto enabledWith = [&](std::initializer_list<const Trial*> set) {
    // Copied afresh for each trial, so that values from the previous one do not leak into the
    // next.
    scratch->container = node.container;
    for (const Trial* t : set) scratch->container.values[t->id] = t->value;
    return enabled(*scratch, param);
  };
  std::string out;
  // One parameter's values share its symbol: NIMBARA_FLOW_MODE=turbulence or curl.
  int32_t lastId = 0;
  for (const Trial& t : trials) {
    if (!enabledWith({&t})) continue;
    // Trials of one parameter are adjacent in the list, so comparing with the last id written is
    // enough to drop the repeated symbol.
    const bool sameParameter = !out.empty() && t.id == lastId;
    out += (out.empty() ? "" : " or ") +
           (sameParameter ? t.text.substr(t.text.find('=') + 1) : t.text);
    lastId = t.id;
  }
  if (!out.empty()) return out;
  // Reached only when no single change helps. Each pair is tried once, so the cost grows with the
  // square of the list: 10 trials make at most 45 pairs.
  for (size_t i = 0; i < trials.size(); ++i) {
    for (size_t j = i + 1; j < trials.size(); ++j) {
      // Two trials of one parameter cannot hold together, since the second would overwrite the
      // first.
      if (trials[i].id == trials[j].id || !enabledWith({&trials[i], &trials[j]})) continue;
      out += (out.empty() ? "" : " or ") + trials[i].text + " and " + trials[j].text;
    }
  }
  return out;
}

bool Session::enabled(HostNode& node, const host::ParamDesc& param) const {
  const HostShaderClass& cls = plugin_.shaderClass;
  // Without a callback or a live instance there is nothing to ask, so the parameter counts as
  // enabled and is not reported as ineffective.
  if (cls.isParameterEnabled == nullptr || node.instance == nullptr) return true;
  HostDescID id{};
  id.depth = 1;
  id.level[0] = HostDescLevel{param.id, 0, 0};
  return cls.isParameterEnabled(node.instance, &node, &id) != 0;
}

std::vector<ParameterRow> Session::parameters(HostNode& node, const HostContainer& defaults) const {
  std::vector<ParameterRow> rows;
  for (const host::ParamDesc& p : description_.params) {
    if (!isValueParameter(p)) continue;
    // Filled by position, so the order must match ParameterRow's fields. Most are strings, and
    // swapping the default with the node's value would still compile.
    rows.push_back(ParameterRow{
        p.symbol, p.name, std::to_string(p.id), std::string(host::toString(p.type)),
        formatValue(p, defaults.getData(p.id)), formatValue(p, node.container.getData(p.id)),
        formatRange(p), formatSliderRange(p), enabled(node, p)});
  }
  return rows;
}

}  // namespace nrender
