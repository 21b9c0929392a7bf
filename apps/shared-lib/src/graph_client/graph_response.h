#pragma once
// The page object of every Graph list: items under `value`, and the link to
// the next page, a complete URL, when there is one.

#include "core/json_record.h"

#include <optional>
#include <string>
#include <vector>

namespace velmor::graph_client {

template <class T>
struct GraphResponse {
  std::vector<T> value;
  std::optional<std::string> next_link;

  static const core::json::Record<GraphResponse>& json_table() {
    static const auto table = core::json::Record<GraphResponse>("GraphResponse")
                                  .required("value", &GraphResponse::value)
                                  .optional("@odata.nextLink", &GraphResponse::next_link);
    return table;
  }
};

}  // namespace velmor::graph_client
