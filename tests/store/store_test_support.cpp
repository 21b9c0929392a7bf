/*
 * Gives the database tests their scratch folders, log readers, opened stores and ready-made rows.
 * A LogCapture keeps only a byte offset, the size of the log when it was built, and each query
 * reads the file again from there, so newer entries show up without a refresh. The row helpers run
 * on an open store: the unified tables have to exist before insert_chunk and unified_counts use
 * them.
 */
#include "store_test_support.h"

#include "logger/log_state.h"
#include "logger/logger.h"
#include "store/schema.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

namespace velmor::testing {
namespace {

std::filesystem::path make_temp_dir() {
  // mkdtemp writes the chosen name over the six X's, so it needs a writable string, and that same
  // string is then the path to return.
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmor-store-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// The program's temporary home (temp_home_env.cpp) is set before any test
// runs; the logger starts afresh, so it opens its file under that home
// whichever of the two set-ups runs first (the logger opens its file lazily).
class FreshLogger final : public ::testing::Environment {
 public:
  void SetUp() override { logger::reset_for_tests(); }
};

// The initializer registers the environment before the test run starts. googletest takes ownership
// of the object, so nothing here deletes it.
[[maybe_unused]] const auto* const kLogger = ::testing::AddGlobalTestEnvironment(new FreshLogger);

std::vector<nlohmann::json> read_log_from(std::uintmax_t offset) {
  std::vector<nlohmann::json> out;
  std::ifstream in(logger::current_log_path(), std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // Exceptions are off, so a line that is not valid JSON becomes a discarded value and still
    // takes a place in the result.
    out.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return out;
}

}  // namespace

TempDir::TempDir() : path_(make_temp_dir()) {}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

LogCapture::LogCapture() {
  logger::logger_ensure_init();
  std::error_code ec;
  const auto size = std::filesystem::file_size(logger::current_log_path(), ec);
  // A log file that is not there yet gives an error here; offset 0 then takes in all that is
  // written to it later.
  start_ = ec ? 0 : size;
}

std::vector<nlohmann::json> LogCapture::entries() const { return read_log_from(start_); }

std::size_t LogCapture::count(std::string_view message) const { return find(message).size(); }

std::size_t LogCapture::count_prefix(std::string_view prefix) const {
  std::size_t n = 0;
  for (const auto& e : entries())
    if (e.value("message", "").starts_with(prefix)) ++n;
  return n;
}

std::vector<nlohmann::json> LogCapture::find(std::string_view message) const {
  std::vector<nlohmann::json> out;
  for (const auto& e : entries())
    if (e.value("message", "") == message) out.push_back(e);
  return out;
}

std::vector<nlohmann::json> all_log_entries() { return read_log_from(0); }

core::Result<store::Store> open_store(const std::filesystem::path& file, core::Clock& clock) {
  store::StoreOptions options;
  options.pool.clock = &clock;
  return store::Store::open(file, std::move(options));
}

// A failed ASSERT_TRUE leaves only this helper, so the calling test goes on unless it checks for
// the failure itself.
void create_full_schema(const store::Store& store) {
  ASSERT_TRUE(store::create_schema(store).ok());
  for (auto [column, type] : {std::pair{"needs_embedding", "INTEGER DEFAULT 1"},
                              {"embedding_content", "TEXT DEFAULT NULL"},
                              {"deleted_locally", "INTEGER DEFAULT 0"},
                              {"sync_state", "TEXT DEFAULT 'synced'"},
                              {"embedding_error", "TEXT DEFAULT NULL"}})
    ASSERT_TRUE(store::add_column_if_missing(store, "files", column, type).ok());
}


store::Bytes test_vector(float seed) {
  store::Bytes out(384 * 4);
  for (std::size_t i = 0; i < 384; ++i) {
    // With seed 2 the values run 2.0, 2.001 and so on to 2.383, in 1536 bytes.
    const float f = seed + static_cast<float>(i) / 1000.0f;
    std::memcpy(out.data() + i * 4, &f, 4);
  }
  return out;
}

std::int64_t insert_chunk(const store::Executor& db, const std::string& content_id, const std::string& source_type,
                          std::int64_t local_id, std::int64_t chunk_index, const std::string& text) {
  // The rowid of this row ties the three tables together: it becomes embedding_id in the vector
  // table and rowid in the full-text table. The vector is seeded with local_id, so chunks of one
  // local_id share the same vector whatever their chunk_index.
  auto chunk = db.execute(
      "INSERT INTO unified_embeddings (content_id, source_type, local_id, chunk_index, chunk_text, vector) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {content_id, source_type, local_id, chunk_index, text, test_vector(static_cast<float>(local_id))});
  EXPECT_TRUE(chunk.ok()) << chunk.error().full_message();
  const std::int64_t id = chunk->last_insert_rowid;
  auto vec = db.execute("INSERT INTO unified_vec_embeddings (embedding_id, embedding, source_type) VALUES (?, ?, ?)",
                        {id, test_vector(static_cast<float>(local_id)), source_type});
  EXPECT_TRUE(vec.ok()) << vec.error().full_message();
  auto fts = db.execute(
      "INSERT INTO unified_chunks_fts (rowid, chunk_text, content_id, source_type, section_title) "
      "VALUES (?, ?, ?, ?, NULL)",
      {id, text, content_id, source_type});
  EXPECT_TRUE(fts.ok()) << fts.error().full_message();
  return id;
}

std::tuple<std::int64_t, std::int64_t, std::int64_t> unified_counts(const store::Executor& db) {
  return {*db.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM unified_embeddings"),
          *db.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM unified_chunks_fts"),
          *db.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM unified_vec_embeddings")};
}

}  // namespace velmor::testing
