// Next-run evaluations per second over an expression table in UTC and Mexico
// City, beside the reference evaluator's nextRun on the same table in the
// same run; then the due-task query over 10,000 scheduled tasks.

#include "core/time.h"
#include "cron_runner/cron_runner.h"
#include "cron_scheduler/cron_schedule.h"
#include "store/schema.h"
#include "store/sqlite/store.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace core = velmor::core;
namespace cron = velmor::cron_scheduler;
namespace store = velmor::store;

namespace {

// Covers steps, ranges, lists and day names, and rules that match rarely: from the start below, 29
// February next occurs in 2028, so the search has to cross years.
const std::vector<std::string> kExpressions = {
    "0 9 * * 1",     "*/30 * * * *", "0 9 * * 1-5",   "0 18 * * *",     "0 0 1 * *",   "15 10 15 * 1",
    "0 0 29 2 *",    "5,35 8-17 * * MON-FRI", "0 */4 1-10 */2 *", "59 23 31 * *", "0 12 13 * 5", "0 0 1 1 *"};

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main() {
  constexpr int kRounds = 200;
  // A fixed start keeps the work the same from run to run; it is a Sunday, so the Monday rule next
  // fires in UTC on 9 June at 09:00.
  const core::Instant from = *core::parse_rfc3339("2025-06-08T12:34:56Z");
  std::size_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  // 200 rounds of 2 zones and 12 expressions make 4,800 evaluations.
  for (int r = 0; r < kRounds; ++r)
    for (const char* zone : {"UTC", "America/Mexico_City"})
      for (const std::string& expr : kExpressions) {
        auto next = cron::compute_next_cron_run(expr, zone, from);
        if (!next.ok()) return 1;
        ++n;
      }
  const double ours = seconds_since(start);
  fmt::print("compute_next_cron_run: {:.0f} evaluations/s ({} in {:.3f} s)\n", n / ours, n, ours);

  char tmpl[] = "/tmp/velmor-cron-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir = tmpl;
  {
    // The enclosing block closes the stream, which flushes the 24 rows to disk before the command
    // below reads them.
    std::ofstream table(dir / "table.tsv");
    for (const char* zone : {"UTC", "America/Mexico_City"})
      for (const std::string& expr : kExpressions) table << cron::to_evaluator_expression(expr) << '\t' << zone << '\n';
  }
  // The round count is passed along so the reference can repeat the table as often as the loop
  // above.
  const std::string command = fmt::format("\"{}\" \"{}\" \"{}\" \"{}\" {}", VELMOR_NODE, CRONER_BENCH_SCRIPT,
                                          (dir / "table.tsv").string(), CRONER_MODULE, kRounds);
  // A failed reference run is only reported; the query benchmark below does not depend on it.
  if (std::system(command.c_str()) != 0) fmt::print("croner run failed: {}\n", command);

  auto opened = store::Store::open(dir / "velmor.db");
  if (!opened.ok()) return 1;
  if (!store::create_schema(*opened).ok()) return 1;
  // One transaction holds all the inserts, which spares SQLite a commit for each of the 10,000
  // rows.
  auto tx = opened->begin();
  if (!tx.ok()) return 1;
  for (int i = 0; i < 10'000; ++i) {
    // Run times lie one minute apart around the start: task 0 is 5,000 minutes before it, task
    // 5,000 exactly on it. With every third task disabled, 3,334 enabled ones fall at or before
    // the start.
    const std::string next = core::format_rfc3339(from + std::chrono::minutes(i - 5'000), core::FractionDigits::None);
    if (!tx->execute("INSERT INTO scheduled_tasks (id, name, enabled, schedule_expr, schedule_tz, prompt, next_run, "
                     "created_at) VALUES (?, NULL, ?, '0 9 * * 1', 'UTC', 'p', ?, ?)",
                     {fmt::format("task-{}", i), i % 3 != 0, next, next})
             .ok())
      return 1;
  }
  if (!tx->commit().ok()) return 1;
  // The query's time is the same fixed start, not the clock, so the number of due rows does not
  // drift between runs.
  const std::string now = core::format_rfc3339(from);
  constexpr int kQueries = 50;
  std::size_t due = 0;
  const auto q = std::chrono::steady_clock::now();
  for (int i = 0; i < kQueries; ++i) {
    auto rows = velmor::cron_runner::fetch_due_tasks(*opened, now);
    if (!rows.ok()) return 1;
    due = rows->size();
  }
  // This is the mean over the 50 queries in seconds, turned into milliseconds when printed; the
  // due count is that of the last query.
  const double query = seconds_since(q) / kQueries;
  fmt::print("due-task query over 10,000 rows: {:.2f} ms per query ({} due)\n", query * 1000, due);
  std::filesystem::remove_all(dir);
  return 0;
}
