/*
 * Derived tests fill a temporary database through the `add_` helpers, rebuild the keyword index
 * once the rows are in, and then ask `state` for the server state to run against. Stored vectors
 * and query vectors are both built by `direction`, so similarity follows from plane geometry and
 * no model is loaded. The state borrows the fixture's task pool, so it must not be used after the
 * fixture is gone.
 */
#pragma once
// A small index written straight into a real database: local files rows
// (some on disk), OneDrive rows, keyword index and unit vectors chosen so
// every order is exact.

#include "embeddings/embedding_generator.h"
#include "embeddings/embedding_processor.h"
#include "embeddings_v2/unified_schema.h"
#include "mcp_servers/internal/files/files_server.h"
#include "store/store_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmor::mcp_servers::files::testing {

// Scales (x, y) to length one and puts it on the first two axes, leaving the rest at zero.
// `direction(3, 4)` gives 0.6 and 0.8, so its cosine with `direction(1, 0)` is 0.6. At least one
// argument must be nonzero, or the division yields NaN.
inline std::vector<float> direction(float x, float y) {
  std::vector<float> v(embeddings::kEmbeddingDimension, 0.0f);
  const float norm = std::sqrt(x * x + y * y);
  v[0] = x / norm;
  v[1] = y / norm;
  return v;
}

// Answers queries from a fixed table. Chunks and passages return an error, because `add_chunk`
// supplies the stored vectors itself.
class ChosenVectors final : public embeddings::EmbeddingGenerator {
 public:
  explicit ChosenVectors(std::map<std::string, std::vector<float>> queries) : queries_(std::move(queries)) {}
  core::Result<std::vector<embeddings::EmbeddedChunk>> embed_batch(const std::vector<embeddings::Chunk>&,
                                                                   const core::CancellationToken&) override {
    return core::Error("unused");
  }
  core::Result<std::vector<std::vector<float>>> embed_passages(const std::vector<std::string>&) override {
    return core::Error("unused");
  }
  core::Result<std::vector<float>> embed_query(const std::string& text) override {
    auto it = queries_.find(text);
    // A query outside the table fails as an unloaded model would, so a test can reach that path
    // just by asking for another text.
    if (it == queries_.end()) return core::Error("Model error: model not loaded");
    return it->second;
  }
  std::size_t dimension() const override { return embeddings::kEmbeddingDimension; }

 private:
  std::map<std::string, std::vector<float>> queries_;
};

class FilesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The zone is copied into a string because `setenv` may invalidate the pointer from `getenv`;
    // an empty optional records that it was unset. Fixing UTC makes local times come out the same
    // on every machine, and `tzset` makes the C library take up the change.
    old_tz_ = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    auto s = velmor::testing::open_store(dir_.path() / "velmor.db");
    ASSERT_TRUE(s.ok()) << s.error().full_message();
    store_.emplace(std::move(s).value());
    velmor::testing::create_full_schema(*store_);
    ASSERT_TRUE(embeddings_v2::ensure_unified_schema(*store_).ok());
    // The OneDrive rows as the OneDrive provider stores them.
    run("CREATE TABLE IF NOT EXISTS onedrive_files (remote_id TEXT UNIQUE NOT NULL, name TEXT NOT NULL, "
        "remote_path TEXT, size_bytes INTEGER, mime_type TEXT, web_url TEXT, parent_folder_id TEXT, modified_at TEXT "
        "NOT NULL, text_excerpt TEXT, excerpt_method TEXT, has_embeddings INTEGER DEFAULT 0)");
    // The first two queries are at right angles, so a chunk along one has cosine 0 with the other.
    // "nada" points away from "presupuesto", with cosine -1.
    generator_ = std::make_shared<ChosenVectors>(std::map<std::string, std::vector<float>>{
        {"presupuesto", direction(1, 0)}, {"ventas", direction(0, 1)}, {"nada", direction(-1, 0)}});
  }
  void TearDown() override {
    // The environment belongs to the whole process, so the old zone is put back for later tests,
    // or the variable removed if there was none.
    if (old_tz_) ::setenv("TZ", old_tz_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

  // ASSERT leaves just this helper: the test is marked as failed, but the calling code goes on.
  void run(const std::string& sql, const store::Params& params = {}) {
    auto r = store_->execute(sql, params);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().full_message();
  }

  std::filesystem::path root() const { return dir_.path(); }

  // Writes the file (when `content` is given) and its row.
  void add_file(std::int64_t id, const std::string& rel, std::optional<std::string> content,
                std::optional<std::string> excerpt, std::int64_t modified, bool embedded = false, bool ignored = false,
                std::optional<std::int64_t> size = std::nullopt) {
    // The folder is made even without content, so a row can name a file that is missing from an
    // existing folder.
    const std::filesystem::path p = root() / rel;
    std::filesystem::create_directories(p.parent_path());
    if (content) std::ofstream(p, std::ios::binary) << *content;
    const std::string name = p.filename().string();
    const std::size_t dot = name.rfind('.');
    // The extension is what follows the last dot, in its original case: "a.tar.gz" stores "gz",
    // and a name without a dot stores null.
    const store::Value ext = dot == std::string::npos ? store::Value() : store::Value(name.substr(dot + 1));
    // A given size wins over the real one; otherwise it is the content's length, or 0 for a row
    // without content.
    run("INSERT INTO files (id, path, name, ext, size_bytes, folder, modified_at, text_excerpt, has_embeddings, "
        "ignored) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {id, p.string(), name, ext, size ? store::Value(*size) : store::Value(content ? std::int64_t(content->size()) : 0),
         p.parent_path().string(), modified, excerpt ? store::Value(*excerpt) : store::Value(), embedded ? 1 : 0,
         ignored ? 1 : 0});
  }

  void add_drive(std::int64_t rowid, const std::string& name, const std::string& remote_path, const std::string& excerpt) {
    // The remote id and size derive from the row id: row 7 becomes "remote-7" with 7000 bytes.
    run("INSERT INTO onedrive_files (rowid, remote_id, name, remote_path, size_bytes, modified_at, text_excerpt) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {rowid, "remote-" + std::to_string(rowid), name, remote_path, std::int64_t(1000 * rowid), "2024-05-01T10:00:00Z",
         excerpt});
  }

  void add_chunk(const std::string& content_id, embeddings_v2::SourceType source, std::int64_t local_id,
                 const std::string& text, std::vector<float> vector, std::optional<std::string> section = std::nullopt,
                 std::optional<std::uint32_t> page = std::nullopt) {
    embeddings::EmbeddedChunk chunk;
    chunk.text = text;
    chunk.section_title = std::move(section);
    chunk.page_number = page;
    chunk.vector = std::move(vector);
    auto w = embeddings::write_content_chunks(*store_, content_id, source, local_id, {chunk});
    ASSERT_TRUE(w.ok()) << w.error().full_message();
  }

  // The FTS5 "rebuild" command builds the index anew from its content table, so call this after
  // adding the rows that a search should find.
  void rebuild_keyword_index() { run("INSERT INTO files_fts(files_fts) VALUES('rebuild')"); }

  std::shared_ptr<FilesServerState> state(bool with_hybrid, bool embeddings = false) {
    auto s = std::make_shared<FilesServerState>(FilesServerState{*store_});
    // Hybrid search also turns on `embeddings_available`. Passing just `embeddings` sets that flag
    // with no search object, which gives tests a state where the two differ.
    if (with_hybrid) s->hybrid = std::make_shared<search::HybridSearch>(*store_, generator_, nullptr, pool_);
    s->embeddings_available = embeddings || with_hybrid;
    s->pool = &pool_;
    return s;
  }

  // Members are destroyed in reverse order, so the store goes before the folder that holds its
  // database file.
  velmor::testing::TempDir dir_;
  std::optional<store::Store> store_;
  std::shared_ptr<ChosenVectors> generator_;
  core::TaskPool pool_{core::TaskPoolOptions{2}};
  std::optional<std::string> old_tz_;
};

}  // namespace velmor::mcp_servers::files::testing
