#pragma once
// Web pages as Markdown: parsed by the HTML5 rules (gumbo), the body walked
// element by element, framed with the title, the description and keyword
// metadata and the page's links.

#include "core/cancellation.h"
#include "core/result.h"
#include "text_extractors_v2/document.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

struct GumboInternalNode;

namespace velmor::text_extractors_v2 {

// The Markdown of one element of a parsed page.
std::string html_to_markdown(const GumboInternalNode* element);
// Every text node below the element, joined, with runs of white space as
// single blanks and none at either end.
std::string element_text(const GumboInternalNode* element);

// Elements nested deeper than this lose their tags before parsing and keep
// only their text: the parser's work per tag grows with the depth.
inline constexpr std::size_t kMaxHtmlNesting = 256;

// The HTML text with every tag past kMaxHtmlNesting open elements taken out
// (text, comments and the shallower markup stay); one pass, linear in the size.
std::string flatten_deep_nesting(std::string_view html);

// A whole HTML text as the extracted document of the file `name` (the size
// is the text's byte length).
ExtractedDocument html_document(std::string_view html, const std::string& name, std::uint64_t max_tokens);
// The same, ending between steps with a Cancelled error once `stop` is cancelled.
core::Result<ExtractedDocument> html_document(std::string_view html, const std::string& name, std::uint64_t max_tokens,
                                              const core::CancellationToken& stop);

// The HTML branch of the dispatcher.
core::Result<ExtractedDocument> extract_html(const std::filesystem::path& path, std::uint64_t max_tokens,
                                             const core::CancellationToken& stop = core::CancellationToken::none());

}  // namespace velmor::text_extractors_v2
