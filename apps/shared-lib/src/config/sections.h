/*
 * Plain value types for several sections of the configuration; a default-constructed one already
 * holds the default settings. The defaulted operator== compares member by member, so two sections
 * are equal only when every field is. The enumerations become words through to_string.
 */
#pragma once
// Folders, appearance, privacy, retrieval and voice sections of the
// configuration, with their enumerations.

#include "config/integrations.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::config {

// A new enumerator here needs its own case in to_string, or it comes out as the fallback word
// "normal".
enum class BackgroundPriority { Low, Normal, High };
enum class IndexStatus { Pending, InProgress, Completed, Failed };
enum class ImageCaptioningProvider { None, Mobilenet, Gpt4oVision, Phi3Vision };

// The words the file uses ("low", "InProgress", "gpt4ovision", ...).
std::string_view to_string(BackgroundPriority value);
std::string_view to_string(IndexStatus value);
std::string_view to_string(ImageCaptioningProvider value);

struct FolderConfig {
  std::string path;
  std::string name;
  bool is_onedrive = false;
  IndexStatus index_status = IndexStatus::Pending;
  std::optional<int64_t> last_indexed;
  // Empty is distinct from 0: no count is held, as against a count of no files.
  std::optional<uint64_t> file_count;
  FolderFilterConfig filters;

  bool operator==(const FolderConfig&) const = default;
};

struct AppearanceConfig {
  std::string theme = "auto";
  uint32_t font_size = 14;

  bool operator==(const AppearanceConfig&) const = default;
};

struct PrivacyConfig {
  bool telemetry_enabled = false;

  bool operator==(const PrivacyConfig&) const = default;
};

struct RagConfig {
  bool enabled = false;
  bool hybrid_search = true;
  uint32_t max_results = 15;
  bool embeddings_ready = false;
  bool advanced_image_search = false;
  ImageCaptioningProvider image_captioning_provider = ImageCaptioningProvider::None;
  uint32_t embedding_timeout_secs = 120;

  bool operator==(const RagConfig&) const = default;
};

struct VoiceConfig {
  bool enabled = false;
  std::string stt_language = "es-MX";
  std::string tts_voice = "es-MX-DaliaNeural";
  float tts_speed = 1.0f;
  std::string speech_region;
  std::string speech_key;  // secret: kept in the secret store, not in the file

  // The key takes part in the comparison: a copy whose speech_key was blanked differs from one
  // that still holds it.
  bool operator==(const VoiceConfig&) const = default;
};

}  // namespace velmor::config
