// Generic values and parameter containers.
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "host/objects.h"

// Maps the variant inside a HostData to the host's type numbers and gives containers typed access
// to such values by id. The typed getters go through find, so a caller gets its default both for a
// missing entry and for one of another type. Links are stored as node ids and resolved with
// findNode when read. Both setters walk the existing links with linksReach before storing one and
// refuse a link that would close a cycle.
int32_t HostData::type() const {
  return std::visit(
      [](const auto& v) -> int32_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return host::kDataNone;
        } else if constexpr (std::is_same_v<T, double>) {
          return host::kDataFloat;
        } else if constexpr (std::is_same_v<T, int32_t>) {
          return host::kDataInt32;
        } else if constexpr (std::is_same_v<T, bool>) {
          return host::kDataBool;
        } else if constexpr (std::is_same_v<T, HostVector>) {
          return host::kDataVector;
        } else if constexpr (std::is_same_v<T, host::GradientValue>) {
          // The alternative alone does not tell the gradient's data type, so the number stored
          // with the value is returned.
          return v.dtype;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return host::kDataString;
        } else {
          // A new alternative in the variant fails to compile here until it gets its own branch,
          // instead of being reported as a link.
          static_assert(std::is_same_v<T, host::LinkValue>);
          return host::kDataLink;
        }
      },
      value);
}

HostGradient* HostData::gradient(int32_t dtype) {
  auto* g = std::get_if<host::GradientValue>(&value);
  return g != nullptr && g->dtype == dtype ? &g->gradient : nullptr;
}

const HostGradient* HostData::gradient(int32_t dtype) const {
  const auto* g = std::get_if<host::GradientValue>(&value);
  return g != nullptr && g->dtype == dtype ? &g->gradient : nullptr;
}

namespace {

// The stored alternative must match T exactly, with no conversion: an int32 3 read with
// getFloat(id, 1.0) gives 1.0.
template <typename T>
const T* find(const HostContainer& c, int32_t id) {
  const auto it = c.values.find(id);
  return it == c.values.end() ? nullptr : std::get_if<T>(&it->second.value);
}

}  // namespace

double HostContainer::getFloat(int32_t id, double def) const {
  const double* v = find<double>(*this, id);
  return v != nullptr ? *v : def;
}

int32_t HostContainer::getInt32(int32_t id, int32_t def) const {
  const int32_t* v = find<int32_t>(*this, id);
  return v != nullptr ? *v : def;
}

bool HostContainer::getBool(int32_t id, bool def) const {
  const bool* v = find<bool>(*this, id);
  return v != nullptr ? *v : def;
}

HostVector HostContainer::getVector(int32_t id, HostVector def) const {
  const HostVector* v = find<HostVector>(*this, id);
  return v != nullptr ? *v : def;
}

const HostData* HostContainer::getData(int32_t id) const {
  const auto it = values.find(id);
  return it == values.end() ? nullptr : &it->second;
}

// Null for a missing entry, a value that is no link, the empty link (id 0) and an id that findNode
// does not resolve.
HostNode* HostContainer::getLink(int32_t id) const {
  const host::LinkValue* v = find<host::LinkValue>(*this, id);
  return v != nullptr && v->nodeId != 0 ? host::findNode(v->nodeId) : nullptr;
}

namespace {

// Whether following links from `start` (itself included) reaches the node that owns `c`.
// A container that belongs to no node is never reached.
bool linksReach(const HostNode* start, const HostContainer& c) {
  std::vector<const HostNode*> pending{start};
  std::unordered_set<const HostNode*> seen;
  while (!pending.empty()) {
    const HostNode* node = pending.back();
    pending.pop_back();
    if (&node->container == &c) return true;
    // A node can be queued by several paths; expanding it once keeps the walk finite and short.
    if (!seen.insert(node).second) continue;
    for (const auto& entry : node->container.values) {
      const auto* link = std::get_if<host::LinkValue>(&entry.second.value);
      if (link == nullptr || link->nodeId == 0) continue;
      if (const HostNode* next = host::findNode(link->nodeId)) pending.push_back(next);
    }
  }
  return false;
}

}  // namespace

// Returns false and leaves the old value in place when the link would close a cycle. If A links to
// B, giving B a link to A starts at A, reaches B's container and is refused; so is a node's link
// to itself.
bool HostContainer::setData(int32_t id, const HostData& v) {
  const auto* link = std::get_if<host::LinkValue>(&v.value);
  if (link != nullptr && link->nodeId != 0) {
    const HostNode* target = host::findNode(link->nodeId);
    if (target != nullptr && linksReach(target, *this)) return false;
  }
  values[id] = v;
  return true;
}

bool HostContainer::setLink(int32_t id, const HostNode* target) {
  if (target != nullptr && linksReach(target, *this)) return false;
  values[id] = HostData(host::LinkValue{target != nullptr ? target->id : 0});
  return true;
}
