#pragma once
// Response styles: named instruction texts for the model, four presets plus
// the user's own, and at most one active style.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::config {

struct AIStyleEntry {
  std::string id;
  std::string name;
  std::string description;
  std::string instructions;
  bool is_preset = false;
  int64_t created_at = 0;  // Unix seconds; 0 for the presets

  bool operator==(const AIStyleEntry&) const = default;
};

// The four built-in styles: conciso, formal, detallado, creativo.
const std::vector<AIStyleEntry>& preset_ai_styles();

// The first style whose id equals `id` byte for byte.
const AIStyleEntry* find_style_by_id(const std::vector<AIStyleEntry>& styles, std::string_view id);
AIStyleEntry* find_style_by_id(std::vector<AIStyleEntry>& styles, std::string_view id);

struct AIStylesConfig {
  std::vector<AIStyleEntry> styles = preset_ai_styles();
  std::optional<std::string> active_style_id;

  // None without an active id, or when no style has it (not repaired).
  const AIStyleEntry* active_style() const;

  bool operator==(const AIStylesConfig&) const = default;
};

// Same as AIStylesConfig::active_style.
const AIStyleEntry* find_active_style(const AIStylesConfig& styles);

}  // namespace velmor::config
