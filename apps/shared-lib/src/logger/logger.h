#pragma once
// The process-wide JSON Lines logger. Each entry is written synchronously;
// failures are swallowed: logging never reports an error to its caller.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::logger {

inline constexpr std::string_view kDebug = "DEBUG";
inline constexpr std::string_view kInfo = "INFO";
inline constexpr std::string_view kWarn = "WARN";
inline constexpr std::string_view kError = "ERROR";

// Appends one entry to the current log file; brings the logger up on first use.
// Must not be called while the caller holds logger_lock() (logger/log_state.h).
// Two overloads rather than a defaulted argument, so that this header (included
// almost everywhere) needs only the JSON forward declarations.
void write_log_entry(std::string_view level, std::string_view module, std::string_view message);
void write_log_entry(std::string_view level, std::string_view module, std::string_view message,
                     const std::optional<nlohmann::json>& data);

inline void debug(std::string_view module, std::string_view message) { write_log_entry(kDebug, module, message); }
inline void info(std::string_view module, std::string_view message) { write_log_entry(kInfo, module, message); }
inline void warn(std::string_view module, std::string_view message) { write_log_entry(kWarn, module, message); }
inline void error(std::string_view module, std::string_view message) { write_log_entry(kError, module, message); }

// For a step whose failure its caller carries on after (a full-text rebuild,
// a bookkeeping row): logs "Failed to {what}: {error}" at WARN. Answers
// whether the step succeeded. Takes any result with ok() and error().
template <class R>
bool warn_unless_ok(std::string_view module, const R& result, std::string_view what) {
  if (result.ok()) return true;
  std::string text = "Failed to ";
  text += what;
  text += ": ";
  text += result.error().full_message();
  warn(module, text);
  return false;
}

// Every entry is capped, whoever writes it, so that one runaway caller cannot
// fill the disk a line at a time.
inline constexpr std::size_t kMaxEntryLevelBytes = 64;
inline constexpr std::size_t kMaxEntryModuleBytes = 256;
inline constexpr std::size_t kMaxEntryMessageBytes = 16 * 1024;
inline constexpr std::size_t kMaxEntryDataBytes = 32 * 1024;

// `text` cut to at most `max_bytes` on a character boundary; a cut is marked
// with the number of bytes left out.
std::string clip_text(std::string_view text, std::size_t max_bytes);

// Path of the current log file (its parent is the logs folder).
std::filesystem::path current_log_path();

// Brings the logger up once per process: creates the logs folder and points
// logs/latest.log at this run's file. Later calls return at once.
void logger_ensure_init();

}  // namespace velmor::logger
