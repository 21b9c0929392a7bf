// What the start-up failure window says for each way the start can fail.

#include "shell/startup_failure.h"

#include <gtest/gtest.h>

#include <vector>

namespace shell = velmor::shell;
using shell::StartupFailureKind;

TEST(StartupFailure, ReasonAndPathFollowTheError) {
  const std::filesystem::path dir = "/home/u/.local/share/Velmor";
  const std::filesystem::path db = dir / "velmor.db";
  struct Case {
    const char* error;
    StartupFailureKind kind;
    std::filesystem::path path;
    const char* reason_part;
  };
  const std::vector<Case> cases = {
      {"Failed to create database: database is locked", StartupFailureKind::Locked, db, "bloqueada"},
      {"Failed to create database: file is not a database", StartupFailureKind::NotADatabase, db, "no es una base"},
      {"Failed to initialize database: database disk image is malformed", StartupFailureKind::NotADatabase, db,
       "dañado"},
      {"Failed to create database: unable to open database file /x/velmor.db: unable to open database file",
       StartupFailureKind::ReadOnly, dir, "escribir"},
      {"Failed to initialize database: attempt to write a readonly database", StartupFailureKind::ReadOnly, dir,
       "escribir"},
      {"Failed to create data dir: Failed to create /x: Permission denied", StartupFailureKind::ReadOnly, dir,
       "escribir"},
      {"Failed to initialize database: database or disk is full", StartupFailureKind::DiskFull, dir, "espacio"},
      {"Failed to create data dir: Failed to create /x: No space left on device", StartupFailureKind::DiskFull, dir,
       "espacio"},
      {"Failed to get data dir: HOME is not set", StartupFailureKind::Other, dir,
       "no ha podido iniciarse: no ha encontrado la carpeta de datos (HOME is not set)"},
      // Any other failure names what failed and the way forward.
      {"Failed to initialize database: UNIQUE constraint failed: "
       "unified_embeddings.content_id, unified_embeddings.source_type, unified_embeddings.chunk_index",
       StartupFailureKind::Other, db,
       "no ha podido iniciarse: no ha podido preparar la base de datos (velmor.db) para esta versión (UNIQUE "
       "constraint failed: unified_embeddings.content_id, unified_embeddings.source_type, "
       "unified_embeddings.chunk_index)"},
      {"Failed to initialize database: no such column: has_embeddings",
       StartupFailureKind::WrongSchema, db, "no tiene la estructura que espera esta versión de la aplicación (no such "
                                            "column: has_embeddings)"},
      {"Failed to initialize database: table files_fts has no column named name",
       StartupFailureKind::WrongSchema, db, "(table files_fts has no column named name)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const auto f = shell::describe_startup_failure(c.error, dir, db);
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.path, c.path);
    EXPECT_NE(f.reason.find(c.reason_part), std::string::npos) << f.reason;
    const std::string text = shell::startup_failure_message(f);
    EXPECT_TRUE(text.starts_with(f.reason)) << text;
    EXPECT_NE(text.find("Ruta: " + c.path.string()), std::string::npos) << text;
    if (c.kind == StartupFailureKind::WrongSchema || (c.kind == StartupFailureKind::Other && c.path == db)) {
      // What to do: the data folder named, the way to a fresh database and the reset.
      EXPECT_NE(f.reason.find("fuera de la carpeta de datos (" + dir.string() + ")"), std::string::npos) << f.reason;
      EXPECT_NE(f.reason.find("«Restablecer aplicación»"), std::string::npos) << f.reason;
    }
  }
}
