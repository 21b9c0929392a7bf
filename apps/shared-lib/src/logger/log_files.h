#pragma once
// The log files as the page sees them: the recent lines of the current file
// and the clearing of the logs folder. Both hold the logger's lock while they
// run, so no entry is written half-way through.

#include "core/result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velmor::logger {

// The last `count` lines of the current log file, without their line ends
// ("\r\n" counts as one). Fails when the file cannot be read or is not UTF-8.
core::Result<std::vector<std::string>> read_recent_log_lines(std::uint64_t count);

// Deletes every "*.log" file of the logs folder and the "latest.log" link.
core::Status clear_log_files();

}  // namespace velmor::logger
