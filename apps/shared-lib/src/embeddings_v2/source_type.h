#pragma once
// The sources of the unified tables. The text form (the variant's name) is
// what the `source_type` columns hold.

#include <array>
#include <optional>
#include <string_view>

namespace velmor::embeddings_v2 {

enum class SourceType {
  LocalFile,
  Calendar,  // retired: nothing writes it, start-up deletes its rows
  Email,
  TeamsMessage,
  TeamsChat,
  OneNotePage,
  OneDriveFile,
};

inline constexpr std::array<SourceType, 7> kAllSourceTypes = {
    SourceType::LocalFile,   SourceType::Calendar,    SourceType::Email,       SourceType::TeamsMessage,
    SourceType::TeamsChat,   SourceType::OneNotePage, SourceType::OneDriveFile,
};

constexpr std::string_view source_type_name(SourceType t) {
  switch (t) {
    case SourceType::LocalFile: return "LocalFile";
    case SourceType::Calendar: return "Calendar";
    case SourceType::Email: return "Email";
    case SourceType::TeamsMessage: return "TeamsMessage";
    case SourceType::TeamsChat: return "TeamsChat";
    case SourceType::OneNotePage: return "OneNotePage";
    case SourceType::OneDriveFile: return "OneDriveFile";
  }
  return "LocalFile";
}

// The short tag of a source kind, written before a row id ("file:12") in the
// keys that merge hits of different lists.
constexpr std::string_view source_kind_tag(SourceType t) {
  switch (t) {
    case SourceType::LocalFile: return "file";
    case SourceType::Calendar: return "cal";
    case SourceType::Email: return "email";
    case SourceType::TeamsMessage: return "teams_msg";
    case SourceType::TeamsChat: return "teams_chat";
    case SourceType::OneNotePage: return "note";
    case SourceType::OneDriveFile: return "drive";
  }
  return "file";
}

constexpr std::optional<SourceType> parse_source_type(std::string_view text) {
  for (SourceType t : kAllSourceTypes)
    if (source_type_name(t) == text) return t;
  return std::nullopt;
}

}  // namespace velmor::embeddings_v2
