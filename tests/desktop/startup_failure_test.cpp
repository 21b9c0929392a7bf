// What the start-up failure window says for each way the start can fail.

#include "shell/startup_failure.h"

#include <gtest/gtest.h>

#include <vector>

namespace shell = velmor::shell;
using shell::StartupFailureKind;

namespace {

// An error as the start's step returns it: the cause, then its contexts
// from the inside out (the step's own words last).
velmor::core::Error failed(std::string cause, velmor::core::ErrorKind kind, std::vector<std::string> contexts) {
  velmor::core::Error e(std::move(cause), kind);
  // Each pass wraps the error built so far, so the vector's order is the order of nesting: with
  // {"unable to open database file /x/velmor.db", "Failed to create database"} the second text
  // ends up outermost. The loop variable is a non-const reference because the strings are moved
  // out of the by-value vector.
  for (std::string& c : contexts) e = std::move(e).context(std::move(c));
  return e;
}

}  // namespace

// Runs one table through describe_startup_failure and startup_failure_message. In the rows, Busy,
// Parse and Schema errors point at the database file, while ReadOnly and NoSpace errors point at
// the data folder, even when a database step reported them. The step matters for the rest: Io
// while making the folder is expected as ReadOnly, and a failure of kind Other points at the
// folder or at the file depending on the step.
TEST(StartupFailure, ReasonAndPathFollowTheErrorsKindAndStep) {
  using velmor::core::ErrorKind;
  using shell::StartStep;
  // The test creates neither path on disk. The name velmor.db also stands inside one expected
  // reason below, so the two must change together.
  const std::filesystem::path dir = "/home/u/.local/share/Velmor";
  const std::filesystem::path db = dir / "velmor.db";
  // reason_part is searched for inside the reason, so a row may give a single word, such as
  // "bloqueada", or pin nearly the whole sentence.
  struct Case {
    velmor::core::Error error;
    StartStep step;
    StartupFailureKind kind;
    std::filesystem::path path;
    const char* reason_part;
  };
  const std::vector<Case> cases = {
      {failed("database is locked", ErrorKind::Busy, {"Failed to create database"}), StartStep::OpenDatabase,
       StartupFailureKind::Locked, db, "bloqueada"},
      // The kind decides, whatever the words.
      {failed("held by another program", ErrorKind::Busy, {"Failed to create database"}), StartStep::OpenDatabase,
       StartupFailureKind::Locked, db, "bloqueada"},
      {failed("file is not a database", ErrorKind::Parse, {"Failed to create database"}), StartStep::OpenDatabase,
       StartupFailureKind::NotADatabase, db, "no es una base"},
      {failed("database disk image is malformed", ErrorKind::Parse, {"Failed to initialize database"}),
       StartStep::UpdateSchema, StartupFailureKind::NotADatabase, db, "dañado"},
      {failed("unable to open database file", ErrorKind::ReadOnly,
              {"unable to open database file /x/velmor.db", "Failed to create database"}),
       StartStep::OpenDatabase, StartupFailureKind::ReadOnly, dir, "escribir"},
      {failed("attempt to write a readonly database", ErrorKind::ReadOnly, {"Failed to initialize database"}),
       StartStep::UpdateSchema, StartupFailureKind::ReadOnly, dir, "escribir"},
      {failed("Failed to create /x: Permission denied", ErrorKind::ReadOnly, {"Failed to create data dir"}),
       StartStep::MakeDataDir, StartupFailureKind::ReadOnly, dir, "escribir"},
      {failed("Failed to create /x: File exists", ErrorKind::Io, {"Failed to create data dir"}),
       StartStep::MakeDataDir, StartupFailureKind::ReadOnly, dir, "escribir"},
      {failed("database or disk is full", ErrorKind::NoSpace, {"Failed to initialize database"}),
       StartStep::UpdateSchema, StartupFailureKind::DiskFull, dir, "espacio"},
      {failed("Failed to create /x: No space left on device", ErrorKind::NoSpace, {"Failed to create data dir"}),
       StartStep::MakeDataDir, StartupFailureKind::DiskFull, dir, "espacio"},
      {failed("HOME is not set", ErrorKind::NotFound, {"Failed to get data dir"}), StartStep::FindDataDir,
       StartupFailureKind::Other, dir,
       "no ha podido iniciarse: no ha encontrado la carpeta de datos (HOME is not set)"},
      // Any other failure names what failed and the way forward.
      {failed("UNIQUE constraint failed: "
              "unified_embeddings.content_id, unified_embeddings.source_type, unified_embeddings.chunk_index",
              ErrorKind::Other, {"Failed to initialize database"}),
       StartStep::UpdateSchema, StartupFailureKind::Other, db,
       "no ha podido iniciarse: no ha podido preparar la base de datos (velmor.db) para esta versión (UNIQUE "
       "constraint failed: unified_embeddings.content_id, unified_embeddings.source_type, "
       "unified_embeddings.chunk_index)"},
      {failed("no such column: has_embeddings", ErrorKind::Schema, {"Failed to initialize database"}),
       StartStep::UpdateSchema, StartupFailureKind::WrongSchema, db,
       "no tiene la estructura que espera esta versión de la aplicación (no such column: has_embeddings)"},
      {failed("table files_fts has no column named name", ErrorKind::Schema, {"Failed to initialize database"}),
       StartStep::UpdateSchema, StartupFailureKind::WrongSchema, db, "(table files_fts has no column named name)"},
  };
  for (const Case& c : cases) {
    // The checks below are the same lines for each row; the trace adds the row's error text to a
    // failure, which tells the rows apart.
    SCOPED_TRACE(c.error.full_message());
    const auto f = shell::describe_startup_failure(c.error, c.step, dir, db);
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.path, c.path);
    EXPECT_NE(f.reason.find(c.reason_part), std::string::npos) << f.reason;
    const std::string text = shell::startup_failure_message(f);
    // The window's text has to open with the reason and also name the path after "Ruta: ".
    EXPECT_TRUE(text.starts_with(f.reason)) << text;
    EXPECT_NE(text.find("Ruta: " + c.path.string()), std::string::npos) << text;
    // The kind alone can't select these rows: the missing HOME is Other too, but its path is the
    // data folder and no advice is looked for in its reason. The path comparison keeps it out.
    if (c.kind == StartupFailureKind::WrongSchema || (c.kind == StartupFailureKind::Other && c.path == db)) {
      // What to do: the data folder named, the way to a fresh database and the reset.
      EXPECT_NE(f.reason.find("fuera de la carpeta de datos (" + dir.string() + ")"), std::string::npos) << f.reason;
      EXPECT_NE(f.reason.find("«Restablecer aplicación»"), std::string::npos) << f.reason;
    }
  }
}
