#pragma once
// One item a provider's download delivers, as the storages consume it.

#include "core/json.h"
#include "core/time.h"
#include "embeddings_v2/source_type.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velmor::pipeline {

// The fields every source's item shares.
struct ItemHeader {
  std::optional<std::int64_t> local_id;  // set for items built from a stored row
  std::string key;
  std::string parent;
  std::string qualified_parent;
  core::Instant created_at;
  core::Instant modified_at;
  bool deleted_locally = false;
  bool ignored = false;
};

class SyncItem {
 public:
  virtual ~SyncItem() = default;
  virtual std::string key() const = 0;
  virtual embeddings_v2::SourceType source_type() const = 0;
  // The text to embed.
  virtual std::optional<std::string> content() const = 0;
  virtual const ItemHeader& header() const = 0;
  // Source-specific fields.
  virtual nlohmann::json metadata() const = 0;
  virtual std::string title() const = 0;
  virtual core::Instant modified_time() const { return header().modified_at; }
  virtual bool is_deleted_locally() const { return header().deleted_locally; }
  virtual bool is_ignored() const { return header().ignored; }
  // A qualified identifier, e.g. "file:" + path.
  virtual std::string content_id() const = 0;
};

// An item that carries its source's typed record, from which its storage
// writes the item's row.
template <class Record>
class RecordItem : public SyncItem {
 public:
  virtual const Record& record() const = 0;
};

}  // namespace velmor::pipeline
