// libFuzzer target: any bytes as a web page, straight into the HTML path
// (the nesting bound, the parser and the Markdown walk), in memory. The
// bound must keep the output's text and never grow the input.

#include "text_extractors_v2/html.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The logger writes under the data directory: keep it out of the real home.
  ::setenv("HOME", "/tmp", 1);
  ::setenv("XDG_DATA_HOME", "/tmp/velmor-html-fuzz", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  const std::string bounded = velmor::text_extractors_v2::flatten_deep_nesting(page);
  if (bounded.size() > page.size()) std::abort();
  (void)velmor::text_extractors_v2::html_document(page, "fuzz.html", size % 2 ? 0 : 200);
  return 0;
}
