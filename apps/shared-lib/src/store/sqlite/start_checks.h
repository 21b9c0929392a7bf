#pragma once
// Whether the start-up checks that read whole tables (leftovers of earlier
// designs, full-text rows out of line with their chunks, chunks without a
// vector row) are due on a database. The answer is kept in the database
// header (PRAGMA user_version), so an ordinary start skips the scans and a
// database of an earlier build, or one a partly failed write may have left
// out of step, gets them once.

#include "core/result.h"
#include "store/sqlite/executor.h"

#include <cstdint>

namespace velmor::store {

// The level of checks this build runs; raise it when a new check is added,
// so every database gets that check once.
inline constexpr std::int64_t kStartChecksLevel = 1;

// True when the database has not yet had this build's checks. A failed read
// counts as due.
bool start_checks_due(const Executor& db);

// Records that the checks have run on this database.
core::Status mark_start_checks_done(const Executor& db);

// Asks for the checks at the next start (after a write that stopped half way
// through the three chunk tables). Best effort: failures are ignored.
void request_start_checks(const Executor& db);

}  // namespace velmor::store
