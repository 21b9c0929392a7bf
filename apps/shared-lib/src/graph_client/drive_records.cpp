/*
 * Builds the key tables for drive items and for pages of the delta query. DeltaResponse holds a
 * list of DriveItem, whose file, folder and parentReference members lead on to the smaller tables,
 * so parsing one page uses them all. Each table is a local static built once on first use and
 * returned by reference. The keys are Graph's own spelling, including those with "@" and dots, and
 * must match it exactly.
 */
#include "graph_client/drive_records.h"

namespace velmor::graph_client {

using core::json::Record;

const Record<DriveItemParentReference>& DriveItemParentReference::json_table() {
  static const auto table = Record<DriveItemParentReference>("DriveItemParentReference")
                                .optional("id", &DriveItemParentReference::id)
                                .optional("path", &DriveItemParentReference::path)
                                .optional("driveId", &DriveItemParentReference::drive_id)
                                .optional("driveType", &DriveItemParentReference::drive_type);
  return table;
}

// Each hash is optional because the kind of drive decides which ones Graph supplies; code that
// compares hashes has to pick one that both sides have.
const Record<DriveItemHashes>& DriveItemHashes::json_table() {
  static const auto table = Record<DriveItemHashes>("DriveItemHashes")
                                .optional("quickXorHash", &DriveItemHashes::quick_xor_hash)
                                .optional("sha1Hash", &DriveItemHashes::sha1_hash)
                                .optional("sha256Hash", &DriveItemHashes::sha256_hash);
  return table;
}

const Record<DriveItemFile>& DriveItemFile::json_table() {
  static const auto table = Record<DriveItemFile>("DriveItemFile")
                                .optional("mimeType", &DriveItemFile::mime_type)
                                .optional("hashes", &DriveItemFile::hashes);
  return table;
}

// An empty folder object still makes the folder member present, so childCount may be missing
// without the item losing its mark as a folder.
const Record<DriveItemFolder>& DriveItemFolder::json_table() {
  static const auto table = Record<DriveItemFolder>("DriveItemFolder").optional("childCount", &DriveItemFolder::child_count);
  return table;
}

// The id is required without exception. The name is required unless the "deleted" key is present:
// {"id":"A","deleted":{}} is accepted and leaves name an empty string, while {"id":"A"} is
// refused.
const Record<DriveItem>& DriveItem::json_table() {
  static const auto table = Record<DriveItem>("DriveItem")
                                .required("id", &DriveItem::id)
                                // A deleted item may carry no more than its id and the facet.
                                .required("name", &DriveItem::name, {.unless_present = "deleted"})
                                .optional("size", &DriveItem::size)
                                .optional("lastModifiedDateTime", &DriveItem::last_modified_date_time)
                                .optional("createdDateTime", &DriveItem::created_date_time)
                                .optional("webUrl", &DriveItem::web_url)
                                .optional("file", &DriveItem::file)
                                .optional("folder", &DriveItem::folder)
                                .optional("parentReference", &DriveItem::parent_reference)
                                .optional("@microsoft.graph.downloadUrl", &DriveItem::download_url)
                                .optional("@odata.type", &DriveItem::odata_type)
                                .optional("deleted", &DriveItem::deleted);
  return table;
}

// The value list must be there, even when it is empty. Both links are optional because a page
// carries one or the other: nextLink while more pages follow, deltaLink at the end.
const Record<DeltaResponse>& DeltaResponse::json_table() {
  static const auto table = Record<DeltaResponse>("DeltaResponse")
                                .required("value", &DeltaResponse::value)
                                .optional("@odata.nextLink", &DeltaResponse::next_link)
                                .optional("@odata.deltaLink", &DeltaResponse::delta_link);
  return table;
}

}  // namespace velmor::graph_client
