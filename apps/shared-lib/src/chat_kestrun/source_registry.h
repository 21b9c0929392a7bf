#pragma once
// The numbered sources of one turn that answers cite as [N]: filled from the
// pinned context and from tool results, offered to the model as a catalogue
// before every request, and checked against the answer's markers after the run.

#include "chat_kestrun/chat_config.h"
#include "core/mutex.h"
#include "kestrun/middleware.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::chat_kestrun {

// One source as the answer and the stored message carry it.
struct Citation {
  std::string citation_type;  // file, calendar, email, teams, note, web
  std::uint64_t ref_number = 0;
  std::int64_t id = 0;
  std::string name;
  std::string path;
  std::string tool_name;
  std::optional<std::string> excerpt;
  std::optional<float> relevance_score;
  std::string origin = "toolresult";  // or "recall"
  std::optional<std::string> start_datetime;
  std::optional<std::string> end_datetime;
  std::optional<std::string> location;
  std::optional<std::string> section_title;
  std::optional<std::int64_t> page_number;
};

nlohmann::ordered_json to_json(const Citation& citation);

class SourceRegistry {
 public:
  std::size_t size() const;
  bool contains(std::string_view citation_type, std::int64_t id) const;
  // Gives the source the next number; none (and nothing registered) when
  // its (type, id) was seen before.
  std::optional<std::uint64_t> register_source(Citation citation);
  std::vector<Citation> entries() const;

 private:
  mutable core::Mutex mu_;
  std::vector<std::pair<std::string, std::int64_t>> seen_ VELMOR_GUARDED_BY(mu_);
  std::vector<Citation> sources_ VELMOR_GUARDED_BY(mu_);
};

// "[N]" markers of one or two digits.
std::size_t count_citation_markers(std::string_view text);

// The catalogue block appended to the system prompt; empty for no sources.
std::string source_catalog(const std::vector<Citation>& sources);

// Registers what one tool result names; answers the new sources in order.
std::vector<Citation> register_result_sources(SourceRegistry& registry, const std::string& tool_name,
                                              const nlohmann::json& arguments, std::string_view result_text,
                                              const IndexedFileLookup& lookup);

// A text part of a tool result that starts with the "Fuente [N]: ..." lines
// this middleware put in front: (those lines, the rest). The rest is the
// whole text when there are none.
std::pair<std::string_view, std::string_view> split_source_preamble(std::string_view text);

class SourceRegistryMiddleware final : public kestrun::Middleware {
 public:
  SourceRegistryMiddleware(std::shared_ptr<SourceRegistry> registry, IndexedFileLookup lookup)
      : registry_(std::move(registry)), lookup_(std::move(lookup)) {}

  void before_request(const kestrun::Uuid& run_id, const kestrun::Uuid& step_id, kestrun::ModelRequest& request,
                      const kestrun::CancellationToken& cancel) override;
  void on_tool_result(const kestrun::Uuid& run_id, const kestrun::Uuid& step_id, const std::string& name,
                      const nlohmann::json& args, kestrun::ToolOutput& result,
                      const kestrun::CancellationToken& cancel) override;

 private:
  std::shared_ptr<SourceRegistry> registry_;
  IndexedFileLookup lookup_;
  std::once_flag logged_;
};

// The system value as one text (sections joined with "\n\n").
std::string system_text(const std::optional<kestrun::SystemValue>& system);

}  // namespace velmor::chat_kestrun
