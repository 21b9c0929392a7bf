/*
 * Builds the tables for the nested search answer, from the outer value list down to single hits.
 * Each level names the next as a member, so reading a SearchQueryResponse reaches all four tables.
 */
#include "graph_api/search_records.h"

namespace velmor::graph_api {

using core::json::Record;

// The resource is bound as raw JSON, so a hit with an odd resource does not fail the whole answer;
// the caller converts hits one at a time.
const Record<SearchHit>& SearchHit::json_table() {
  static const auto table = Record<SearchHit>("SearchHit")
                                .optional("hitId", &SearchHit::hit_id)
                                .required("resource", &SearchHit::resource);
  return table;
}

// Here hits and total may stay empty, while moreResultsAvailable falls back to the member's
// initial false.
const Record<SearchHitsContainer>& SearchHitsContainer::json_table() {
  static const auto table = Record<SearchHitsContainer>("SearchHitsContainer")
                                .optional("hits", &SearchHitsContainer::hits)
                                .optional("total", &SearchHitsContainer::total)
                                .defaulted("moreResultsAvailable", &SearchHitsContainer::more_results_available);
  return table;
}

const Record<SearchResponseItem>& SearchResponseItem::json_table() {
  static const auto table =
      Record<SearchResponseItem>("SearchResponseItem").defaulted("hitsContainers", &SearchResponseItem::hits_containers);
  return table;
}

const Record<SearchQueryResponse>& SearchQueryResponse::json_table() {
  static const auto table =
      Record<SearchQueryResponse>("SearchQueryResponse").defaulted("value", &SearchQueryResponse::value);
  return table;
}

}  // namespace velmor::graph_api
