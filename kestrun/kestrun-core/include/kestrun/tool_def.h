#pragma once
// What the model is told about a tool, and what a tool call answers.

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kestrun/message.h"

namespace kestrun {

// Selects tools in groups (activation and confirmation by tag): one of four
// fixed kinds or a free text.
struct ToolTag {
  enum class Kind { ReadOnly, Destructive, Network, Expensive, Custom };

  Kind kind = Kind::Custom;
  std::string text;  // only for Custom

  static ToolTag read_only() { return {Kind::ReadOnly, {}}; }
  static ToolTag destructive() { return {Kind::Destructive, {}}; }
  static ToolTag network() { return {Kind::Network, {}}; }
  static ToolTag expensive() { return {Kind::Expensive, {}}; }
  static ToolTag custom(std::string text) { return {Kind::Custom, std::move(text)}; }

  // "read_only", "destructive", "network", "expensive", or the free text.
  std::string name() const;

  bool operator==(const ToolTag& other) const {
    return kind == other.kind && (kind != Kind::Custom || text == other.text);
  }
};

struct ToolDef {
  std::string name;
  std::string description;
  std::vector<ToolTag> tags;
  // Carried for the tool's own use; the engine does not enforce it.
  std::optional<std::chrono::nanoseconds> time_limit;
  nlohmann::json parameters;  // JSON Schema of the arguments

  bool operator==(const ToolDef&) const = default;

  bool has_any_tag(const std::vector<ToolTag>& wanted) const;
};

ToolDef tool_def_new(std::string name, std::string description, nlohmann::json parameters,
                     std::vector<ToolTag> tags = {});

struct ToolOutput {
  std::vector<ToolResultPart> content;
  bool is_error = false;

  bool operator==(const ToolOutput&) const = default;

  static ToolOutput text(std::string text);
  static ToolOutput error(std::string text);
};

inline ToolOutput tool_error_from_message(std::string text) { return ToolOutput::error(std::move(text)); }

}  // namespace kestrun
