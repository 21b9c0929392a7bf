/*
 * Swaps two characters in a copy of the id, so its length stays the same.
 */
#include "graph_api/graph_id.h"

namespace velmor::graph_api {

std::string escape_graph_id(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (c == '+') c = '_';
    else if (c == '/') c = '-';
  }
  return out;
}

}  // namespace velmor::graph_api
