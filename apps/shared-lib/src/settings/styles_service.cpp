/*
 * Reads and changes the response styles held in the application configuration. Reads copy entries
 * out inside config.read, so callers hold no references into the shared configuration. Changes
 * check their input, edit the list or the active id in place and call config.save, all within one
 * config.write callback. The outcome leaves through a captured variable, because a return inside
 * the lambda ends only the callback.
 */
#include "settings/styles_service.h"

#include "core/text.h"
#include "core/uuid.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace velmor::settings {

namespace {

core::Error not_found(std::string_view id) { return core::Error(fmt::format("Estilo no encontrado: {}", id)); }

core::Error save_failed(const core::Status& saved) {
  return saved.error().prefixed("Error guardando config");
}

}  // namespace

std::vector<config::AIStyleEntry> get_ai_styles(ConfigAccess& config) {
  std::vector<config::AIStyleEntry> styles;
  config.read([&](const config::AppConfig& c) { styles = c.ai_styles.styles; });
  return styles;
}

std::optional<config::AIStyleEntry> get_active_style(ConfigAccess& config) {
  std::optional<config::AIStyleEntry> active;
  config.read([&](const config::AppConfig& c) {
    // The pointer aims into the shared list, so the entry is copied before the callback ends.
    if (const config::AIStyleEntry* e = c.ai_styles.active_style()) active = *e;
  });
  return active;
}

core::Status set_active_style(ConfigAccess& config, const std::optional<std::string>& style_id) {
  core::Status result;
  config.write([&](config::AppConfig& c) {
    // An unknown id returns before the assignment below, which keeps the previous active style. An
    // absent id skips the lookup, as there is nothing to find when clearing.
    if (style_id && !config::find_style_by_id(c.ai_styles.styles, *style_id)) {
      result = not_found(*style_id);
      return;
    }
    c.ai_styles.active_style_id = style_id;
    if (auto saved = config.save(c); !saved.ok()) {
      result = save_failed(saved);
      return;
    }
    logger::info(kStylesLogModule, fmt::format("Active style set to: {}", core::debug_optional(style_id)));
  });
  return result;
}

core::Result<config::AIStyleEntry> add_custom_style(ConfigAccess& config, std::string name, std::string description,
                                                    std::string instructions, core::Clock& clock) {
  logger::info(kStylesLogModule, fmt::format("Adding custom style: {}", name));
  config::AIStyleEntry entry;
  entry.id = core::uuid_v4();
  entry.name = std::move(name);
  entry.description = std::move(description);
  entry.instructions = std::move(instructions);
  entry.is_preset = false;
  entry.created_at =
      std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();

  core::Status saved;
  config.write([&](config::AppConfig& c) {
    // The list gets a copy, so entry is still whole for the log line and the return value after
    // the callback.
    c.ai_styles.styles.push_back(entry);
    saved = config.save(c);
  });
  if (!saved.ok()) return save_failed(saved);
  logger::info(kStylesLogModule, fmt::format("Custom style added with id: {}", entry.id));
  return entry;
}

core::Result<config::AIStyleEntry> update_custom_style(ConfigAccess& config, std::string_view id, std::string name,
                                                       std::string description, std::string instructions) {
  logger::info(kStylesLogModule, fmt::format("Updating custom style: {}", id));
  // Starts as the not-found error, so the bare return for an unknown id already carries the right
  // answer; each later path overwrites it.
  core::Result<config::AIStyleEntry> result = not_found(id);
  config.write([&](config::AppConfig& c) {
    config::AIStyleEntry* entry = config::find_style_by_id(c.ai_styles.styles, id);
    if (!entry) return;
    if (entry->is_preset) {
      result = core::Error("No se pueden editar los estilos predefinidos");
      return;
    }
    // Only the three texts change. The id stays, so an active_style_id that names this entry
    // remains valid after the edit.
    entry->name = std::move(name);
    entry->description = std::move(description);
    entry->instructions = std::move(instructions);
    const config::AIStyleEntry updated = *entry;
    if (auto saved = config.save(c); !saved.ok()) {
      result = save_failed(saved);
      return;
    }
    result = updated;
  });
  if (result.ok()) logger::info(kStylesLogModule, fmt::format("Custom style updated: {}", id));
  return result;
}

core::Status delete_custom_style(ConfigAccess& config, std::string_view style_id) {
  logger::info(kStylesLogModule, fmt::format("Deleting custom style: {}", style_id));
  core::Status result;
  config.write([&](config::AppConfig& c) {
    const config::AIStyleEntry* entry = config::find_style_by_id(c.ai_styles.styles, style_id);
    if (!entry) {
      result = not_found(style_id);
      return;
    }
    if (entry->is_preset) {
      result = core::Error("No se pueden eliminar los estilos predefinidos");
      return;
    }
    // Erasing invalidates the entry pointer, so the preset check has to come before this and entry
    // must not be used after it.
    std::erase_if(c.ai_styles.styles, [&](const config::AIStyleEntry& e) { return e.id == style_id; });
    // An empty optional never equals an id, so having no active style needs no separate test. The
    // reset comes before the save so that the saved configuration does not name a deleted style.
    if (c.ai_styles.active_style_id == style_id) c.ai_styles.active_style_id.reset();
    if (auto saved = config.save(c); !saved.ok()) result = save_failed(saved);
  });
  if (result.ok()) logger::info(kStylesLogModule, fmt::format("Custom style deleted: {}", style_id));
  return result;
}

}  // namespace velmor::settings
