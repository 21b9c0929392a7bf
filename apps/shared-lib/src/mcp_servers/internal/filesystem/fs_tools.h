#pragma once
// Writing and editing plain text files for the model. Office documents (and,
// for edits, PDF files) are refused with the specialised tool to use; writes
// never land in the application's own data directory.

#include "core/json_record.h"
#include "mcp_servers/internal/catalog_services.h"
#include "mcp_servers/internal/schema.h"
#include "mcp_servers/internal/tool_server.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::mcp_servers::filesystem {

struct FsWriteFileRequest {
  std::string path;
  std::string content;
  static const core::json::Record<FsWriteFileRequest>& json_table();
};

struct FsEditOperation {
  std::string old_text;
  std::string new_text;
  static const core::json::Record<FsEditOperation>& json_table();
};

struct FsEditFileRequest {
  std::string path;
  std::vector<FsEditOperation> edits;
  std::optional<bool> dry_run;  // absent or null: false
  static const core::json::Record<FsEditFileRequest>& json_table();
};

const schema::Fields<FsWriteFileRequest>& schema_table(core::json::Tag<FsWriteFileRequest>);
const schema::Fields<FsEditOperation>& schema_table(core::json::Tag<FsEditOperation>);
const schema::Fields<FsEditFileRequest>& schema_table(core::json::Tag<FsEditFileRequest>);

// "~" and "~/x" against the home directory; relative paths against the
// current directory.
std::filesystem::path expand_tilde_path(std::string_view path);

// The line-by-position diff of an edit, or "No changes.".
std::string positional_diff(std::string_view path, std::string_view old_text, std::string_view new_text);

struct FilesystemServerState {
  // Writes below it are refused; empty: no such folder.
  std::filesystem::path data_dir;
  // Told of each file written; may be empty.
  FileWrittenCallback file_written;
};

std::string fs_write_file(const FilesystemServerState& state, const FsWriteFileRequest& request);
std::string fs_edit_file(const FilesystemServerState& state, const FsEditFileRequest& request);

std::shared_ptr<ToolServer> make_filesystem_server(std::filesystem::path data_dir,
                                                   FileWrittenCallback file_written = {});
std::shared_ptr<ToolServer> make_filesystem_server(const CatalogServices& services);

}  // namespace velmor::mcp_servers::filesystem
