#pragma once
// What the database file and its -wal and -shm say before SQLite opens them.
// SQLite takes a missing or empty file for a new database, reads a -wal it
// cannot make sense of as empty and deletes it at the close: in each case
// what the files held would vanish without a word. These checks tell such
// files apart from a new database so the start can set them aside.

#include "core/result.h"

#include <filesystem>

namespace velmor::store {

// Fails with an error whose text begins "file is not a database", marked
// DatabaseDamaged (database.h), when:
// - the path is neither a regular file, a folder (SQLite's to refuse) nor missing;
// - the file is empty but a -wal or -shm lies beside it (it held data), or
//   `data_expected` (the program ran here before and made it);
// - the file does not begin with the SQLite header (zeros included);
// - its header says write-ahead log mode and a non-empty -wal beside it does
//   not begin with a write-ahead log header whose checksum holds.
// A missing file, or an empty one alone where no data is expected, is a new
// database: success.
core::Status check_database_files(const std::filesystem::path& db_file, bool data_expected = false);

// True when the file's header says write-ahead log mode; false when it is
// missing, empty, unreadable or in another journal mode.
bool database_in_wal_mode(const std::filesystem::path& db_file);

}  // namespace velmor::store
