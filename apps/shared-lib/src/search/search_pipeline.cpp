/*
 * Runs the stages of a search one after another over a shared context, times each one and reports
 * it to the observer and the metadata. After the last stage it adds totals and counts per source,
 * then writes one log entry for the whole search. The JSON forms of the metadata are built here
 * too, and the log entry reuses the one for stages.
 */
#include "search/search_pipeline.h"

#include "logger/logger.h"

#include <chrono>
#include <set>

namespace velmor::search {
namespace {

// The steady clock can't jump when the system time is changed, so the difference is never
// negative. Part milliseconds are dropped.
std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

nlohmann::json to_json(const SearchStageInfo& info) {
  nlohmann::json j = nlohmann::json::object();
  j["name"] = info.name;
  j["input_count"] = info.input_count;
  j["output_count"] = info.output_count;
  j["elapsed_ms"] = info.elapsed_ms;
  j["details"] = info.details ? nlohmann::json(*info.details) : nlohmann::json(nullptr);
  return j;
}

// Absent `unique_files` is written as null, while absent `source_counts` has no key at all;
// readers must handle both.
nlohmann::json to_json(const SearchPipelineMetadata& metadata) {
  nlohmann::json stages = nlohmann::json::array();
  for (const SearchStageInfo& s : metadata.stages) stages.push_back(to_json(s));
  nlohmann::json j = nlohmann::json::object();
  j["stages"] = std::move(stages);
  j["total_elapsed_ms"] = metadata.total_elapsed_ms;
  j["unique_files"] = metadata.unique_files ? nlohmann::json(*metadata.unique_files) : nlohmann::json(nullptr);
  if (metadata.source_counts) j["source_counts"] = *metadata.source_counts;
  return j;
}

// Stages run in the order they are added, so retrieval has to come before fusion, and fusion
// before reranking.
SearchPipeline& SearchPipeline::add_stage(std::unique_ptr<SearchStage> stage) {
  stages_.push_back(std::move(stage));
  return *this;
}

SearchPipeline& SearchPipeline::with_observer(StageObserver observer) {
  observer_ = std::move(observer);
  return *this;
}

core::Status SearchPipeline::run(SearchContext& context) {
  const auto start = std::chrono::steady_clock::now();
  for (const auto& stage : stages_) {
    SearchStageInfo info;
    info.name = stage->name();
    info.input_count = context.results.size();
    const auto stage_start = std::chrono::steady_clock::now();
    // An error returns at once: the failed stage isn't recorded, and totals, counts and the
    // closing log entry are skipped, though earlier stages remain in the metadata.
    VELMOR_TRY(stage->execute(context));
    // Retrieval leaves `results` empty: its output is its candidates.
    info.output_count = context.results.empty()
                            ? context.keyword_results.size() + context.vector_results.size()
                            : context.results.size();
    info.elapsed_ms = ms_since(stage_start);
    // Both the pointer and the function it holds may be empty. The call must come before `info` is
    // moved into the metadata.
    if (observer_ && *observer_) (*observer_)(info);
    context.metadata.stages.push_back(std::move(info));
  }
  context.metadata.total_elapsed_ms = ms_since(start);

  // Ids are counted once but source counts go by row: three rows from two emails give 2 unique
  // files and a count of 3.
  std::set<std::string> ids;
  std::map<std::string, std::size_t> counts;
  for (const SearchResult& r : context.results) {
    ids.insert(r.content_id);
    ++counts[std::string(embeddings_v2::source_type_name(r.source_type))];
  }
  context.metadata.unique_files = ids.size();
  // With no results the counts stay absent instead of becoming an empty map, so their JSON key is
  // left out.
  context.metadata.source_counts.reset();
  if (!context.results.empty()) context.metadata.source_counts = std::move(counts);

  nlohmann::json stages = nlohmann::json::array();
  for (const SearchStageInfo& s : context.metadata.stages) stages.push_back(to_json(s));
  logger::write_log_entry(logger::kInfo, "search_pipeline", "Search completed",
                          nlohmann::json{{"query", context.query},
                                         {"stages", std::move(stages)},
                                         {"total_ms", context.metadata.total_elapsed_ms}});
  return core::Status();
}

}  // namespace velmor::search
