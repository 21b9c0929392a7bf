/*
 * Turns configuration records into JSON and back through the `json_table` overloads, adding a
 * range check after a read and removing the speech members of `api_endpoints` after a write. The
 * lenient path is built from the same parts: it writes the default configuration, lays the file's
 * members over it one by one and reads the whole record again after each change. A change that
 * makes the record unreadable is undone and reported. The templates are defined here and not in
 * the header, so the instantiations at the end are what lets other sources link against them.
 */
#include "config/config_json.h"

#include "config/app_config.h"
#include "config/json_tables.h"

#include <cmath>
#include <optional>

namespace velmor::config {

namespace cj = core::json;

// Ties the file's keys to the members of AppConfig. The rows follow the order in which the record
// is written. A lenient read starts from the written defaults, so the required sections are
// present there even when the file lacks them.
const cj::Record<AppConfig>& json_table(cj::Tag<AppConfig>) {
  using T = AppConfig;
  static const auto table = cj::Record<T>("AppConfig")
                                .required("folders", &T::folders)
                                .defaulted("individual_files", &T::individual_files)
                                .required("appearance", &T::appearance)
                                .required("privacy", &T::privacy)
                                .required("rag", &T::rag)
                                .defaulted("background_priority", &T::background_priority)
                                .defaulted("advanced", &T::advanced)
                                .defaulted("integrations", &T::integrations)
                                .defaulted("auto_generate_embeddings", &T::auto_generate_embeddings)
                                .defaulted("max_file_size_mb", &T::max_file_size_mb)
                                .defaulted("include_hidden_files", &T::include_hidden_files)
                                .defaulted("ignored_extensions", &T::ignored_extensions)
                                .defaulted("auto_indexing_enabled", &T::auto_indexing_enabled)
                                .defaulted("ai_models", &T::ai_models)
                                .defaulted("ai_styles", &T::ai_styles)
                                .defaulted("developer_mode", &T::developer_mode)
                                .defaulted("voice", &T::voice)
                                .defaulted("tool_permissions", &T::tool_permissions)
                                .defaulted("backend_url", &T::backend_url)
                                .optional("survey_last_shown_at", &T::survey_last_shown_at);
  return table;
}

namespace {

// A number too large for 32 bits reads as infinity, which would be written
// as null and make the file unreadable: refuse it when reading instead.
core::Status check_voice(const VoiceConfig& voice) {
  // For example, 1e39 is above the largest 32-bit float (about 3.4e38), so it arrives here as
  // infinity and is refused, while 1.5 passes.
  if (!std::isfinite(voice.tts_speed)) {
    return core::Error("invalid value: `tts_speed` is out of range for f32", core::ErrorKind::Parse);
  }
  return {};
}

// Picks the check at compile time. Types other than VoiceConfig and AppConfig pass unchecked, so
// another record that comes to hold a VoiceConfig needs its own branch here.
template <class T>
core::Status check(const T& value) {
  if constexpr (std::is_same_v<T, VoiceConfig>) {
    return check_voice(value);
  } else if constexpr (std::is_same_v<T, AppConfig>) {
    return check_voice(value.voice);
  } else {
    (void)value;
    return {};
  }
}

// Erasing a key that is absent does nothing, but the argument must be a JSON object: `erase` by
// key throws on other kinds of value.
void drop_speech_members(nlohmann::ordered_json& endpoints) {
  endpoints.erase("azure_speech_key");
  endpoints.erase("azure_speech_region");
}

}  // namespace

template <class T>
core::Result<T> read_json_text(std::string_view text) {
  auto value = cj::from_text<T>(text);
  if (!value.ok()) return value;
  VELMOR_TRY(check(*value));
  return value;
}

// A parsed value holds one entry per key, so a key repeated in the source text can no longer be
// noticed here; read_json_text works on the text itself for that.
template <class T>
core::Result<T> read_json(const nlohmann::json& json) {
  auto value = cj::from_value<T>(json);
  if (!value.ok()) return value;
  VELMOR_TRY(check(*value));
  return value;
}

// The endpoints lie at a different depth in each type that contains them, hence one branch per
// type. The key names must match the tables: `operator[]` would insert null for a missing key, and
// `erase` throws on null.
template <class T>
nlohmann::ordered_json write_json(const T& value) {
  nlohmann::ordered_json out = cj::to_value(value);
  if constexpr (std::is_same_v<T, ApiEndpointsConfig>) {
    drop_speech_members(out);
  } else if constexpr (std::is_same_v<T, AdvancedConfig>) {
    drop_speech_members(out["api_endpoints"]);
  } else if constexpr (std::is_same_v<T, AppConfig>) {
    drop_speech_members(out["advanced"]["api_endpoints"]);
  }
  return out;
}

std::string write_config_text(const AppConfig& config) { return cj::dump(write_json(config), 2); }

namespace {

// Builds the configuration from the defaults up, taking the file's members
// one by one: a member is kept when the whole record still reads with it.
// Objects are taken member by member, lists element by element.
class LenientReader {
 public:
  // Keeps a reference to the caller's list, which must outlive the reader.
  explicit LenientReader(std::vector<BadConfigField>& bad) : bad_(bad) {}

  // The document under construction. The `into` argument of `merge` must be this value or a part
  // of it, because try_read looks at `root` alone to judge a change.
  nlohmann::json root;

  // Expects `root` to be readable on entry and leaves it readable after each member. It walks the
  // file's members, so a key that the file lacks keeps its default without an entry in `bad_`.
  // Nested keys are joined with dots: `font_size` inside `appearance` is reported as
  // "appearance.font_size".
  void merge(nlohmann::json& into, const nlohmann::json& from, const std::string& path) {
    for (const auto& [key, value] : from.items()) {
      const std::string at = path.empty() ? key : path + "." + key;
      if (value.is_object() && into.contains(key) && into[key].is_object()) {
        merge(into[key], value, at);
        continue;
      }
      // Absent and null are different states, so the undo below has to know whether the key
      // existed.
      const bool had = into.contains(key);
      nlohmann::json previous = had ? into[key] : nlohmann::json();
      into[key] = value;
      auto error = try_read();
      if (!error) continue;
      // An empty list tells whether the member can be a list at all. If it reads, the fault lies
      // in the elements and they are tried singly; if not, the old value is restored and the error
      // of the first attempt is reported.
      if (value.is_array()) {
        into[key] = nlohmann::json::array();
        if (!try_read()) {
          take_elements(into[key], value, at);
          continue;
        }
      }
      if (had) into[key] = previous;
      else into.erase(key);
      bad_.push_back({at, *error});
    }
  }

 private:
  // Expects `into` to be an empty list with which `root` reads. The reported index is the position
  // in the file's list: if the second of three elements is refused, the path ends in "[1]" and the
  // other two are kept.
  void take_elements(nlohmann::json& into, const nlohmann::json& from, const std::string& path) {
    for (std::size_t i = 0; i < from.size(); ++i) {
      into.push_back(from[i]);
      if (auto error = try_read()) {
        into.erase(into.size() - 1);
        bad_.push_back({path + "[" + std::to_string(i) + "]", *error});
      }
    }
  }

  // Returns the error text, so an empty result means success. Every call converts the whole of
  // `root`, including the check on the voice speed, which makes a merge cost at least one full
  // read per member tried.
  std::optional<std::string> try_read() {
    auto read = read_json<AppConfig>(root);
    if (read.ok()) return std::nullopt;
    return read.error().full_message();
  }

  std::vector<BadConfigField>& bad_;
};

}  // namespace

core::Result<AppConfig> read_config_leniently(std::string_view text, std::vector<BadConfigField>& bad) {
  // The last argument turns exceptions off, so malformed text yields a discarded value that the
  // next test catches.
  nlohmann::json file = nlohmann::json::parse(text, nullptr, false);
  if (file.is_discarded() || !file.is_object()) {
    return core::Error("invalid type: not a JSON object, expected struct AppConfig", core::ErrorKind::Parse);
  }
  LenientReader reader(bad);
  // The written defaults lack the speech members, so those in a file enter `root` as new keys and
  // are kept if they read.
  reader.root = nlohmann::json(write_json(AppConfig::default_config()));
  reader.merge(reader.root, file, "");
  return read_json<AppConfig>(reader.root);
}

// A type that is used elsewhere but has no line below compiles and then fails to link.
#define VELMOR_CONFIG_JSON(T)                                               \
  template core::Result<T> read_json_text<T>(std::string_view);            \
  template core::Result<T> read_json<T>(const nlohmann::json&);            \
  template nlohmann::ordered_json write_json<T>(const T&);

VELMOR_CONFIG_JSON(AppConfig)
VELMOR_CONFIG_JSON(AdvancedConfig)
VELMOR_CONFIG_JSON(ApiEndpointsConfig)
VELMOR_CONFIG_JSON(MCPToolsConfig)
VELMOR_CONFIG_JSON(CustomModelsConfig)
VELMOR_CONFIG_JSON(CustomAIModel)
VELMOR_CONFIG_JSON(AIModelsConfig)
VELMOR_CONFIG_JSON(AIModelEntry)
VELMOR_CONFIG_JSON(ProviderConfig)
VELMOR_CONFIG_JSON(ActiveModelSelection)
VELMOR_CONFIG_JSON(AIStylesConfig)
VELMOR_CONFIG_JSON(AIStyleEntry)
VELMOR_CONFIG_JSON(IntegrationsConfig)
VELMOR_CONFIG_JSON(CalendarSyncConfig)
VELMOR_CONFIG_JSON(CalendarSelection)
VELMOR_CONFIG_JSON(TeamsSyncConfig)
VELMOR_CONFIG_JSON(EmailSyncConfig)
VELMOR_CONFIG_JSON(OneNoteSyncConfig)
VELMOR_CONFIG_JSON(OneDriveSyncConfig)
VELMOR_CONFIG_JSON(OneDriveSyncedFolder)
VELMOR_CONFIG_JSON(FolderFilterConfig)
VELMOR_CONFIG_JSON(FolderConfig)
VELMOR_CONFIG_JSON(AppearanceConfig)
VELMOR_CONFIG_JSON(PrivacyConfig)
VELMOR_CONFIG_JSON(RagConfig)
VELMOR_CONFIG_JSON(VoiceConfig)
VELMOR_CONFIG_JSON(ToolPermissionsConfig)

#undef VELMOR_CONFIG_JSON

}  // namespace velmor::config
