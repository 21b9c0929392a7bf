#pragma once
// Where the program keeps its files. On Linux the data directory and the
// folder of the marker files are one folder: $XDG_DATA_HOME/Velmor, by default
// $HOME/.local/share/Velmor.

#include "core/result.h"

#include <filesystem>
#include <vector>
#include <system_error>
#include <string>
#include <string_view>

namespace velmor::core {

// Well-known entries of the data directory.
inline constexpr std::string_view kAppFolderName = "Velmor";
inline constexpr std::string_view kDatabaseFile = "velmor.db";
inline constexpr std::string_view kConfigFile = "config.json";
inline constexpr std::string_view kLogsDir = "logs";
inline constexpr std::string_view kModelsDir = "models";
inline constexpr std::string_view kVisionModelsDir = "vision_models";
inline constexpr std::string_view kClipModelsDir = "clip_models";
inline constexpr std::string_view kFastembedCacheDir = "fastembed_cache";
inline constexpr std::string_view kPdfiumDir = "pdfium";
inline constexpr std::string_view kPythonRuntimeDir = "python-runtime";
inline constexpr std::string_view kPluginsDir = "plugins";
inline constexpr std::string_view kPluginsStateFile = "plugins_state.json";
inline constexpr std::string_view kOnedriveTempDir = "onedrive_temp";
inline constexpr std::string_view kChatPasteCacheDir = "chat_paste_cache";
inline constexpr std::string_view kGeneratedImagesDir = "generated_images";

// Marker files of the configuration directory.
inline constexpr std::string_view kSetupCompleteMarker = ".setup_complete";
inline constexpr std::string_view kUserEmailMarker = ".user_email";

// The data directory. Uses XDG_DATA_HOME when it is an absolute path, else
// HOME unchanged (an empty HOME gives a relative path). Fails when HOME is
// unset or not valid UTF-8. Neither checks nor creates the folder.
core::Result<std::filesystem::path> resolve_app_data_dir();

// The home directory for the configuration directory: HOME when set and not
// empty, else the current user's entry in the user database.
core::Result<std::filesystem::path> find_home_dir();

// The configuration directory (the marker files' folder) without creating it.
// Fails with "Failed to get config directory" when no home can be found.
core::Result<std::filesystem::path> config_dir();

// Creates `dir` (and missing parents) and makes it and every folder under it
// owner-only (0700), and every file in it readable by its owner alone (0644
// becomes 0600, 0755 becomes 0700): the data folder holds chats, mail and
// keys' neighbours. Symbolic links are not followed. Files named in
// `narrowed_later` are left as they are (their owner narrows them once it
// has decided to take them). Fails only when `dir` cannot be created.
core::Status make_private_tree(const std::filesystem::path& dir,
                               const std::vector<std::filesystem::path>& narrowed_later = {});

// velmor.db and its -wal, -shm and -journal in `data_dir`: the start narrows
// them only once it has taken the database (a refused one keeps its mode).
std::vector<std::filesystem::path> database_files(const std::filesystem::path& data_dir);

// mkdir -p where every folder it creates is owner-only (0700); folders that
// exist are left as they are. For folders made while the program runs.
core::Status create_private_dirs(const std::filesystem::path& dir);
// The same in the form of std::filesystem::create_directories(dir, ec), to
// stand in for it wherever the folder lies in the data folder.
bool create_private_dirs(const std::filesystem::path& dir, std::error_code& ec);

// A path handed in as text. One holding a NUL byte names another file at the
// system call, where the text ends at the NUL ("secret.txt\0.txt" opens
// "secret.txt"): refused with "the path holds a NUL byte".
core::Status check_path_text(std::string_view path);

// `text` kept a plain file name: the characters / \ : * ? " < > |, control
// characters and DEL, which name folders or which file systems refuse,
// become "_". The caller still refuses "." and "..".
std::string safe_file_name(std::string_view text);

// Whether an argument of this name carries a path: "path", "paths", "folder",
// "files", "directory", or a name ending in "_path", "_paths", "_dir",
// "_file", "_folder" or "_directory".
bool is_path_argument(std::string_view key);

// An archive entry's name that stays inside the folder it is unpacked into:
// relative, with no ".." segment.
bool entry_stays_inside(std::string_view name);
// A symbolic link's target that, read from the folder of the entry `name`,
// stays inside the same folder.
bool link_stays_inside(std::string_view name, std::string_view target);

}  // namespace velmor::core
