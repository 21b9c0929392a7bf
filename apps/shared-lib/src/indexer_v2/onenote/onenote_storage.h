#pragma once
// The OneNote tables as the provider and the pipeline write them, and the
// pipeline's store of OneNote pages. Pages never become tombstones: every
// delete removes the row.

#include "core/clock.h"
#include "core/result.h"
#include "core/time.h"
#include "pipeline/synced_items.h"
#include "pipeline/table_storage.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmor::indexer_v2::onenote {

inline constexpr std::size_t kEmbeddingBodyChars = 3000;

// The rows the provider writes; the times are RFC 3339 texts.
struct NotebookUpsert {
  std::string id;
  std::string display_name;
  std::string created;
  std::string modified;
  bool is_default = false;
  bool is_shared = false;
  std::optional<std::string> self_url;
  std::int64_t last_sync = 0;
};
struct SectionUpsert {
  std::string id;
  std::string notebook_id;
  std::string display_name;
  std::string created;
  std::string modified;
  std::optional<std::string> self_url;
};

// Every stored page as a page item; a stored time that is not RFC 3339
// fails with "parse error: invalid ...".
core::Result<std::vector<std::unique_ptr<pipeline::OneNotePageItem>>> load_onenote_page_records(
    const store::Executor& db);
core::Status upsert_onenote_notebook(const store::Executor& db, const NotebookUpsert& n);
core::Status upsert_onenote_section(const store::Executor& db, const SectionUpsert& s);
core::Result<std::optional<std::string>> get_onenote_notebook_name(const store::Executor& db,
                                                                   const std::string& notebook_id);

class OneNotePageStorage final : public pipeline::TableStorage {
 public:
  explicit OneNotePageStorage(std::shared_ptr<store::Store> store, core::Clock& clock = core::system_clock());

  core::Result<std::vector<pipeline::PendingEmbedding>> list_pending_embeddings(std::size_t limit) override;
  // Pages whose last modification lies within the bounds (either may be absent).
  core::Result<std::int64_t> count_modified_between(std::optional<core::Instant> from, std::optional<core::Instant> to);

 private:
  core::Result<std::int64_t> write(const store::Executor& db, const pipeline::SyncItem& item,
                                   const std::optional<std::string>& content,
                                   const pipeline::StoredItem* existing) override;
  // The time of rag_indexed_at.
  store::Params embedded_values() const override;

  core::Clock* clock_;
};

// The text the pipeline embeds for a page: "Titulo: {}" (when there is a
// title), "Libreta: {}", "Seccion: {}" and the body cut at 3,000
// characters, separated by empty lines.
std::string page_embedding_text(const std::optional<std::string>& title, const std::string& notebook,
                                const std::string& section, const std::string& body);

}  // namespace velmor::indexer_v2::onenote
