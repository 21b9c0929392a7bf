// Benchmark (not a test): a fresh read of a cached 500-event month through
// GraphCache::get_or_fetch, beside the bare primary-key SELECT of the same
// row read into the same 500 events (the plain JSON parse and conversion) in
// the same run, in microseconds per call.

#include "bench_support.h"
#include "calendar/calendar_api.h"
#include "calendar/graph_cache.h"
#include "graph_api/calendar_event.h"
#include "logger/log_state.h"
#include "store/schema.h"
#include "store/sqlite/store.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace velmor;
using Clock = std::chrono::steady_clock;
using Events = std::vector<graph_api::CalendarEvent>;

// Builds the 500 events by way of JSON and the record's own conversion, so they hold what that
// conversion keeps. The id, subject and link carry the index; the other fields are the same in
// each event.
Events month_of_events() {
  Events events;
  for (int i = 0; i < 500; ++i) {
    nlohmann::json e = {
        {"id", fmt::format("AAMkAGI2TG93AAA{:08}=", i)},
        {"subject", fmt::format("Clase {} de matemáticas", i)},
        {"bodyPreview", "Repaso del tema y ejercicios para la próxima semana."},
        {"body", {{"contentType", "html"}, {"content", "<p>Repaso del tema y ejercicios para la próxima semana.</p>"}}},
        {"start", {{"dateTime", "2025-03-04T09:00:00.0000000"}, {"timeZone", "UTC"}}},
        {"end", {{"dateTime", "2025-03-04T10:00:00.0000000"}, {"timeZone", "UTC"}}},
        {"location", {{"displayName", "Aula 12"}}},
        {"isAllDay", false},
        {"organizer", {{"emailAddress", {{"name", "Usuaria Uno"}, {"address", "uno@edu.example"}}}}},
        {"attendees",
         {{{"emailAddress", {{"name", "Usuario Dos"}, {"address", "dos@edu.example"}}}, {"type", "required"}},
          {{"emailAddress", {{"name", "Usuaria Tres"}, {"address", "tres@edu.example"}}}, {"type", "optional"}}}},
        {"importance", "normal"},
        {"showAs", "busy"},
        {"webLink", fmt::format("https://calendar.example.org/item/{}", i)}};
    // value() takes the event out of the result; the JSON above is fixed, so a failure here would
    // mean the record no longer accepts this shape.
    events.push_back(core::json::from_value<graph_api::CalendarEvent>(e).value());
  }
  return events;
}

// Mean time of `calls` runs in one timed stretch. A false from `body` aborts the program, so a
// wrong or short answer cannot end up in a figure.
double micros_per_call(int calls, const std::function<bool()>& body) {
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i)
    if (!body()) std::abort();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;
}

}  // namespace

int main() {
  // A writable array and not a pointer to a literal, because mkdtemp replaces the X's in place.
  // From then on `tmpl` holds the real path, which is why `dir` and HOME are set from it
  // afterwards.
  char tmpl[] = "/tmp/velmor-graph-cache-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir(tmpl);
  // The log and the data stay inside the scratch folder.
  setenv("HOME", tmpl, 1);
  setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
  logger::reset_for_tests();
  int status = 0;
  {
    // The inner scope ends the life of the cache and the store before the folder that holds their
    // database is removed.
    auto opened = store::Store::open(dir / "velmor.db");
    if (!opened.ok() || !store::create_schema(*opened).ok()) return 1;
    auto cache = std::make_shared<calendar::GraphCache>(*opened);
    const std::string key = "calendar:events:2025-03";
    // An hour of life against a short run, so the entry is meant to stay fresh through all the
    // rounds.
    if (!cache->put(key, "calendar", month_of_events(), std::chrono::seconds(3600)).ok()) return 1;
    // The fetch handed to get_or_fetch can supply no events, so the 500 that `ours` checks for can
    // come only from the stored row and not from a quiet refill.
    const calendar::GraphCache::Fetch<Events> never = [] { return core::Result<Events>(core::Error("not cached")); };

    // Each side makes 50 calls in each of 15 rounds, 750 in all besides the warm-up. An odd number
    // of rounds puts one measured round exactly in the middle of the sorted figures.
    constexpr int kCalls = 50;
    constexpr int kRounds = 15;
    const auto ours = [&] {
      auto events = cache->get_or_fetch<Events>(key, "calendar", std::chrono::seconds(900), never);
      return events.ok() && events->size() == 500;
    };
    // Skips the cache class but ends with the same product, 500 converted events, so the
    // difference between the two is what the class itself costs.
    const auto bare = [&] {
      auto rows = opened->fetch_rows(
          "SELECT data_json, expires_at, last_refreshed_at FROM graph_cache WHERE cache_key = ?", {key}, 1);
      // front() needs a row, so an empty answer has to leave first.
      if (!rows.ok() || rows->empty()) return false;
      // The same work the cache does for its caller: the row's text to events.
      auto events = core::json::from_value<Events>(nlohmann::json::parse(rows->front().value(0).text()));
      return events.ok() && events->size() == 500;
    };
    // The row's read alone: the floor under both.
    const auto select_only = [&] {
      // Touches the text without parsing it, so parsing and conversion stay out of this figure.
      auto rows = opened->fetch_rows(
          "SELECT data_json, expires_at, last_refreshed_at FROM graph_cache WHERE cache_key = ?", {key}, 1);
      return rows.ok() && !rows->empty() && !rows->front().value(0).text().empty();
    };
    // Both sides warm, then alternated rounds (which goes first alternates
    // too), so neither pays the other's cache misses; the medians are the figure.
    micros_per_call(kCalls, ours);
    micros_per_call(kCalls, bare);
    std::vector<double> cached_us, bare_us, ratios, select_us;
    for (int round = 0; round < kRounds; ++round) {
      // Runs first in each round, outside the alternation, since it enters no ratio and is only
      // printed by itself.
      select_us.push_back(micros_per_call(kCalls, select_only));
      double c = 0, b = 0;
      // Rounds 0, 2 and so on to 14 start with the cache (8 of them), the other 7 with the bare
      // read.
      if (round % 2 == 0) {
        c = micros_per_call(kCalls, ours);
        b = micros_per_call(kCalls, bare);
      } else {
        b = micros_per_call(kCalls, bare);
        c = micros_per_call(kCalls, ours);
      }
      cached_us.push_back(c);
      bare_us.push_back(b);
      // Dividing within a round compares neighbours in time, so a slow spell of the machine weighs
      // on both: 600 against 500 us gives 1.20. The printed factor is the median of these ratios,
      // which need not equal the ratio of the two medians.
      ratios.push_back(c / b);
    }
    fmt::print("get_or_fetch (fresh, 500 events) {:.1f} us/call; bare SELECT read into the same events {:.1f} us/call "
               "(x{:.2f}, medians of {} alternated rounds; ratios {:.2f}..{:.2f})\n",
               bench::median(cached_us), bench::median(bare_us), bench::median(ratios), kRounds,
               *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    fmt::print("the row's SELECT alone (the floor under both) {:.1f} us/call\n", bench::median(select_us));
  }
  // Past this scope the database is closed; the error code keeps a failed removal from throwing.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
