#pragma once
// Teams messages in the unified index on demand, through the shared
// content-index helper with the Teams texts.

#include "embeddings/content_index.h"

#include <string_view>

namespace velmor::sync_v2::teams {

inline constexpr std::string_view kTeamsModule = "teams";

inline constexpr embeddings::ContentIndex kTeamsIndex{
    .type = embeddings_v2::SourceType::TeamsMessage,
    .log_module = kTeamsModule,
    .noun = "message",
    .min_bytes = 1,
    .timed_log = true,
    .fts_name = "Teams",
    .rebuilt_log = "Teams FTS index rebuilt with {} entries",
};

}  // namespace velmor::sync_v2::teams
