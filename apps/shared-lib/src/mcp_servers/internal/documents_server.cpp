/*
 * Builds the tool server for office documents and runs its calls. Seventeen tools go through
 * add_python, which resolves and checks the paths a tool may write, hands the request as JSON to a
 * handler script through try_python, and reports written files when the answer is not an error.
 * OCR, image description and the structure summary are handled in C++ instead. The handlers that
 * need services share one DocumentsState, filled in before the first registration and only read
 * afterwards. Expected failures travel back as JSON error text, so the model sees them as an
 * ordinary tool answer.
 */
#include "mcp_servers/internal/onedrive_resolver.h"
#include "mcp_servers/internal/documents_server.h"

#include "logger/logger.h"
#include "mcp_servers/internal/document_description.h"
#include "mcp_servers/internal/document_records.h"
#include "mcp_servers/internal/docx_images.h"
#include "mcp_servers/internal/pdf_ocr.h"
#include "mcp_servers/internal/tool_error.h"
#include "python_runtime/app_runtime.h"
#include "python_runtime/runner.h"
#include "python_runtime/slot.h"
#include "text_extractors_v2/pdf_library.h"
#include "vision/models_dir.h"
#include "vision/phi3_vision.h"
#include "vision/vision_client.h"

#include <fmt/format.h>

#include <system_error>

namespace velmor::mcp_servers {
namespace fs = std::filesystem;
namespace {

constexpr const char* kDocumentsServerModule = "documents";
// Each of these prefixes needs exactly one {} for the message. prefixed_error formats them at run
// time, so the compiler does not catch a wrong placeholder.
constexpr const char* kExcel = "Excel requiere Python: {}";
constexpr const char* kWord = "Word requiere Python: {}";
constexpr const char* kPowerPoint = "PowerPoint requiere Python: {}";
constexpr const char* kPdf = "PDF requiere Python: {}";
// Time limits in seconds, handed to run_python_script as timeout_seconds.
constexpr int kShort = 60;
constexpr int kLong = 180;

// Lives in a shared_ptr captured by the handlers, so it lasts as long as any of them.
// make_documents_server fills it by position, so the order of the members matters.
struct DocumentsState {
  std::shared_ptr<python_runtime::PythonRuntimeSlot> python;
  fs::path data_dir;
  // What the cloud vision client is built from.
  vision::VisionClientContext vision;
  // Local copies of OneDrive files named by the tools; none without a token holder.
  std::optional<onedrive_resolver::ResolverContext> onedrive;
  // May be empty; add_python tests it before any call to tell_written.
  FileWrittenCallback file_written;
};

// Given to the local Phi-3 engine only. The cloud engine passes no prompt, so a change here does
// not alter cloud OCR.
constexpr const char* kOcrPrompt =
    "Extract all visible text from this scanned PDF page. Preserve structure: headings, paragraphs, lists, and "
    "tables. Output only the extracted text, no descriptions or comments. If no legible text is found, respond "
    "with: [No legible text on this page]";

// Without a configuration there is nothing to build a client from, so the result is empty. Callers
// treat that as "not logged in" and decide themselves whether they need a client at all.
std::optional<vision::VisionClient> cloud_vision(const DocumentsState& state) {
  if (!state.vision.config) return std::nullopt;
  return vision::vision_client_ok(vision::create_vision_client(state.vision));
}

// Settles the file first, then the engine, and leaves the page work to ocr_document. The local
// model is preferred; the cloud client steps in when the models directory or the model itself
// cannot be had.
std::string pdf_ocr(const DocumentsState& state, const PdfOcrRequest& request, const core::CancellationToken& cancel) {
  fs::path document = request.path;
  auto cloud = cloud_vision(state);
  // With an error_code, exists does not throw on file system errors: a path that cannot be
  // examined counts as absent. Only the file name is looked up in OneDrive, so for /docs/scan.pdf
  // the search is for "scan.pdf" and the folder plays no part.
  std::error_code ec;
  // A path not on disk may name a synced OneDrive file.
  if (!fs::exists(document, ec) && state.onedrive)
    if (auto local = onedrive_resolver::resolve_document_path(*state.onedrive, document.filename().string()))
      document = *local;
  if (!fs::exists(document, ec)) return tool_error_json(fmt::format("PDF file not found: {}", request.path));
  if (!text_extractors_v2::pdfium_library_valid())
    return tool_error_json("PDFium library not installed. Restart the app to trigger automatic download.");
  // Used for the log line only; ocr_document receives the request itself.
  const std::uint64_t budget = request.max_pages ? std::min(*request.max_pages, kOcrMostPages) : kOcrDefaultPages;
  logger::info("pdf_ocr", fmt::format("Starting OCR for {} (max {} pages)", document.string(), budget));

  const std::string no_client = "No vision client available. Please log in to use cloud OCR.";
  OcrEngine engine;
  auto cloud_engine = [&](const vision::VisionClient& c) {
    // The client is captured by copy because the engine is stored and called after this helper
    // returns. A page that cannot be encoded gives an error for that call, before anything is
    // sent.
    return OcrEngine{c.model + " Vision", [c](const vision::Image& page) -> core::Result<std::string> {
                       auto png = vision::encode_image_png(page);
                       if (!png.ok())
                         return png.error().outermost().prefixed("Failed to encode image as PNG");
                       return vision::gpt4o_ocr_page_image(*c.client, c.model, *png);
                     }};
  };
  if (auto models = vision::get_models_dir(); models.ok()) {
    auto loaded = vision::phi3_load_models(*models);
    if (loaded.ok()) {
      logger::info("pdf_ocr", "Using Phi-3-Vision for OCR");
      // The closure shares ownership of the executor, which keeps the loaded model alive after
      // `loaded` goes out of scope at the end of this block.
      std::shared_ptr<vision::Phi3VisionExecutor> executor(std::move(*loaded));
      engine = OcrEngine{"Phi-3-Vision", [executor](const vision::Image& page) {
                           return vision::phi3_caption_request(*executor, page, kOcrPrompt);
                         }};
    } else {
      logger::warn("pdf_ocr", fmt::format("Phi-3-Vision not available: {}. Trying cloud vision fallback.",
                                          loaded.error().message()));
      if (!cloud) return tool_error_json(no_client);
      logger::info("pdf_ocr", fmt::format("Using {} for OCR (fallback)", cloud->model));
      engine = cloud_engine(*cloud);
    }
  } else {
    if (!cloud) return tool_error_json(no_client);
    logger::info("pdf_ocr", fmt::format("Using {} for OCR (no models dir)", cloud->model));
    engine = cloud_engine(*cloud);
  }
  return ocr_document(request, document, engine, cancel);
}

// The message is a format argument, so braces inside it are not interpreted: kExcel with "x{1}"
// gives "Excel requiere Python: x{1}".
std::string prefixed_error(const char* prefix, const std::string& message) {
  return tool_error_json(fmt::format(fmt::runtime(prefix), message));
}

// Waits for the runtime, takes the script turn, verifies the script, then runs it. A failure at
// any of these steps becomes a prefixed error answer. On success the script's own output is
// returned unread, so it may still describe a failure, which is why add_python looks into it.
template <class Request>
std::string try_python(const DocumentsState& state, const char* prefix, const char* script, const char* operation,
                       const Request& request, int timeout_seconds, const core::CancellationToken& cancel) {
  // Called early, the tool waits for the set-up that runs behind the window.
  std::shared_ptr<const python_runtime::PythonRuntime> runtime =
      state.python ? state.python->get_when_set_up(cancel) : nullptr;
  // A missing slot and a runtime that did not become available both end here, so state.python can
  // be dereferenced below.
  if (!runtime) {
    logger::warn(kDocumentsServerModule, "Python runtime not available");
    return prefixed_error(prefix, "El entorno de Python no está disponible. Las funciones de Office requieren Python.");
  }
  // Kept in a variable because it is needed twice: as the script's input and, after a failure, to
  // work out the guidance.
  const std::string text = core::json::to_text(request);
  logger::debug(kDocumentsServerModule, fmt::format("try_python: {} {}", script, operation));
  // One script at a time across the application; the time limit starts
  // only once this call's own script starts.
  auto turn = state.python->script_turn(cancel);
  // `turn` stays in scope until the function returns, so the verification and the run both happen
  // while it is held. As an unnamed temporary it would be gone before the script started.
  if (!turn.ok()) return prefixed_error(prefix, turn.error().message());
  // Only the script this build shipped runs, never a changed copy.
  if (auto verified = python_runtime::verify_shipped_script(runtime->scripts_dir, script); !verified.ok())
    return prefixed_error(prefix, verified.error().message());
  auto answer = python_runtime::run_python_script(*runtime, script, operation, text, timeout_seconds, cancel);
  if (answer.ok()) return std::move(*answer);
  logger::warn(kDocumentsServerModule,
               fmt::format("Python {} {} failed: {}", script, operation, answer.error().message()));
  return prefixed_error(prefix, python_runtime::office_tool_guidance(script, operation, text, answer.error()));
}

// Rewrites a target path of a writing tool to its resolved form; answers
// the refusal when it lies in our data directory.
std::optional<std::string> check_field(std::string& path, const fs::path& data_dir) {
  // The path is overwritten only on success; a refusal leaves the request as it came.
  auto resolved = writable_document_path(path, data_dir);
  if (!resolved.ok()) return resolved.error().message();
  path = std::move(*resolved);
  return std::nullopt;
}

// An absent optional path is no error: there is nothing to resolve, and the script sees the field
// as absent.
std::optional<std::string> check_field(std::optional<std::string>& path, const fs::path& data_dir) {
  if (!path) return std::nullopt;
  return check_field(*path, data_dir);
}

// An answer of a failed call: an object with "error" true or "success" false.
bool is_error_answer(const std::string& answer) {
  // Parsing with exceptions turned off yields a discarded value for text that is not JSON. That is
  // not an object, so plain text counts as a success.
  const nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, false);
  if (!parsed.is_object()) return false;
  auto error = parsed.find("error");
  // Any "error" value other than null or false marks a failure: {"error": "x"} and even {"error":
  // ""} do, while {"error": false} goes on to the "success" test.
  if (error != parsed.end() && !error->is_null() && !(error->is_boolean() && !error->get<bool>())) return true;
  auto success = parsed.find("success");
  return success != parsed.end() && success->is_boolean() && !success->get<bool>();
}

void tell_written(const DocumentsState& state, const std::string& path) {
  std::error_code ec;
  // The test is whether a regular file exists, not whether this call changed it.
  if (!path.empty() && fs::is_regular_file(path, ec)) state.file_written(fs::path(path));
}
void tell_written(const DocumentsState& state, const std::optional<std::string>& path) {
  if (path) tell_written(state, *path);
}

// The trailing member pointers name the request fields that the tool may write. They drive both
// the check before the run and the report after it, so a writing tool registered without them gets
// neither.
template <class Request, class... Fields>
void add_python(ToolServer& server, std::shared_ptr<const DocumentsState> state, const char* name,
                const char* prefix, const char* script, const char* operation, int timeout_seconds,
                Fields Request::*... targets) {
  // The handler outlives this call and keeps the const char* arguments as bare pointers, so they
  // have to point to string literals or other static storage.
  server.add_typed<Request>(
      documents_tool_definition(name),
      [=](Request request, const core::CancellationToken& cancel) -> std::string {
        // The fold below visits the fields from left to right and stops checking after the first
        // refusal: if `path` is refused, `output_path` is not even resolved. For the reading tools
        // the pack is empty, nothing is checked and the path goes to the script as given.
        std::optional<std::string> refused;
        ((refused = refused ? refused : check_field(request.*targets, state->data_dir)), ...);
        if (refused) return tool_error_json(*refused);
        std::string answer = try_python(*state, prefix, script, operation, request, timeout_seconds, cancel);
        if (state->file_written && !is_error_answer(answer)) (tell_written(*state, request.*targets), ...);
        return answer;
      });
}

// Compares whole path components, not characters, so /data/app2 is not inside /data/app although
// the strings share a prefix. The root itself counts as inside. Both paths have to be resolved
// beforehand, since ".." and symlinks are not interpreted here.
bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

core::Result<std::string> writable_document_path(const std::string& path, const fs::path& data_dir) {
  std::error_code ec;
  // Resolving comes before the comparison so that a symlink or ".." cannot hide the real target:
  // with data directory /home/u/.app, the path /home/u/docs/../.app/x.db becomes /home/u/.app/x.db
  // and is refused.
  const fs::path resolved = fs::weakly_canonical(fs::path(path), ec);
  if (ec) return core::Error(fmt::format("No se pudo resolver la ruta {}: {}", path, ec.message()));
  // An empty data directory turns the check off; the path is then only resolved.
  if (!data_dir.empty()) {
    const fs::path root = fs::weakly_canonical(data_dir, ec);
    if (!ec && inside(resolved, root))
      return core::Error(fmt::format(
          "Ruta no permitida: {} está dentro del directorio de datos de la aplicación", resolved.string()));
  }
  return resolved.string();
}

std::shared_ptr<ToolServer> make_documents_server(const CatalogServices& services) {
  auto state = std::make_shared<DocumentsState>(
      DocumentsState{services.python, services.data_dir, vision::VisionClientContext{services.config, services.tokens},
                     std::nullopt, services.file_written});
  // The resolver needs both services. With either one missing `onedrive` stays empty, and OCR
  // looks for files on disk only.
  if (services.token_manager && services.store)
    state->onedrive = onedrive_resolver::ResolverContext{services.data_dir, services.store, services.token_manager,
                                                         services.graph_base};
  auto server = std::make_shared<ToolServer>("documents", "documents_server");
  ToolServer& s = *server;

  add_python<ExcelCreateRequest>(s, state, "excel_create", kExcel, "excel_handler.py", "create", kShort,
                                 &ExcelCreateRequest::path);
  add_python<ExcelReadRequest>(s, state, "excel_read", kExcel, "excel_handler.py", "read", kLong);
  add_python<ExcelEditRequest>(s, state, "excel_edit", kExcel, "excel_handler.py", "edit", kShort,
                               &ExcelEditRequest::path);
  add_python<ExcelFindRequest>(s, state, "excel_find", kExcel, "excel_handler.py", "find", kLong);
  add_python<DocxCreateRequest>(s, state, "docx_create", kWord, "docx_handler.py", "create", kShort,
                                &DocxCreateRequest::path);
  add_python<DocxReadRequest>(s, state, "docx_read", kWord, "docx_handler.py", "read", kShort);
  add_python<DocxTableReadRequest>(s, state, "docx_table_read", kWord, "docx_handler.py", "table_read", kShort);
  add_python<DocxEditRequest>(s, state, "docx_edit", kWord, "docx_handler.py", "edit", kShort,
                              &DocxEditRequest::path);
  add_python<PptxCreateRequest>(s, state, "pptx_create", kPowerPoint, "pptx_handler.py", "create", kShort,
                                &PptxCreateRequest::path);
  add_python<PptxReadRequest>(s, state, "pptx_read", kPowerPoint, "pptx_handler.py", "read", kLong);
  add_python<PptxEditRequest>(s, state, "pptx_edit", kPowerPoint, "pptx_handler.py", "edit", kShort,
                              &PptxEditRequest::path);
  add_python<PdfReadRequest>(s, state, "pdf_read", kPdf, "pdf_handler.py", "read", kLong);
  // Both paths are listed, so input and output are each resolved and kept out of the data
  // directory.
  add_python<PdfMergeRequest>(s, state, "pdf_merge", kPdf, "pdf_handler.py", "merge", kShort, &PdfMergeRequest::path,
                              &PdfMergeRequest::output_path);
  add_python<PdfExtractPagesRequest>(s, state, "pdf_extract_pages", kPdf, "pdf_handler.py", "extract_pages", kShort,
                                     &PdfExtractPagesRequest::path, &PdfExtractPagesRequest::output_path);
  add_python<PdfRotateRequest>(s, state, "pdf_rotate", kPdf, "pdf_handler.py", "rotate", kShort,
                               &PdfRotateRequest::path, &PdfRotateRequest::output_path);
  add_python<PdfDeletePagesRequest>(s, state, "pdf_delete_pages", kPdf, "pdf_handler.py", "delete_pages", kShort,
                                    &PdfDeletePagesRequest::path, &PdfDeletePagesRequest::output_path);
  add_python<PdfReorderRequest>(s, state, "pdf_reorder", kPdf, "pdf_handler.py", "reorder", kShort,
                                &PdfReorderRequest::path, &PdfReorderRequest::output_path);
  // Registered directly because it needs no Python: the path is not passed through check_field and
  // no written file is reported.
  s.add_typed<PdfOcrRequest>(documents_tool_definition("pdf_ocr"),
                             [state](PdfOcrRequest request, const core::CancellationToken& cancel) {
                               return pdf_ocr(*state, request, cancel);
                             });
  s.add_typed<DocxExtractImagesRequest>(
      documents_tool_definition("docx_extract_images"),
      [state](DocxExtractImagesRequest request, const core::CancellationToken& cancel) {
        // The client is built anew for each call and may be empty. That becomes an error only if
        // the document has images to describe.
        auto described = describe_docx_images(request.path, request.max_images, request.page, cloud_vision(*state),
                                              cancel);
        if (!described.ok()) return tool_error_json(described.error().message());
        // dump throws on strings that are not valid UTF-8, which text taken from a document may
        // contain. The call then answers with an empty object instead of letting the exception
        // escape.
        try {
          return described->dump(2);
        } catch (const nlohmann::json::exception&) {
          return std::string("{}");
        }
      });
  // Captures no state, since the path is all it needs, and ignores the cancellation token.
  s.add_typed<DescribeDocumentRequest>(documents_tool_definition("describe_document"),
                                       [](DescribeDocumentRequest request, const core::CancellationToken&) {
                                         auto structure = describe_document_structure(request.path);
                                         if (!structure.ok()) return tool_error_json(structure.error().message());
                                         return describe_document_answer(*structure);
                                       });
  return server;
}

}  // namespace velmor::mcp_servers
