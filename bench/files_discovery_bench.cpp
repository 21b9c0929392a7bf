// Benchmark (not a test): discovery of the local-files provider over a
// generated tree of 100,000 files: a full walk against an empty index and
// against an index that knows every file, each beside `find`'s full walk of
// the same tree reading each file's modification time; then an incremental
// pass reading 100 recorded changes beside `find -newer STAMP`, the walk that
// finds them without the record. Sides alternate in one run.
//
//   files_discovery_bench [files] [rounds]

#include "logger/log_state.h"
#include "bench_support.h"
#include "pipeline/embedding_columns.h"
#include "store/schema.h"
#include "store/sqlite/store.h"
#include "sync_v2/files/files_provider.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace {

using velmor::bench::median;
using velmor::bench::fail;

using namespace velmor;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Uses the steady clock, so a change of the system time during a pass cannot distort a figure.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Three fields are sizes of item lists in the discovery result, while unchanged is a count the
// provider keeps itself, so it also tells whether known files were walked.
struct Counts {
  std::size_t added = 0, modified = 0, unchanged = 0, deleted = 0;
};

// Each call builds its own sync state, so nothing passes between passes through it; what a pass
// finds depends on the database, the pending queue and the tree. The clock stops before the result
// is checked and before the next state is computed, so neither is part of the figure.
Counts discover(sync_v2::files::FilesProvider& provider, bool incremental, double& ms) {
  pipeline::SyncState state;
  // A past full sync in the state is what sets an incremental pass apart; left empty, the state
  // asks for the full walk.
  if (incremental) state.last_full_sync_at = "2026-01-01T00:00:00+00:00";
  const auto t0 = Clock::now();
  auto r = provider.discover(state, core::CancellationToken::none());
  ms = ms_since(t0);
  if (!r.ok()) fail("discovery failed: " + r.error().message());
  // A skipped entry would mean less work than find does, so the two times could no longer be
  // compared.
  if (!r->skipped.empty()) fail("discovery skipped: " + r->skipped.front());
  (void)provider.next_sync_state(state, *r);
  // The order must follow the fields of Counts, since the values are matched by position.
  return {r->new_items.size(), r->modified_items.size(), r->unchanged_count, r->deleted_items.size()};
}

// The lines `find` prints for `args`, and its time to the last line.
double run_find(const std::string& args, std::size_t& lines) {
  // popen hands this to the shell, so callers quote paths and escape the printf format themselves.
  const std::string cmd = "find " + args;
  const auto t0 = Clock::now();
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) fail("find did not start");
  lines = 0;
  char buf[4096];
  // A path longer than the buffer arrives in several pieces; only the piece holding the newline
  // counts, so each line counts once.
  while (std::fgets(buf, sizeof buf, p))
    if (std::strchr(buf, '\n')) ++lines;
  const double ms = ms_since(t0);
  if (::pclose(p) != 0) fail("find failed: " + cmd);
  return ms;
}

// A ratio below 1 means velmor was faster: 50 ms against 100 ms prints 0.50.
void line(const char* what, double ours, double anchor, const char* anchor_name, std::size_t files) {
  fmt::print("  {:<34} velmor {:8.1f} ms   {} {:8.1f} ms   ratio {:5.2f}   ({} files)\n", what, ours, anchor_name,
             anchor, ours / anchor, files);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100'000;
  // At least one round, so the medians have a value to work on.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  // The incremental part touches every (n / 100)th file and expects exactly 100. With 250 files
  // the step would be 2 and 125 files would change; below 100 the step would be 0 and the loop
  // would not end. Text that is not a number parses as 0 and stops here too.
  if (n < 100 || n % 100 != 0) fail("files: a multiple of 100");
  const fs::path dir = fs::temp_directory_path() / fmt::format("velmor-files-discovery-bench-{}", getpid());
  const fs::path root = dir / "tree";
  const velmor::bench::ScratchDir cleanup{dir};
  logger::reset_for_tests();

  const auto made = Clock::now();
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < n; ++i) {
    // One hundred files share a folder and ten such folders share a parent: file 12345 goes to
    // d012/e03/file-012345.txt.
    const fs::path sub = root / fmt::format("d{:03}", i / 1000) / fmt::format("e{:02}", (i / 100) % 10);
    if (i % 100 == 0) fs::create_directories(sub);
    const fs::path file = sub / fmt::format("file-{:06}.txt", i);
    std::ofstream(file) << "x";
    // The same time is stored as modified_at when the index is filled, which is why the second
    // full walk can expect every file unchanged.
    struct utimbuf old {1'700'000'000, 1'700'000'000};
    ::utime(file.c_str(), &old);
    paths.push_back(file.string());
  }
  fmt::print("tree of {} files made in {:.0f} ms; {} rounds alternated, medians (ratio = ours / anchor time)\n", n,
             ms_since(made), rounds);

  auto opened = store::Store::open(dir / "velmor.db");
  if (!opened.ok()) fail("open failed: " + opened.error().message());
  auto db = std::make_shared<store::Store>(std::move(opened).value());
  if (!store::create_schema(*db).ok() || !pipeline::ensure_embedding_columns(*db, embeddings_v2::SourceType::LocalFile).ok())
    fail("schema failed");

  // Shared with the provider: main records changes here and the incremental pass takes them out.
  auto pending = std::make_shared<sync_v2::files::PendingQueue>();
  sync_v2::files::FilesProvider provider(db, pending);
  config::FolderConfig folder;
  folder.path = root.string();
  folder.name = "tree";
  provider.folders = {folder};

  // find stats every file for its time, as the walk does.
  const std::string full_find = fmt::format("'{}' -type f -printf '%T@ %p\\n'", root.string());
  // The check runs on every round, so it also proves that a discovery pass leaves the index as it
  // was; otherwise the second round would count differently.
  const auto full_walks = [&](const char* what, auto check) {
    std::vector<double> ours, anchor;
    for (int r = 0; r < rounds; ++r) {
      double ms = 0;
      check(discover(provider, false, ms));
      ours.push_back(ms);
      std::size_t lines = 0;
      anchor.push_back(run_find(full_find, lines));
      if (lines != n) fail(fmt::format("find listed {} files, not {}", lines, n));
    }
    line(what, median(ours), median(anchor), "find -printf", n);
  };
  // Must come before the fill below, while the files table has no rows.
  full_walks("full discovery, empty index", [&](const Counts& c) {
    if (c.added != n || c.modified || c.unchanged || c.deleted)
      fail(fmt::format("empty index: {} new, {} modified, {} unchanged", c.added, c.modified, c.unchanged));
  });

  // One transaction for all rows avoids a commit for each file; the first failed insert ends the
  // fill with its error.
  auto filled = db->transaction([&](const store::Executor& tx) -> core::Status {
    for (const std::string& p : paths) {
      auto r = tx.execute("INSERT INTO files (path, name, folder, modified_at) VALUES (?, ?, ?, ?)",
                          {p, fs::path(p).filename().string(), root.string(), std::int64_t{1'700'000'000}});
      if (!r.ok()) return std::move(r).error();
    }
    return core::ok();
  });
  if (!filled.ok()) fail("fill failed: " + filled.error().message());
  full_walks("full discovery, every file known", [&](const Counts& c) {
    if (c.unchanged != n || c.added || c.modified || c.deleted)
      fail(fmt::format("full index: {} new, {} modified, {} unchanged", c.added, c.modified, c.unchanged));
  });

  // Kept beside the tree, not inside it, so neither find nor discovery counts it.
  const fs::path stamp = dir / "stamp";
  std::ofstream(stamp) << "";
  // Lies between the files' first time (1.70 billion) and the later one (1.76 billion), so -newer
  // matches just the touched files.
  struct utimbuf at_stamp {1'750'000'000, 1'750'000'000};
  ::utime(stamp.c_str(), &at_stamp);
  (void)pending->watch_started(folder.path);
  double ms = 0;
  (void)discover(provider, false, ms);  // the walk made while watched
  // With 100,000 files the step is 1,000, so files 0, 1000, up to 99000 change, one in each top
  // folder.
  for (std::size_t i = 0; i < n; i += n / 100) {
    struct utimbuf later {1'760'000'000, 1'760'000'000};
    ::utime(paths[i].c_str(), &later);
  }
  const std::string newer_find = fmt::format("'{}' -type f -newer '{}'", root.string(), stamp.string());
  std::vector<double> ours, anchor;
  for (int r = 0; r < rounds; ++r) {
    // The watcher's record of the same changes, taken by each pass.
    for (std::size_t i = 0; i < n; i += n / 100) pending->add_modified(folder.path, paths[i]);
    const Counts c = discover(provider, true, ms);
    // An unchanged count above zero would show that the pass walked the tree instead of reading
    // the record.
    if (c.modified != 100 || c.added || c.deleted || c.unchanged)
      fail(fmt::format("incremental: {} modified, {} new, {} deleted, {} walked unchanged", c.modified, c.added,
                         c.deleted, c.unchanged));
    ours.push_back(ms);
    std::size_t lines = 0;
    anchor.push_back(run_find(newer_find, lines));
    if (lines != 100) fail(fmt::format("find -newer listed {} files, not 100", lines));
  }
  line("incremental discovery, 100 changes", median(ours), median(anchor), "find -newer ", 100);
  return 0;
}
