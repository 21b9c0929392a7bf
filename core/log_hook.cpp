/*
 * Passes core's warnings and errors to one process-wide function pointer, held in an atomic so
 * that it can be replaced while other threads log.
 */
#include "core/log_hook.h"

#include <atomic>

namespace velmor::core {
namespace {

std::atomic<LogWriter> g_writer{nullptr};

}  // namespace

void set_log_writer(LogWriter writer) { g_writer.store(writer, std::memory_order_release); }

void log_warn(std::string_view module, std::string_view message) {
  // Loading once into a local keeps a concurrent reset to null from falling between the test and
  // the call.
  if (LogWriter writer = g_writer.load(std::memory_order_acquire)) writer("WARN", module, message);
}

void log_error(std::string_view module, std::string_view message) {
  if (LogWriter writer = g_writer.load(std::memory_order_acquire)) writer("ERROR", module, message);
}

}  // namespace velmor::core
