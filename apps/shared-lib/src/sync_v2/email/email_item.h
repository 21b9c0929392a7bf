#pragma once
// EmailItem: one downloaded mail as the pipeline stores and embeds it.

#include "pipeline/sync_item.h"
#include "pipeline/synced_items.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace velmor::sync_v2::email {

// A body's text for embedding: line-breaking tags become breaks, every tag
// goes, the six common entities are decoded in turn, and the white space
// runs become single blanks.
std::string strip_mail_body(std::string_view body);

class EmailItem final : public pipeline::RecordItem<pipeline::EmailItemRecord> {
 public:
  explicit EmailItem(pipeline::EmailItemRecord record) : r(std::move(record)) {}

  pipeline::EmailItemRecord r;

  const pipeline::EmailItemRecord& record() const override { return r; }
  std::string key() const override { return r.message_id; }
  embeddings_v2::SourceType source_type() const override { return embeddings_v2::SourceType::Email; }
  // "Asunto:", "De:", "Para:", "Carpeta:" and the body's text, joined by
  // blank lines; none when that is blank.
  std::optional<std::string> content() const override;
  const pipeline::ItemHeader& header() const override { return r.common; }
  // The columns of the mail's row; recipients joined with "; ".
  nlohmann::json metadata() const override;
  std::string title() const override;
  std::string content_id() const override { return "email:" + r.message_id; }
};

}  // namespace velmor::sync_v2::email
