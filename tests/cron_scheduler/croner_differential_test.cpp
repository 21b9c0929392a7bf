// Our evaluator beside a reference cron evaluator (run by node) on generated
// expressions in UTC and Mexico City, where no daylight-saving change falls:
// both must give the same next run. (They differ on purpose at a DST gap,
// which the reference moves forward and we skip; that is not compared here.)

#include "cron_scheduler/cron_schedule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace cron = velmor::cron_scheduler;
namespace core = velmor::core;

// A fixed pseudo-random sequence, so every run compares the same table.
class Lcg {
 public:
  std::size_t pick(std::size_t n) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>(state_ >> 33) % n;
  }

 private:
  std::uint64_t state_ = 0x5eed;
};

std::vector<std::string> generated_expressions() {
  const std::vector<std::vector<std::string>> pools = {
      {"0", "*/15", "5,35", "10-20", "*", "59", "0-30/10"},
      {"*", "9", "0-6", "*/4", "12,18", "23", "8-17/3"},
      {"*", "1", "15", "1-10", "*/7", "31", "29", "13"},
      {"*", "1", "6", "3-9", "*/2", "JAN,jul", "feb", "12"},
      {"*", "1", "0,6", "1-5", "MON-FRI", "5", "7", "0", "2-4", "sun"},
  };
  Lcg random;
  std::vector<std::string> out;
  for (int i = 0; i < 400; ++i) {
    std::string expr;
    for (const auto& pool : pools) {
      if (!expr.empty()) expr += ' ';
      expr += pool[random.pick(pool.size())];
    }
    out.push_back(expr);
  }
  return out;
}

TEST(CronerDifferential, SameNextRunsAwayFromDaylightSavingChanges) {
  struct Row {
    std::string expr, zone, now, ours;
  };
  std::vector<Row> rows;
  for (const std::string& expr : generated_expressions())
    for (const char* zone : {"UTC", "America/Mexico_City"})
      for (const char* now : {"2025-06-08T12:34:56Z", "2026-01-31T23:59:59Z"}) {
        auto ours = cron::compute_next_cron_run(expr, zone, *core::parse_rfc3339(now));
        const std::string result = ours.ok() ? *ours
                                   : ours.error().message().rfind("No upcoming", 0) == 0 ? "none"
                                                                                          : "error";
        rows.push_back({expr, zone, now, result});
      }

  const auto dir = std::filesystem::temp_directory_path() / ("croner-diff-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream in(dir / "in.tsv");
    for (const Row& r : rows) in << cron::to_evaluator_expression(r.expr) << '\t' << r.zone << '\t' << r.now << '\n';
  }
  const std::string command = std::string("\"") + VELMOR_NODE + "\" \"" + CRONER_SCRIPT + "\" \"" +
                              (dir / "in.tsv").string() + "\" \"" + CRONER_MODULE + "\" > \"" +
                              (dir / "out.txt").string() + "\"";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream out(dir / "out.txt");
  std::vector<std::string> theirs;
  for (std::string line; std::getline(out, line);) theirs.push_back(line);
  std::filesystem::remove_all(dir);

  ASSERT_EQ(theirs.size(), rows.size());
  std::size_t compared = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // A schedule the reference gives up on within its own search limit is
    // not a disagreement about its value.
    if (theirs[i] == "none" && rows[i].ours != "error") continue;
    EXPECT_EQ(rows[i].ours, theirs[i]) << rows[i].expr << " in " << rows[i].zone << " from " << rows[i].now;
    ++compared;
  }
  EXPECT_GT(compared, rows.size() / 2);
}

}  // namespace
