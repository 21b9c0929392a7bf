#pragma once
// The row a search answers, shared by every stage.

#include "embeddings_v2/source_type.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::search {

using embeddings_v2::SourceType;

// Which candidate list a row came from.
enum class MatchKind : std::uint8_t { Keyword = 0, Vector = 1, Both = 2 };

// The title a row gets when nothing better is known.
constexpr std::string_view source_fallback_label(SourceType t) {
  switch (t) {
    case SourceType::LocalFile: return "File";
    case SourceType::Calendar: return "Calendar";
    case SourceType::Email: return "Email";
    case SourceType::TeamsMessage: return "Teams Message";
    case SourceType::TeamsChat: return "Teams Chat";
    case SourceType::OneNotePage: return "OneNote";
    case SourceType::OneDriveFile: return "OneDrive";
  }
  return "File";
}

struct SearchResult {
  std::string content_id;
  SourceType source_type = SourceType::LocalFile;
  std::int64_t local_id = 0;
  std::string title;  // the section title until the titles are loaded
  std::string content;
  std::optional<std::string> section_title;
  std::optional<std::int32_t> page_number;
  float score = 0.0f;  // retrieval score, then fused score, then model score
  MatchKind match_kind = MatchKind::Keyword;
};

}  // namespace velmor::search
