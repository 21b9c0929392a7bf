#pragma once
// The stages of one search, the state they share and the report of each.

#include "core/result.h"
#include "search/search_result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmor::search {

struct SearchStageInfo {
  std::string name;
  std::size_t input_count = 0;
  std::size_t output_count = 0;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::string> details;  // never set by this pipeline
};

struct SearchPipelineMetadata {
  std::vector<SearchStageInfo> stages;
  std::uint64_t total_elapsed_ms = 0;
  std::optional<std::size_t> unique_files;
  std::optional<std::map<std::string, std::size_t>> source_counts;  // keyed by the source type's text form
};

nlohmann::json to_json(const SearchStageInfo& info);
// "source_counts" is left out when absent.
nlohmann::json to_json(const SearchPipelineMetadata& metadata);

struct SearchContext {
  std::string query;
  std::optional<std::vector<SourceType>> source_types;
  std::size_t limit = 0;
  std::vector<SearchResult> keyword_results;
  std::vector<SearchResult> vector_results;
  std::vector<SearchResult> results;
  SearchPipelineMetadata metadata;
};

class SearchStage {
 public:
  virtual ~SearchStage() = default;
  virtual std::string name() const = 0;
  virtual core::Status execute(SearchContext& context) = 0;
};

// Called as each stage ends; may be called from any thread.
using StageObserver = std::shared_ptr<std::function<void(const SearchStageInfo&)>>;

class SearchPipeline {
 public:
  SearchPipeline& add_stage(std::unique_ptr<SearchStage> stage);
  SearchPipeline& with_observer(StageObserver observer);
  // Runs the stages in order; the first stage error ends the run.
  core::Status run(SearchContext& context);

 private:
  std::vector<std::unique_ptr<SearchStage>> stages_;
  StageObserver observer_;
};

}  // namespace velmor::search
