// Benchmark (not a test): the shell tool on `true` beside core::run_process
// of `sh -c true`; read_file windows over a 10 MiB text file beside a plain
// read and slice; the full-text route of search_files beside the raw FTS5
// statement over 10,000 indexed rows. One run, all three.
//
//   files_tools_bench [rounds]

#include "core/process.h"
#include "core/text.h"
#include "logger/log_state.h"
#include "mcp_servers/internal/files/file_search.h"
#include "mcp_servers/internal/files/read_file.h"
#include "mcp_servers/internal/shellexec/shell_exec.h"
#include "pipeline/embedding_columns.h"
#include "store/schema.h"
#include "store/sqlite/store.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

using namespace velmor;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Wall time of one call of `work`. The callers put their whole loop inside it, so the clock is
// read twice for a section and not twice for each round.
double seconds_of(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// `ours` and `baseline` are total seconds over the same `rounds`, turned here into milliseconds
// per operation: 0.25 s over 50 rounds prints as 5.000 ms/op. The ratio is taken from the totals,
// and above 1 means the tool is the slower side.
void report(const char* what, int rounds, double ours, double baseline, const char* baseline_name) {
  fmt::print("{:<34} {:>9.3f} ms/op   {:<28} {:>9.3f} ms/op   ratio {:.2f}\n", what, 1000 * ours / rounds,
             baseline_name, 1000 * baseline / rounds, ours / baseline);
}

// Called from inside timed lambdas too, so a failed operation ends the run before a figure for its
// section is printed. std::exit unwinds no stack, so main's removal of the scratch folder is not
// reached on this path.
void fail(const std::string& why) {
  fmt::print(stderr, "{}\n", why);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
  // The process id in the name keeps two runs at the same time in folders of their own.
  const fs::path dir = fs::temp_directory_path() / fmt::format("velmor-files-bench-{}", ::getpid());
  fs::create_directories(dir);
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);

  // Shell.
  {
    // Built before the clock starts, so only the calls are timed.
    const mcp_servers::shellexec::ShellServerState state;
    const double tool = seconds_of([&] {
      for (int i = 0; i < rounds; ++i) mcp_servers::shellexec::shell_exec(state, {"true", std::nullopt, std::nullopt});
    });
    // The baseline starts the same shell command without the tool around it. Its options are
    // filled once, outside the timed loop, like the tool's state above.
    core::ProcessOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "true"};
    const double plain = seconds_of([&] {
      for (int i = 0; i < rounds; ++i)
        if (!core::run_process(options).ok()) fail("run_process failed");
    });
    report("shell_exec true", rounds, tool, plain, "run_process sh -c true");
  }

  // read_file windows over a 10 MiB file.
  {
    const fs::path big = dir / "big.txt";
    {
      // The inner scope closes the stream, which flushes it, before either side opens the file.
      std::ofstream out(big, std::ios::binary);
      // The accents make characters and bytes differ: in UTF-8 this line is 62 characters but 69
      // bytes, so a window counted in characters cannot be cut by byte offset.
      const std::string line = "Línea de texto con acentos para el banco de pruebas: áéíóú ñ.\n";
      std::size_t written = 0;
      // Stops before the line that would pass the cap, so the file ends on a whole line and is at
      // most kReadSizeCap bytes. With 10 MiB that is 151,967 lines or 9,421,954 characters, so up
      // to 1,178 rounds start inside the file; a later window would be empty and end the run in
      // the plain loop.
      while (written + line.size() <= mcp_servers::files::kReadSizeCap) {
        out << line;
        written += line.size();
      }
    }
    auto s = store::Store::open(dir / "read.db");
    // The || chain stops at the first failure, so `*s` is used only once the open has succeeded,
    // and the columns are added after the schema exists.
    if (!s.ok() || !store::create_schema(*s).ok() ||
        !pipeline::ensure_embedding_columns(*s, embeddings_v2::SourceType::LocalFile).ok())
      fail("database set-up failed");
    const double tool = seconds_of([&] {
      for (int i = 0; i < rounds; ++i) {
        mcp_servers::files::ReadFileInputs in;
        in.path = big.string();
        // Each round asks for the next window (round 3 starts at 24000), the same start the plain
        // side computes for its slice.
        in.offset = static_cast<std::int64_t>(i) * 8000;
        in.limit = 8000;
        if (!mcp_servers::files::read_file(*s, in).ok()) fail("read_file failed");
      }
    });
    // The plain side opens and reads the whole file again in each round, so its cost hardly
    // depends on where the window lies.
    const double plain = seconds_of([&] {
      for (int i = 0; i < rounds; ++i) {
        std::ifstream in(big, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const std::string all = text.str();
        // Turns a character offset into a byte offset: the size in bytes of the first i * 8000
        // characters. For i = 1 that is 129 whole lines (7,998 characters, 8,901 bytes) plus "Lí"
        // (3 bytes), so 8,904.
        const std::size_t skip = core::truncate_chars(all, static_cast<std::size_t>(i) * 8000).size();
        // The view spares a copy of the rest of the file, and `all` outlives it within the round.
        if (core::truncate_chars(std::string_view(all).substr(skip), 8000).empty()) fail("empty window");
      }
    });
    report("read_file window of 8000 chars", rounds, tool, plain, "read whole file and slice");
  }

  // Full-text route over 10,000 rows.
  {
    auto s = store::Store::open(dir / "fts.db");
    if (!s.ok() || !store::create_schema(*s).ok() ||
        !pipeline::ensure_embedding_columns(*s, embeddings_v2::SourceType::LocalFile).ok())
      fail("database set-up failed");
    // One transaction around the whole fill, so SQLite does not commit 10,000 times.
    auto filled = s->transaction([](const store::Executor& tx) -> core::Status {
      for (int i = 0; i < 10000; ++i) {
        // Every excerpt holds both words of the query below, so the search is a broad one and
        // ranking has many candidates to order, not a handful.
        auto r = tx.execute(
            "INSERT INTO files (path, name, ext, folder, modified_at, text_excerpt) VALUES (?, ?, 'txt', '/bench', ?, ?)",
            {fmt::format("/bench/informe-{:05}.txt", i), fmt::format("informe-{:05}.txt", i),
             std::int64_t(1'700'000'000 + i),
             fmt::format("Informe {} del presupuesto trimestral de la región {}", i, i % 17)});
        if (!r.ok()) return r.error();
      }
      // FTS5's own command, written as an insert into the column named after the table: it builds
      // the index anew from the content table. It comes after the inserts so that it covers all
      // the rows.
      auto rebuilt = tx.execute("INSERT INTO files_fts(files_fts) VALUES('rebuild')");
      if (!rebuilt.ok()) return rebuilt.error();
      return core::ok();
    });
    if (!filled.ok()) fail("fill failed: " + filled.error().message());
    const double tool = seconds_of([&] {
      for (int i = 0; i < rounds; ++i)
        if (!mcp_servers::files::fts_file_search(*s, "presupuesto trimestral", std::nullopt, 20).ok())
          fail("fts_file_search failed");
    });
    // FTS5 reads two bare words as AND, so the statement spells out the OR. Ordering by `rank`
    // puts the best match first, and the limit of 20 is the one the tool is given.
    const double raw = seconds_of([&] {
      for (int i = 0; i < rounds; ++i)
        if (!s->fetch_rows("SELECT f.* FROM VisibleIndexedFiles f JOIN files_fts ON f.id = files_fts.rowid WHERE "
                           "files_fts MATCH ? ORDER BY rank LIMIT ?",
                           {"presupuesto OR trimestral", 20})
                 .ok())
          fail("raw statement failed");
    });
    report("search_files full-text route", rounds, tool, raw, "raw FTS5 statement");
  }

  // With an error code a failed removal does not throw, so it cannot spoil a run whose figures are
  // already printed.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
