/*
 * Value types for files and folders on a drive, and for one page of changes to them. A DriveItem
 * gathers optional facets, and the presence of file, folder or deleted tells what kind of entry it
 * is. DeltaResponse wraps a list of items with the link to follow next. Each type's json_table()
 * links the members to their JSON keys.
 */
#pragma once
// OneDrive items as the children lists and the delta query give them.

#include "core/json_record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmor::graph_client {

// Names the place of an item by the id or path of its parent; both may be missing, so check before
// building a tree from them.
struct DriveItemParentReference {
  std::optional<std::string> id;
  std::optional<std::string> path;
  std::optional<std::string> drive_id;
  std::optional<std::string> drive_type;
  bool operator==(const DriveItemParentReference&) const = default;
  static const core::json::Record<DriveItemParentReference>& json_table();
};

struct DriveItemHashes {
  std::optional<std::string> quick_xor_hash;
  std::optional<std::string> sha1_hash;
  std::optional<std::string> sha256_hash;
  bool operator==(const DriveItemHashes&) const = default;
  static const core::json::Record<DriveItemHashes>& json_table();
};

struct DriveItemFile {
  std::optional<std::string> mime_type;
  std::optional<DriveItemHashes> hashes;
  bool operator==(const DriveItemFile&) const = default;
  static const core::json::Record<DriveItemFile>& json_table();
};

struct DriveItemFolder {
  std::optional<std::int32_t> child_count;
  bool operator==(const DriveItemFolder&) const = default;
  static const core::json::Record<DriveItemFolder>& json_table();
};

// Check deleted first: a removed item may have an empty name and no facets, so it can be matched
// by id only.
struct DriveItem {
  std::string id;
  std::string name;
  // 64 bits, since a file of 3 GiB (3221225472 bytes) would not fit a signed 32-bit value.
  std::optional<std::int64_t> size;
  std::optional<std::string> last_modified_date_time;
  std::optional<std::string> created_date_time;
  std::optional<std::string> web_url;
  std::optional<DriveItemFile> file;
  std::optional<DriveItemFolder> folder;
  std::optional<DriveItemParentReference> parent_reference;
  std::optional<std::string> download_url;
  std::optional<std::string> odata_type;
  // Any non-null value: the item was removed (delta pages).
  std::optional<nlohmann::json> deleted;
  bool operator==(const DriveItem&) const = default;
  static const core::json::Record<DriveItem>& json_table();
};

// One page of a delta round; the last page carries the delta link.
struct DeltaResponse {
  std::vector<DriveItem> value;
  // Followed as it stands for the next page; when it is present, get_drive_delta does not look at
  // delta_link.
  std::optional<std::string> next_link;
  std::optional<std::string> delta_link;
  bool operator==(const DeltaResponse&) const = default;
  static const core::json::Record<DeltaResponse>& json_table();
};

}  // namespace velmor::graph_client
