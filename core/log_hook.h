#pragma once
// core sits below the logger, so the few lines core itself logs go through
// this hook. The logger installs its writer when its library is linked in;
// until then (or in a program without the logger) such lines are dropped.

#include <string_view>

namespace velmor::core {

using LogWriter = void (*)(std::string_view level, std::string_view module, std::string_view message);

void set_log_writer(LogWriter writer);

void log_warn(std::string_view module, std::string_view message);
void log_error(std::string_view module, std::string_view message);

}  // namespace velmor::core
