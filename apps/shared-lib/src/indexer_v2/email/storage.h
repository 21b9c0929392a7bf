#pragma once
// EmailStorage: the pipeline's store of mail over the `emails` table. The
// pipeline writes what the mail provider downloads through it, asks it which
// mails still need embeddings and records each embedding's outcome.

#include "core/clock.h"
#include "pipeline/table_storage.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace velmor::store {
struct PendingEmailEmbeddingRow;
}

namespace velmor::indexer_v2::email {

// Characters of a body's text that a pending mail's embedding text keeps.
inline constexpr std::size_t kPendingBodyChars = 3000;

// The embedding text of a stored mail that has none of its own: its
// subject, sender, recipients, folder and body text lines; none when every
// line is empty.
std::optional<std::string> pending_email_text(const store::PendingEmailEmbeddingRow& row);

class EmailStorage final : public pipeline::TableStorage {
 public:
  // A row's `last_sync` is the time on `clock`.
  explicit EmailStorage(std::shared_ptr<store::Store> store, core::Clock& clock = core::system_clock());

  // Leaves out mails and folders taken out of retrieval (`include_in_rag` 0),
  // so switching a folder off is not undone by the next run.
  core::Result<std::vector<pipeline::PendingEmbedding>> list_pending_embeddings(std::size_t limit) override;

 private:
  core::Result<std::int64_t> write(const store::Executor& db, const pipeline::SyncItem& item,
                                   const std::optional<std::string>& content,
                                   const pipeline::StoredItem* existing) override;

  core::Clock* clock_;
};

}  // namespace velmor::indexer_v2::email
