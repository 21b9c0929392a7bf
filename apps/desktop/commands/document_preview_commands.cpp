// The document preview commands of the file views and the extraction debug
// command; the work is the extraction services'.

#include "commands/command_kit.h"
#include "commands/commands.h"
#include "commands/preview_access.h"
#include "state/app_state.h"
#include "text_extractors_v2/document_preview.h"

namespace velmor::commands {

// Builds previews of local documents for the file views. Each command first puts the page's path
// through previewable_local_file, which gives either the file to open or an error. In the three
// preview commands only that resolved path reaches an extractor, and a refused path is answered
// with a context naming the action that failed, while an extractor's own error is returned
// unchanged.
void register_document_preview_commands(ipc::CommandRegistry& registry) {
  registry.add(
      "get_document_preview", CommandMode::Task,
      [](AppStatePtr s, std::string file_path) -> CommandResult {
        auto file = previewable_local_file(*s, file_path);
        if (!file.ok()) return file.error().context("Failed to extract document preview");
        VELMOR_ASSIGN_OR_RETURN(auto preview, text_extractors_v2::get_document_preview(file->string()));
        return text_extractors_v2::to_json(preview);
      },
      State<state::AppState>{"state"}, Arg<std::string>{"file_path"});
  registry.add(
      "get_powerpoint_slide_titles", CommandMode::Task,
      [](AppStatePtr s, std::string file_path) -> CommandResult {
        auto file = previewable_local_file(*s, file_path);
        if (!file.ok()) return file.error().context("Failed to extract slide titles");
        VELMOR_ASSIGN_OR_RETURN(auto titles, text_extractors_v2::get_powerpoint_slide_titles(file->string()));
        return ordered_json(titles);
      },
      State<state::AppState>{"state"}, Arg<std::string>{"file_path"});
  registry.add(
      "get_excel_preview", CommandMode::Task,
      [](AppStatePtr s, std::string file_path, std::optional<std::uint64_t> max_rows,
         std::optional<std::uint64_t> max_cols, std::optional<std::uint64_t> max_sheets) -> CommandResult {
        auto file = previewable_local_file(*s, file_path);
        if (!file.ok()) return file.error().context("Failed to open Excel file");
        // Begins with the defaults of the limits and replaces only what was sent: with max_rows 20
        // alone, columns and sheets keep theirs. A sent 0 counts as given and replaces the
        // default.
        text_extractors_v2::ExcelPreviewLimits limits;
        if (max_rows) limits.max_rows = *max_rows;
        if (max_cols) limits.max_cols = *max_cols;
        if (max_sheets) limits.max_sheets = *max_sheets;
        VELMOR_ASSIGN_OR_RETURN(auto data, text_extractors_v2::get_excel_preview(file->string(), limits));
        return text_extractors_v2::to_json(data);
      },
      State<state::AppState>{"state"}, Arg<std::string>{"file_path"}, Arg<std::optional<std::uint64_t>>{"max_rows"},
      Arg<std::optional<std::uint64_t>>{"max_cols"}, Arg<std::optional<std::uint64_t>>{"max_sheets"});
}

// Differs from the previews in that a refused path is not an error of the command: the refusal is
// put into the debug answer itself, so the page has a report to show either way.
void register_pdf_debug_command(ipc::CommandRegistry& registry) {
  registry.add(
      "debug_pdf_extraction", CommandMode::Task,
      [](std::string file_path, AppStatePtr s) -> CommandResult {
        auto file = previewable_local_file(*s, file_path);
        // Must come before the general test below, which would report a missing file as a refused
        // one. There is no resolved path in this case, so the page's own text is used.
        if (!file.ok() && file.error().kind() == core::ErrorKind::NotFound)
          return text_extractors_v2::debug_pdf_extraction(file_path);  // answers that nothing is there
        // Takes every failure left over and reports it under the path the page sent, with the full
        // reason.
        if (!file.ok()) return text_extractors_v2::debug_pdf_refused(file_path, file.error().full_message());
        // Both failing cases have returned by now, so file holds a path.
        return text_extractors_v2::debug_pdf_extraction(file->string());
      },
      Arg<std::string>{"filePath"}, State<state::AppState>{"state"});
}

}  // namespace velmor::commands
