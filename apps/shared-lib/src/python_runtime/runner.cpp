/*
 * Starts one child process from a runtime, a script name and an operation, feeds it the request on
 * stdin and turns the outcome into text or an error. Outcomes are sorted in a fixed order: failure
 * to start, time-out, cancel, non-zero exit, and last the answer. The second function takes such
 * an error and, for time-outs alone, swaps its message for advice that fits the script and
 * operation. Nothing is kept between calls.
 */
#include "python_runtime/runner.h"

#include "core/process.h"
#include "core/text.h"
#include "logger/logger.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <system_error>

namespace velmor::python_runtime {
namespace {

constexpr const char* kRunnerModule = "python_runtime";

}  // namespace

core::Result<std::string> run_python_script(const PythonRuntime& runtime, std::string_view script,
                                            std::string_view operation, const std::string& request,
                                            int timeout_seconds, const core::CancellationToken& cancel) {
  const std::filesystem::path script_path = runtime.scripts_dir / std::string(script);
  std::error_code ec;
  // The error_code overload does not throw: a lookup that fails reads as "not found" and becomes
  // an ordinary error.
  if (!std::filesystem::exists(script_path, ec))
    return core::Error(fmt::format("Script not found: {}", script_path.string()));

  logger::debug(kRunnerModule, fmt::format("Running {} {} (timeout: {}s)", script, operation, timeout_seconds));

  core::ProcessOptions options;
  options.program = runtime.python_path.string();
  options.args = {script_path.string(), std::string(operation)};
  // No .pyc files are written beside the scripts, output is not held back in Python's buffers, and
  // UTF-8 mode applies whatever the locale, which matches the UTF-8 decoding of both streams
  // below.
  options.environment = {{"PYTHONDONTWRITEBYTECODE", "1"}, {"PYTHONUNBUFFERED", "1"}, {"PYTHONUTF8", "1"}};
  // The request is never empty (a JSON object); an empty one still closes stdin.
  options.stdin_text = request;
  options.timeout = std::chrono::seconds(timeout_seconds);
  options.kill_grace = std::chrono::milliseconds(0);

  auto ran = core::run_process(options, cancel);
  if (!ran.ok()) return ran.error().outermost().prefixed("Failed to spawn Python");
  const core::ProcessResult& result = *ran;

  // Time-out and cancel are tested before the exit code. A result without a code would otherwise
  // turn into -1 below and lose the Timeout kind that office_tool_guidance looks for.
  if (result.timed_out) {
    logger::error(kRunnerModule, fmt::format("Script {} timed out after {}s", script, timeout_seconds));
    return core::Error(fmt::format("Python script timed out after {} seconds", timeout_seconds),
                       core::ErrorKind::Timeout);
  }
  if (result.cancelled) return core::Error("Python script cancelled", core::ErrorKind::Cancelled);

  const std::string stderr_text(core::trim(core::utf8_lossy(result.stderr_text)));
  // A child that left no exit code counts as failed, with -1 in the message.
  const int exit_code = result.exit_code.value_or(-1);
  if (exit_code != 0) {
    logger::error(kRunnerModule, fmt::format("Script {} failed (exit {}): {}", script, exit_code, stderr_text));
    return core::Error(fmt::format("Python script error (exit {}): {}", exit_code, stderr_text));
  }
  // A script may write to stderr and still succeed; that text goes to the debug log and is not
  // mixed into the answer.
  if (!stderr_text.empty()) logger::debug(kRunnerModule, fmt::format("Script {} stderr: {}", script, stderr_text));
  return core::utf8_lossy(result.stdout_text);
}

std::string office_tool_guidance(std::string_view script, std::string_view operation, std::string_view request,
                                 const core::Error& error) {
  if (!error.is(core::ErrorKind::Timeout)) return error.message();
  if (script == "pdf_handler.py" && operation == "read")
    return "El PDF es muy grande o complejo. Usa el parámetro 'pages' para leer un rango específico (ej: "
           "pages='1-30').";
  if (script == "docx_handler.py" && operation == "read")
    return "El documento Word es muy grande. Llama primero a describe_document para ver headings y tables_count; "
           "usa 'offset'/'limit' para paginar bloques de contenido. Las tablas grandes (>50 filas) se devuelven "
           "truncadas con table_index — léelas por partes con docx_table_read(table_index, row_offset, row_limit).";
  if (script == "docx_handler.py" && operation == "table_read")
    return "La lectura de la tabla tardó demasiado. Reduce 'row_limit' (ej: row_limit=25) o avanza con "
           "'row_offset' en lotes más pequeños.";
  if (script == "excel_handler.py" && operation == "read") {
    // With exceptions turned off, text that is not JSON gives a discarded value; is_object() is
    // false for it, so it counts as a request without a range.
    const auto parsed = nlohmann::json::parse(request, nullptr, false);
    // The order of the tests matters, since get_ref throws when the value is not a string.
    // {"range": "A1:Z9000"} gives true, while {"range": ""}, {"range": 5} and {} give false and
    // get the general hint.
    const bool has_range = parsed.is_object() && parsed.contains("range") && parsed["range"].is_string() &&
                           !parsed["range"].get_ref<const std::string&>().empty();
    if (has_range)
      return "El rango solicitado es demasiado grande. Divide la lectura en rangos más pequeños (ej: 'A1:B500' y "
             "'A501:B1170') o usa 'first_rows'/'last_rows'.";
    return "La hoja de Excel tiene muchos datos. Usa 'first_rows', 'last_rows' o 'range' para limitar (ej: "
           "first_rows=100, range='A1:D50').";
  }
  if (script == "excel_handler.py" && operation == "find")
    return "La búsqueda en Excel tardó demasiado. Usa 'sheet' para buscar en una hoja específica y 'max_results' "
           "para limitar resultados.";
  if (script == "pptx_handler.py" && operation == "read")
    return "La presentación tiene muchos slides. Usa 'slide_number' para leer un slide específico.";
  // A time-out of any other script and operation keeps its plain message with the number of
  // seconds.
  return error.message();
}

}  // namespace velmor::python_runtime
