/*
 * Stores tools in a vector that gives the order and a map from name to position that gives the
 * lookup. Entries are only appended, which keeps the stored positions valid. The active names are
 * held apart from the registry, as a vector for order and a set for membership, both changed under
 * one lock. ToolActivation joins the two: it checks the registry before it adds a name to the
 * active set.
 */
#include "kestrun/registry.h"

#include "kestrun/tool.h"

namespace kestrun {

Expected<void, RegistryError> ToolRegistry::register_tool(std::shared_ptr<Tool> tool) {
  std::string name = tool->name();
  if (index_.count(name)) return unexpected(RegistryError::already_registered(std::move(name)));
  ToolDef def = tool->definition();
  // The size before the push is the new entry's position, so this must precede push_back. The name
  // is copied here because the next line moves it.
  index_.emplace(name, entries_.size());
  entries_.push_back(Entry{std::move(name), std::move(tool), std::move(def)});
  return {};
}

Expected<void, RegistryError> ToolRegistry::register_with_definition(std::shared_ptr<Tool> tool, ToolDef definition) {
  // The tool's own name() is not consulted, so lookups use the definition's name even if the two
  // differ.
  std::string name = definition.name;
  if (index_.count(name)) return unexpected(RegistryError::already_registered(std::move(name)));
  index_.emplace(name, entries_.size());
  entries_.push_back(Entry{std::move(name), std::move(tool), std::move(definition)});
  return {};
}

Expected<std::shared_ptr<Tool>, RegistryError> ToolRegistry::get(std::string_view name) const {
  auto it = index_.find(std::string(name));
  if (it == index_.end()) return unexpected(RegistryError::not_found(std::string(name)));
  return entries_[it->second].tool;
}

bool ToolRegistry::contains(std::string_view name) const { return index_.count(std::string(name)) > 0; }

std::vector<std::string> ToolRegistry::names_with_tags(const std::vector<ToolTag>& tags) const {
  std::vector<std::string> out;
  for (const auto& e : entries_)
    if (e.definition.has_any_tag(tags)) out.push_back(e.name);
  return out;
}

ActivationSet::ActivationSet(const ActivationSet& other) {
  // Only the source needs locking, as no other thread can see the new object yet. The copy gets
  // its own mutex.
  std::lock_guard lock(other.mu_);
  order_ = other.order_;
  names_ = other.names_;
}

ActivationSet& ActivationSet::operator=(const ActivationSet& other) {
  // Self-assignment would otherwise lock the same mutex twice.
  if (this == &other) return *this;
  // Takes both locks with deadlock avoidance, so a = b and b = a may run at once on two threads.
  std::scoped_lock lock(mu_, other.mu_);
  order_ = other.order_;
  names_ = other.names_;
  return *this;
}

bool ActivationSet::is_active(std::string_view name) const {
  std::lock_guard lock(mu_);
  return names_.count(std::string(name)) > 0;
}

bool ActivationSet::activate(std::string name) {
  std::lock_guard lock(mu_);
  // The set insert doubles as the duplicate test; a repeated name keeps its first place in the
  // order.
  if (!names_.insert(name).second) return false;
  order_.push_back(std::move(name));
  return true;
}

void ActivationSet::clear() {
  std::lock_guard lock(mu_);
  order_.clear();
  names_.clear();
}

std::vector<std::string> ActivationSet::active_names() const {
  std::lock_guard lock(mu_);
  return order_;
}

std::vector<ToolDef> ActivationSet::active_definitions(const ToolRegistry& registry) const {
  // Guards the active names, not the registry being walked. Active names without a registered tool
  // are simply absent from the result.
  std::lock_guard lock(mu_);
  std::vector<ToolDef> out;
  out.reserve(names_.size());
  for (const auto& e : registry.entries())
    if (names_.count(e.name)) out.push_back(e.definition);
  return out;
}

std::vector<std::string> ActivationSet::active_registered_names(const ToolRegistry& registry) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : registry.entries())
    if (names_.count(e.name)) out.push_back(e.name);
  return out;
}

std::string ActivationError::text() const {
  if (kind == Kind::Detached) return "ToolActivation is detached and cannot mutate any registry";
  return "Tool '" + name + "' is not registered";
}

Expected<void, ActivationError> ToolActivation::activate(const std::string& name) const {
  if (!is_attached()) return unexpected(ActivationError{ActivationError::Kind::Detached, {}});
  if (!registry_->contains(name)) return unexpected(ActivationError{ActivationError::Kind::NotRegistered, name});
  // The returned bool is ignored, so activating an already active tool also succeeds.
  active_->activate(name);
  return {};
}

}  // namespace kestrun
