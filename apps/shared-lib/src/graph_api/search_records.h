#pragma once
// The answer of a search query: items, their containers of hits, and each
// hit's resource kept as an unread JSON value.

#include "core/json_record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmor::graph_api {

struct SearchHit {
  std::optional<std::string> hit_id;
  nlohmann::json resource;  // required, null included
  bool operator==(const SearchHit&) const = default;
  static const core::json::Record<SearchHit>& json_table();
};

struct SearchHitsContainer {
  std::optional<std::vector<SearchHit>> hits;
  std::optional<std::uint32_t> total;
  bool more_results_available = false;
  bool operator==(const SearchHitsContainer&) const = default;
  static const core::json::Record<SearchHitsContainer>& json_table();
};

struct SearchResponseItem {
  std::vector<SearchHitsContainer> hits_containers;
  bool operator==(const SearchResponseItem&) const = default;
  static const core::json::Record<SearchResponseItem>& json_table();
};

struct SearchQueryResponse {
  std::vector<SearchResponseItem> value;
  bool operator==(const SearchQueryResponse&) const = default;
  static const core::json::Record<SearchQueryResponse>& json_table();
};

}  // namespace velmor::graph_api
