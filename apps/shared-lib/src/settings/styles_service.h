#pragma once
// The response styles as the settings list, choose, add, edit and delete
// them. The four presets cannot be edited or deleted here. Every change is
// saved under the configuration lock; a failed save keeps the change in
// memory and answers "Error guardando config: {}".

#include "config/styles.h"
#include "core/clock.h"
#include "core/result.h"
#include "llm_client/model_service.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::settings {

using config::ConfigAccess;

inline constexpr std::string_view kStylesLogModule = "ai_styles";

std::vector<config::AIStyleEntry> get_ai_styles(ConfigAccess& config);
// The active entry; none when no style is active or its id names no entry.
std::optional<config::AIStyleEntry> get_active_style(ConfigAccess& config);
// None clears the active style.
core::Status set_active_style(ConfigAccess& config, const std::optional<std::string>& style_id);
// Appends a custom style with a new random id, created now (Unix seconds).
core::Result<config::AIStyleEntry> add_custom_style(ConfigAccess& config, std::string name, std::string description,
                                                    std::string instructions,
                                                    core::Clock& clock = core::system_clock());
core::Result<config::AIStyleEntry> update_custom_style(ConfigAccess& config, std::string_view id, std::string name,
                                                       std::string description, std::string instructions);
// Removes every entry with this id and clears the active style if it was one.
core::Status delete_custom_style(ConfigAccess& config, std::string_view style_id);

}  // namespace velmor::settings
