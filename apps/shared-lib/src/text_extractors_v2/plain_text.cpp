/*
 * Wraps a text file's own content in the common document format as a single page. The type label
 * comes from the extension alone, and the content and token count come from one exact cut. A
 * failed read returns its error before any document is built.
 */
#include "text_extractors_v2/plain_text.h"

#include "text_extractors_v2/truncation.h"

#include <array>

namespace velmor::text_extractors_v2 {

std::string_view plain_text_document_type(std::string_view ext) {
  struct Row {
    std::string_view type;
    std::initializer_list<std::string_view> extensions;
  };
  static const std::array<Row, 10> rows = {{
      {"Markdown Document", {"md"}},
      {"CSV File", {"csv"}},
      {"JSON File", {"json"}},
      {"XML File", {"xml"}},
      {"YAML File", {"yaml", "yml"}},
      {"TOML File", {"toml"}},
      {"Source Code", {"rs", "py", "js", "ts", "java", "c", "cpp", "go", "rb", "php", "swift", "kt", "scala"}},
      {"SQL File", {"sql"}},
      {"Shell Script", {"sh", "bash", "zsh", "fish", "ps1", "bat", "cmd"}},
      {"Stylesheet", {"css", "scss", "sass", "less"}},
  }};
  // The comparison is exact, so the caller must pass lower case without a dot: "yml" gives "YAML
  // File", while "YML" falls through to "Plain Text".
  for (const auto& row : rows)
    for (auto e : row.extensions)
      if (e == ext) return row.type;
  return "Plain Text";
}

core::Result<ExtractedDocument> extract_plain_text(const std::filesystem::path& path, std::uint64_t max_tokens) {
  VELMOR_ASSIGN_OR_RETURN(std::string text, read_utf8_file(path));
  std::string ext = lower_extension(path);
  if (ext.empty()) ext = "txt";

  ExactCut cut = apply_exact_token_cut(std::move(text), max_tokens);
  ExtractedDocument doc;
  doc.metadata.page_count = 1;
  doc.metadata.file_size = file_size_of(path);
  doc.metadata.document_type = std::string(plain_text_document_type(ext));
  doc.metadata.title = file_name_or(path, "unknown.txt");
  doc.metadata.truncated = cut.truncated;
  doc.token_count = cut.token_count;
  // The page record copies the cut text and takes its size before the next line moves that text
  // away.
  doc.pages.push_back({cut.content, 1, cut.content.size()});
  doc.content = std::move(cut.content);
  doc.method = "plain-text-v2";
  return doc;
}

}  // namespace velmor::text_extractors_v2
