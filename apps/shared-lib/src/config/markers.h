#pragma once
// The configuration directory and its two marker files: ".setup_complete"
// (the first-run setup is done) and ".user_email" (the signed-in address).

#include "core/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::config {

// The configuration directory, created with its missing parents first when it
// does not exist ("Created config directory: {}" is logged then).
core::Result<std::filesystem::path> ensure_config_dir();

// True when ".setup_complete" exists; false also when no home can be found.
bool is_setup_complete();

// Writes ".setup_complete" with the current UTC time ("2025-03-04 10:15:30.500
// UTC"), replacing an older file.
core::Status write_setup_marker();

// Writes ".user_email" with the address exactly as given.
core::Status write_user_email_marker(std::string_view email);

// The saved address with surrounding white space removed; none when there is
// no home, no file or the file cannot be read.
std::optional<std::string> read_user_email_marker();

}  // namespace velmor::config
