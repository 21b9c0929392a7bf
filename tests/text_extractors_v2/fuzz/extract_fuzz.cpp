// libFuzzer target: any bytes, as a file of any extension the dispatcher
// knows (and one it does not), through extract_by_extension. The first byte
// picks the extension, the second the token limit, the rest is the file.

#include "text_extractors_v2/extract.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

constexpr const char* kExtensions[] = {
    "pdf", "doc", "docx", "ppt", "pptx", "xlsx", "xls", "html", "htm", "xhtml", "json", "csv", "xml", "yaml",
    "yml", "txt", "md", "toml", "ini", "cfg", "log", "rst", "tex", "rtf", "rs", "py", "js", "ts", "jsx", "tsx",
    "java", "c", "cpp", "h", "hpp", "cs", "go", "rb", "php", "swift", "kt", "scala", "r", "m", "sh", "bash",
    "zsh", "fish", "ps1", "bat", "cmd", "sql", "graphql", "proto", "css", "scss", "sass", "less", "xlsb", "ods", ""};
constexpr std::uint64_t kLimits[] = {0, 1, 7, 100, 30'000};

std::filesystem::path g_dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmor-fuzz-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  g_dir = tmpl;
  // The logger writes under the data directory: keep it out of the real home.
  ::setenv("HOME", tmpl.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (g_dir / "data").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const char* ext = kExtensions[data[0] % std::size(kExtensions)];
  const std::uint64_t limit = kLimits[data[1] % std::size(kLimits)];
  const auto path = g_dir / (std::string("input") + (*ext ? "." : "") + ext);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 2), static_cast<std::streamsize>(size - 2));
  }
  auto doc = velmor::text_extractors_v2::extract_by_extension(path, limit);
  if (doc.ok() && doc->content.size() > (1u << 30)) std::abort();  // keeps the result alive
  return 0;
}
