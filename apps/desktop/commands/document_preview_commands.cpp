// The document preview commands of the file views and the extraction debug
// command; the work is the extraction services'.

#include "commands/command_kit.h"
#include "commands/commands.h"
#include "state/app_state.h"
#include "text_extractors_v2/document_preview.h"

namespace velmor::commands {

void register_document_preview_commands(ipc::CommandRegistry& registry) {
  registry.add(
      "get_document_preview", CommandMode::Task,
      [](AppStatePtr, std::string file_path) -> CommandResult {
        VELMOR_ASSIGN_OR_RETURN(auto preview, text_extractors_v2::get_document_preview(file_path));
        return text_extractors_v2::to_json(preview);
      },
      State<state::AppState>{"state"}, Arg<std::string>{"file_path"});
  registry.add(
      "get_powerpoint_slide_titles", CommandMode::Task,
      [](AppStatePtr, std::string file_path) -> CommandResult {
        VELMOR_ASSIGN_OR_RETURN(auto titles, text_extractors_v2::get_powerpoint_slide_titles(file_path));
        return ordered_json(titles);
      },
      State<state::AppState>{"state"}, Arg<std::string>{"file_path"});
  registry.add(
      "get_excel_preview", CommandMode::Task,
      [](AppStatePtr, std::string file_path, std::optional<std::uint64_t> max_rows,
         std::optional<std::uint64_t> max_cols, std::optional<std::uint64_t> max_sheets) -> CommandResult {
        text_extractors_v2::ExcelPreviewLimits limits;
        if (max_rows) limits.max_rows = *max_rows;
        if (max_cols) limits.max_cols = *max_cols;
        if (max_sheets) limits.max_sheets = *max_sheets;
        VELMOR_ASSIGN_OR_RETURN(auto data, text_extractors_v2::get_excel_preview(file_path, limits));
        return text_extractors_v2::to_json(data);
      },
      State<state::AppState>{"state"}, Arg<std::string>{"file_path"}, Arg<std::optional<std::uint64_t>>{"max_rows"},
      Arg<std::optional<std::uint64_t>>{"max_cols"}, Arg<std::optional<std::uint64_t>>{"max_sheets"});
}

void register_pdf_debug_command(ipc::CommandRegistry& registry) {
  registry.add(
      "debug_pdf_extraction", CommandMode::Task,
      [](std::string file_path, AppStatePtr) -> CommandResult {
        return text_extractors_v2::debug_pdf_extraction(file_path);
      },
      Arg<std::string>{"filePath"}, State<state::AppState>{"state"});
}

}  // namespace velmor::commands
