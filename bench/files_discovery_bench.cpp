// Benchmark (not a test): discovery of the local-files provider over a
// generated tree of 100,000 files, a full walk against an empty index and
// against an index that knows every file, then an incremental pass reading
// 100 recorded changes; beside `find DIR -type f -newer STAMP` on the same
// tree in the same run.
//
//   files_discovery_bench [files]

#include "logger/log_state.h"
#include "pipeline/embedding_columns.h"
#include "store/schema.h"
#include "store/sqlite/store.h"
#include "sync_v2/files/files_provider.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace {

using namespace velmor;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::size_t discover(sync_v2::files::FilesProvider& provider, bool incremental, double& ms) {
  pipeline::SyncState state;
  if (incremental) state.last_full_sync_at = "2026-01-01T00:00:00+00:00";
  const auto t0 = Clock::now();
  auto r = provider.discover(state, core::CancellationToken::none());
  ms = ms_since(t0);
  if (!r.ok()) {
    fmt::print(stderr, "discovery failed: {}\n", r.error().message());
    std::exit(1);
  }
  (void)provider.next_sync_state(state, *r);
  return r->new_items.size() + r->modified_items.size() + r->unchanged_count;
}

double run_find(const fs::path& root, const fs::path& stamp, std::size_t& lines) {
  const std::string cmd = fmt::format("find '{}' -type f -newer '{}'", root.string(), stamp.string());
  const auto t0 = Clock::now();
  FILE* p = ::popen(cmd.c_str(), "r");
  lines = 0;
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p)) ++lines;
  if (p) ::pclose(p);
  return ms_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100'000;
  const fs::path dir = fs::temp_directory_path() / fmt::format("velmor-files-discovery-bench-{}", getpid());
  const fs::path root = dir / "tree";
  logger::reset_for_tests();

  const auto made = Clock::now();
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < n; ++i) {
    const fs::path sub = root / fmt::format("d{:03}", i / 1000) / fmt::format("e{:02}", (i / 100) % 10);
    if (i % 100 == 0) fs::create_directories(sub);
    const fs::path file = sub / fmt::format("file-{:06}.txt", i);
    std::ofstream(file) << "x";
    struct utimbuf old {1'700'000'000, 1'700'000'000};
    ::utime(file.c_str(), &old);
    paths.push_back(file.string());
  }
  fmt::print("tree of {} files made in {:.0f} ms\n", n, ms_since(made));

  auto opened = store::Store::open(dir / "velmor.db");
  if (!opened.ok()) return 1;
  auto db = std::make_shared<store::Store>(std::move(opened).value());
  if (!store::create_schema(*db).ok() || !pipeline::ensure_embedding_columns(*db, embeddings_v2::SourceType::LocalFile).ok())
    return 1;

  auto pending = std::make_shared<sync_v2::files::PendingQueue>();
  sync_v2::files::FilesProvider provider(db, pending);
  config::FolderConfig folder;
  folder.path = root.string();
  folder.name = "tree";
  provider.folders = {folder};

  double ms = 0;
  std::size_t seen = discover(provider, false, ms);
  fmt::print("full discovery, empty index:      {:8.1f} ms  ({} files, {:.0f} files/s)\n", ms, seen, seen / (ms / 1000));

  auto filled = db->transaction([&](const store::Executor& tx) -> core::Status {
    for (const std::string& p : paths) {
      auto r = tx.execute("INSERT INTO files (path, name, folder, modified_at) VALUES (?, ?, ?, ?)",
                          {p, fs::path(p).filename().string(), root.string(), std::int64_t{1'700'000'000}});
      if (!r.ok()) return std::move(r).error();
    }
    return core::ok();
  });
  if (!filled.ok()) return 1;
  seen = discover(provider, false, ms);
  fmt::print("full discovery, every file known: {:8.1f} ms  ({} files, {:.0f} files/s)\n", ms, seen, seen / (ms / 1000));

  const fs::path stamp = dir / "stamp";
  std::ofstream(stamp) << "";
  struct utimbuf at_stamp {1'750'000'000, 1'750'000'000};
  ::utime(stamp.c_str(), &at_stamp);
  (void)pending->watch_started(folder.path);
  (void)discover(provider, false, ms);  // the walk made while watched
  for (std::size_t i = 0; i < n; i += n / 100) {
    struct utimbuf later {1'760'000'000, 1'760'000'000};
    ::utime(paths[i].c_str(), &later);
    pending->add_modified(folder.path, paths[i]);
  }
  seen = discover(provider, true, ms);
  fmt::print("incremental discovery, {} changes: {:8.1f} ms\n", seen, ms);

  std::size_t lines = 0;
  const double find_ms = run_find(root, stamp, lines);
  fmt::print("find -type f -newer STAMP:        {:8.1f} ms  ({} files)\n", find_ms, lines);

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
