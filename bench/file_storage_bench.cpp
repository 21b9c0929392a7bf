// Benchmark (not a test): FileStorage::upsert_batch of 10,000 local-file
// items into a fresh database, beside a plain prepared INSERT loop of the
// same rows into another fresh database; items per second of each.
//
//   file_storage_bench [items]

#include "logger/log_state.h"
#include "pipeline/embedding_columns.h"
#include "pipeline/file_storage.h"
#include "store/schema.h"
#include "store/sqlite/store.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace velmor;
using Clock = std::chrono::steady_clock;

class BenchFile final : public pipeline::SyncItem {
 public:
  explicit BenchFile(std::size_t i) {
    header_.key = fmt::format("/bench/docs/file-{:05}.txt", i);
    header_.parent = "/bench/docs";
    header_.modified_at = core::Instant::from_unix(1'700'000'000 + static_cast<std::int64_t>(i));
    content_ = fmt::format("Report number {} about the quarterly figures of the northern region.", i);
  }
  std::string key() const override { return header_.key; }
  pipeline::SourceType source_type() const override { return pipeline::SourceType::LocalFile; }
  std::optional<std::string> content() const override { return content_; }
  const pipeline::ItemHeader& header() const override { return header_; }
  nlohmann::json metadata() const override {
    return {{"name", header_.key.substr(12)}, {"ext", "txt"}, {"size_bytes", content_.size()},
            {"folder", header_.parent}, {"text_excerpt", content_}, {"excerpt_method", "text"}};
  }
  std::string title() const override { return header_.key.substr(12); }
  std::string content_id() const override { return "file:" + header_.key; }

 private:
  pipeline::ItemHeader header_;
  std::string content_;
};

std::shared_ptr<store::Store> fresh_store(const std::filesystem::path& file) {
  std::filesystem::remove(file);
  auto s = store::Store::open(file);
  if (!s.ok()) {
    fmt::print(stderr, "open failed: {}\n", s.error().message());
    std::exit(1);
  }
  auto store = std::make_shared<store::Store>(std::move(s).value());
  if (!store::create_schema(*store).ok() ||
      !pipeline::ensure_embedding_columns(*store, pipeline::SourceType::LocalFile).ok()) {
    fmt::print(stderr, "schema failed\n");
    std::exit(1);
  }
  return store;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10'000;
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("velmor-file-storage-bench-{}", getpid());
  std::filesystem::create_directories(dir);
  logger::reset_for_tests();

  std::vector<std::unique_ptr<pipeline::SyncItem>> items;
  for (std::size_t i = 0; i < n; ++i) items.push_back(std::make_unique<BenchFile>(i));

  auto storage_db = fresh_store(dir / "storage.db");
  pipeline::FileStorage storage(storage_db);
  auto t0 = Clock::now();
  pipeline::BatchUpsertResult r = storage.upsert_batch(items);
  const double storage_s = std::chrono::duration<double>(Clock::now() - t0).count();

  auto plain_db = fresh_store(dir / "plain.db");
  t0 = Clock::now();
  for (const auto& item : items) {
    const nlohmann::json m = item->metadata();
    auto done = plain_db->execute(
        "INSERT INTO files (path, name, ext, size_bytes, folder, modified_at, created_at, text_excerpt, "
        "excerpt_method, embedding_content, needs_embedding, has_embeddings, sync_state) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, 0, 'synced')",
        {item->key(), m["name"].get<std::string>(), "txt", m["size_bytes"].get<std::int64_t>(),
         m["folder"].get<std::string>(), item->header().modified_at.unix_seconds(), std::int64_t{0},
         m["text_excerpt"].get<std::string>(), "text", *item->content()});
    if (!done.ok()) {
      fmt::print(stderr, "insert failed: {}\n", done.error().message());
      return 1;
    }
  }
  const double plain_s = std::chrono::duration<double>(Clock::now() - t0).count();

  fmt::print("FileStorage::upsert_batch: {} items ({} failed) in {:.2f} s, {:.0f} items/s\n", n, r.failures.size(),
             storage_s, static_cast<double>(n) / storage_s);
  fmt::print("prepared INSERT loop:      {} items in {:.2f} s, {:.0f} items/s\n", n, plain_s,
             static_cast<double>(n) / plain_s);
  std::filesystem::remove_all(dir);
  return 0;
}
