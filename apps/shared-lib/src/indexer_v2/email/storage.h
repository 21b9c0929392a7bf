#pragma once
// EmailStorage: the pipeline's store of mail over the `emails` table. The
// pipeline writes what the mail provider downloads through it, asks it which
// mails still need embeddings and records each embedding's outcome.

#include "pipeline/item_storage.h"
#include "store/sqlite/value.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::store {
class Store;
struct PendingEmailEmbeddingRow;
}

namespace velmor::indexer_v2::email {

// Characters of a body's text that a pending mail's embedding text keeps.
inline constexpr std::size_t kPendingBodyChars = 3000;

// The embedding text of a stored mail that has none of its own: its
// subject, sender, recipients, folder and body text lines; none when every
// line is empty.
std::optional<std::string> pending_email_text(const store::PendingEmailEmbeddingRow& row);

class EmailStorage final : public pipeline::ItemStorage {
 public:
  explicit EmailStorage(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  pipeline::SourceType source_type() const override { return pipeline::SourceType::Email; }
  R<pipeline::UpsertOutcome> upsert(const pipeline::SyncItem& item) override;
  R<pipeline::StoredItem> mark_deleted_remote(const std::string& key) override;
  R<pipeline::StoredItem> mark_deleted_remote_by_id(std::int64_t id) override;
  R<pipeline::StoredItem> hard_delete(const std::string& key) override;
  Done mark_deleted_locally(const std::string& key) override;
  Done restore(const std::string& key) override;
  Done set_ignored(const std::string& key, bool ignored) override;
  // Leaves out mails and folders taken out of retrieval (`include_in_rag` 0),
  // so switching a folder off is not undone by the next run.
  R<std::vector<pipeline::PendingEmbedding>> list_pending_embeddings(std::size_t limit) override;
  Done mark_embedded(const std::string& key) override;
  Done mark_embedded_by_id(std::int64_t id) override;
  Done mark_embedding_error(std::int64_t id, const std::string& message) override;
  R<bool> exists(const std::string& key) override;
  R<std::optional<pipeline::StoredItem>> get_by_key(const std::string& key) override;
  R<std::optional<pipeline::StoredItem>> get_by_id(std::int64_t id) override;
  R<std::int64_t> count(const pipeline::ItemCountFilter& filter) override;

 private:
  R<std::optional<pipeline::StoredItem>> get_one(std::string_view where, store::Value arg);
  Done run(std::string_view sql, store::Params params);

  std::shared_ptr<store::Store> store_;
};

}  // namespace velmor::indexer_v2::email
