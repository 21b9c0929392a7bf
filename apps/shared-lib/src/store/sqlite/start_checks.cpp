#include "store/sqlite/start_checks.h"

#include <fmt/format.h>

namespace velmor::store {

bool start_checks_due(const Executor& db) {
  auto level = db.fetch_scalar<std::int64_t>("PRAGMA user_version");
  return !level.ok() || *level < kStartChecksLevel;
}

core::Status mark_start_checks_done(const Executor& db) {
  // PRAGMA takes no bound parameters; the level is a program constant.
  auto r = db.execute(fmt::format("PRAGMA user_version = {}", kStartChecksLevel));
  if (!r.ok()) return std::move(r).error();
  return core::ok();
}

// Best effort on a path that already failed: when even this write fails the
// database is unwritable and the next start's checks find it so anyway.
void request_start_checks(const Executor& db) { (void)db.execute("PRAGMA user_version = 0"); }

}  // namespace velmor::store
