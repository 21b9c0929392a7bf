#pragma once
// The tools of an agent in registration order, and which of them are active.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/mutex.h"
#include "kestrun/errors.h"
#include "kestrun/expected.h"
#include "kestrun/tool_def.h"

namespace kestrun {

class Tool;

class ToolRegistry {
 public:
  struct Entry {
    std::string name;
    std::shared_ptr<Tool> tool;
    ToolDef definition;  // read once, when registered
  };

  // Keyed by tool->name(); a taken name fails with AlreadyRegistered and
  // leaves the registry unchanged.
  Expected<void, RegistryError> register_tool(std::shared_ptr<Tool> tool);
  // Keyed by the definition's name (the builder's way).
  Expected<void, RegistryError> register_with_definition(std::shared_ptr<Tool> tool, ToolDef definition);

  Expected<std::shared_ptr<Tool>, RegistryError> get(std::string_view name) const;
  bool contains(std::string_view name) const;
  // Names, in registry order, of the tools carrying at least one of `tags`.
  std::vector<std::string> names_with_tags(const std::vector<ToolTag>& tags) const;

  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// An ordered set of active tool names behind a lock, held only while names
// are copied or inserted.
class ActivationSet {
 public:
  ActivationSet() = default;
  ActivationSet(const ActivationSet& other);
  ActivationSet& operator=(const ActivationSet& other);

  bool is_active(std::string_view name) const;
  // Adds the name if absent; true when it was added.
  bool activate(std::string name);
  void clear();
  // In the order of first activation.
  std::vector<std::string> active_names() const;

  // Definitions of the registered tools whose names are active, in registry order.
  std::vector<ToolDef> active_definitions(const ToolRegistry& registry) const;
  // Names of the registered tools that are active, in registry order.
  std::vector<std::string> active_registered_names(const ToolRegistry& registry) const;

 private:
  mutable velmor::core::Mutex mu_;
  std::vector<std::string> order_ VELMOR_GUARDED_BY(mu_);
  std::unordered_set<std::string> names_ VELMOR_GUARDED_BY(mu_);
};

struct ActivationError {
  enum class Kind { Detached, NotRegistered };
  Kind kind = Kind::Detached;
  std::string name;  // NotRegistered

  // "ToolActivation is detached and cannot mutate any registry" / "Tool '{}' is not registered".
  std::string text() const;
  bool operator==(const ActivationError&) const = default;
};

// A handle through which a tool call activates further tools of its run.
class ToolActivation {
 public:
  // Detached: knows no registry.
  ToolActivation() = default;
  ToolActivation(std::shared_ptr<const ToolRegistry> registry, std::shared_ptr<ActivationSet> active)
      : registry_(std::move(registry)), active_(std::move(active)) {}

  bool is_attached() const { return registry_ && active_; }
  Expected<void, ActivationError> activate(const std::string& name) const;

 private:
  std::shared_ptr<const ToolRegistry> registry_;
  std::shared_ptr<ActivationSet> active_;
};

}  // namespace kestrun
