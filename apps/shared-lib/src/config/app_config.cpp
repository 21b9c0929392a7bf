/*
 * Loads and saves the configuration file while its secret members travel through the secret store.
 * load_from parses strictly, falls back to a lenient read, migrates and then fills the secrets in;
 * save_to goes the other way, moving secrets to the store before it writes the blanked text. Both
 * rely on a record, kept per file, of the secrets known to be stored, from which a save works out
 * the entries that have gone stale. Each path that touches the store must therefore leave that
 * record up to date.
 */
#include "config/app_config.h"

#include "config/config_json.h"
#include "config/secret_fields.h"
#include "logger/logger.h"
#include "core/paths.h"
#include "core/replace_file.h"
#include "config/markers.h"
#include "core/text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <system_error>

namespace velmor::config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogModule = "config";

// Returns a view into the argument, which must outlive the result.
std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

core::Result<std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return core::Error(fmt::format("Failed to read {}: {}", file.string(), std::strerror(errno)),
                       core::ErrorKind::Io);
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // An empty file does not set this flag: it passes as empty text and is left for the JSON reader
  // to judge.
  if (in.bad()) {
    return core::Error(fmt::format("Failed to read {}: read error", file.string()), core::ErrorKind::Io);
  }
  std::string text = std::move(buffer).str();
  if (!core::is_valid_utf8(text)) {
    return core::Error(fmt::format("Failed to read {}: stream did not contain valid UTF-8", file.string()),
                       core::ErrorKind::Io);
  }
  return text;
}

// Sorts errors by how their root message begins, so these prefixes must match the JSON reader's
// wording. If that wording changes, a single wrong value makes the whole load fail instead of
// taking its default.
bool is_bad_value(const core::Error& error) {
  const std::string& message = error.root_message();
  return message.starts_with("invalid type:") || message.starts_with("invalid value:") ||
         message.starts_with("unknown variant");
}

// One function-local object shared by the setter and write_file; it stays empty unless a hook is
// set.
std::function<void()>& before_rename_hook() {
  static std::function<void()> hook;
  return hook;
}

// Written beside the target, flushed to disk and renamed over it, so that a
// crash at any point leaves either the previous file or the new one, never a
// cut-off one. The file is readable by its owner alone.
core::Status write_file(const fs::path& file, const std::string& text) {
  auto written = core::replace_file(file, text,
                                    {.mode = 0600,
                                     .exact_mode = true,
                                     .sync_file = true,
                                     .sync_folder = true,
                                     .before_rename = before_rename_hook()});
  if (!written.ok())
    return core::Error(fmt::format("Failed to write {}: {}", file.string(), written.error().message()),
                       written.error().kind());
  return {};
}

}  // namespace

core::Result<fs::path> config_file_path() {
  VELMOR_ASSIGN_OR_RETURN(fs::path dir, core::resolve_app_data_dir());
  return dir / core::kConfigFile;
}

std::optional<std::string> load_saved_user_email() { return config::read_user_email_marker(); }

void remove_interrupted_save(const fs::path& file) {
  fs::path temp = file;
  temp += ".tmp";
  struct stat st {};
  // lstat looks at a link itself, not at its target, so a link to a regular file fails the check.
  // A missing temporary file, the usual case, also ends here without a log line.
  if (::lstat(temp.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (::unlink(temp.c_str()) == 0)
    logger::info(kLogModule, fmt::format("Removed {} left by an interrupted save", temp.filename().string()));
  else
    logger::warn(kLogModule, fmt::format("Could not remove {}: {}", temp.string(), std::strerror(errno)));
}

void set_before_config_rename_hook_for_tests(std::function<void()> hook) { before_rename_hook() = std::move(hook); }

fs::path unused_aside_path(const fs::path& file) {
  const auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  fs::path target = file;
  target += fmt::format(".broken-{}", stamp);
  // The stamp counts whole seconds, so a second copy within the same second needs the number:
  // ".broken-1000" is followed by ".broken-1000-2".
  for (int n = 2; fs::exists(target); ++n) {
    target = file;
    target += fmt::format(".broken-{}-{}", stamp, n);
  }
  return target;
}

core::Result<AppConfig> AppConfig::load(secrets::SecretStore& store, LoadReport* report) {
  VELMOR_ASSIGN_OR_RETURN(fs::path file, config_file_path());
  return load_from(file, store, report);
}

// The order of the steps matters: the damaged file is copied before any save can replace it, and
// the secrets are filled in only after that save, so that it works with what the file itself held.
core::Result<AppConfig> AppConfig::load_from(const fs::path& file, secrets::SecretStore& store,
                                             LoadReport* report) {
  std::error_code ec;
  bool exists = fs::exists(file, ec);
  // A missing file sets no error. An error means that it is unknown whether the file exists, and
  // defaults must not be written over it.
  if (ec) {
    return core::Error(fmt::format("Failed to read {}: {}", file.string(), ec.message()), core::ErrorKind::Io);
  }
  if (!exists) {
    AppConfig config = defaults_for(file, store);
    // A first start that cannot write its defaults fails the load.
    VELMOR_TRY(config.save_to(file, store));
    return config;
  }

  VELMOR_ASSIGN_OR_RETURN(std::string text, read_file(file));
  auto strict = read_json_text<AppConfig>(text);
  std::vector<BadConfigField> bad;
  if (!strict.ok()) {
    // Only a member with a wrong value is mended; a file that is cut off,
    // repeats a key or lacks a section is not taken for a configuration.
    if (!is_bad_value(strict.error())) return std::move(strict).error();
    auto lenient = read_config_leniently(text, bad);
    // Without a named bad field there is nothing to report as mended, so the strict error stands.
    if (!lenient.ok() || bad.empty()) return std::move(strict).error();
    strict = std::move(lenient);
  }
  AppConfig config = std::move(strict).value();
  std::optional<fs::path> kept_as;
  if (!bad.empty()) {
    for (const BadConfigField& field : bad) {
      logger::warn(kLogModule, fmt::format("config.json: `{}` could not be read, using its default: {}",
                                           field.path, field.error));
    }
    // The file as it was stays beside the new one, for the user to mend.
    const fs::path aside = unused_aside_path(file);
    std::error_code ec;
    fs::copy_file(file, aside, ec);
    if (ec) {
      logger::warn(kLogModule, fmt::format("Could not keep a copy of config.json: {}", ec.message()));
    } else {
      kept_as = aside;
    }
    if (report != nullptr) {
      report->set_aside = kept_as;
      for (const BadConfigField& field : bad) report->bad_fields.push_back(field.path);
    }
  }

  // Nothing of the store is known for this load yet, so the save below
  // (its secret members still empty) deletes no item.
  set_known_secrets(file, {});

  // Kept in a local because the second migration below must run exactly when the first did,
  // whatever the first does to the flag.
  const bool migrating = !config.ai_models.v2_migrated;
  if (migrating) migrate_ai_models_v2(config.ai_models, config.advanced.custom_models);
  apply_legacy_tool_flags(config.tool_permissions);

  // Mended values are written back only when a copy of the old file exists. If copying failed,
  // mending alone causes no save and the file keeps its content.
  bool rewrite = kept_as.has_value();
  // Compared without trailing slashes, so the development address is also recognised when it was
  // saved with one.
  if (trim_trailing_slashes(config.backend_url) == trim_trailing_slashes(development_backend_url())) {
    config.backend_url = std::string(default_backend_url());
    rewrite = true;
  }
  if (rewrite) {
    auto saved = config.save_to(file, store);
    // Not fatal: the fixes are already in memory, and the load goes on with them.
    if (!saved.ok()) {
      logger::debug(kLogModule, fmt::format("Failed to save config after load-time fixes: {}",
                                            saved.error().full_message()));
    }
  }

  // Then the secrets; what the save above moved into the store is known too.
  KnownSecrets known = known_secrets(file);
  KnownSecrets filled = fill_secrets_from_store(config, store);
  // merge adds only the accounts that are absent, so a value just read from the store wins over
  // the one recorded by the save.
  filled.merge(known);
  set_known_secrets(file, std::move(filled));
  // The conversion above copied legacy keys the store held before they were
  // read; done again with them, no key is lost on the way.
  if (migrating) migrate_ai_models_v2(config.ai_models, config.advanced.custom_models);
  return config;
}

AppConfig AppConfig::defaults_for(const fs::path& file, secrets::SecretStore& store) {
  AppConfig config = default_config();
  // The store may still hold what an earlier file owned (a PIN, a speech
  // key): those values win over the built-in ones.
  AppConfig blank = config;
  // Emptied first, so that any value found in a slot afterwards must have come from the store and
  // not from the defaults.
  for (SecretSlot& slot : secret_slots(blank)) slot.value->clear();
  (void)fill_secrets_from_store(blank, store);
  auto from_store = secret_slots(blank);
  auto members = secret_slots(config);
  KnownSecrets known;
  // Pairs the slots by index, which relies on secret_slots listing them in the same order for both
  // configurations.
  for (std::size_t i = 0; i < members.size() && i < from_store.size(); ++i) {
    // A stored PIN replaces the built-in one; with none stored, the built-in one stays.
    if (!from_store[i].value->empty()) *members[i].value = *from_store[i].value;
    if (!members[i].value->empty()) known[members[i].account] = *members[i].value;
  }
  set_known_secrets(file, std::move(known));
  return config;
}

core::Status AppConfig::save(secrets::SecretStore& store) const {
  VELMOR_ASSIGN_OR_RETURN(fs::path file, config_file_path());
  return save_to(file, store);
}

core::Status AppConfig::save_to(const fs::path& file, secrets::SecretStore& store) const {
  // A bare file name has no parent, and then there is no directory to create.
  if (file.has_parent_path()) {
    if (auto made = core::create_private_dirs(file.parent_path()); !made.ok()) {
      return core::Error(fmt::format("Failed to create directory {}: {}", file.parent_path().string(),
                                     made.error().message()),
                         core::ErrorKind::Io);
    }
  }
  // The secrets are blanked in a copy, so the caller's configuration keeps them.
  AppConfig blanked = *this;
  const KnownSecrets known = known_secrets(file);
  // Comes before the file is written: if the store refuses a secret, the save ends here with the
  // old file untouched, and no secret is blanked on disk without having been stored.
  VELMOR_ASSIGN_OR_RETURN(KnownSecrets stored, move_secrets_to_store(blanked, store, known));
  VELMOR_TRY(write_file(file, write_config_text(blanked)));
  // Stale entries go only once the new file is in place. Were they removed earlier, a failed write
  // would leave the old file without secrets it still counts on.
  remove_stale_secrets(store, known, stored);
  set_known_secrets(file, std::move(stored));
  return {};
}

core::Status AppConfig::store_new_secrets(secrets::SecretStore& store) const {
  VELMOR_ASSIGN_OR_RETURN(fs::path file, config_file_path());
  return store_new_secrets_for(file, store);
}

core::Status AppConfig::store_new_secrets_for(const fs::path& file, secrets::SecretStore& store) const {
  // This copy is dropped at the end; what remains of the call is the change to the store and to
  // the record.
  AppConfig proposed = *this;
  VELMOR_ASSIGN_OR_RETURN(KnownSecrets stored, store_changed_secrets(proposed, store, known_secrets(file)));
  if (stored.empty()) return {};
  // Read again, not reused from above, because storing may wait minutes for the user and the
  // record may have changed meanwhile. The new values are added to it rather than replacing it:
  // with A and B known and only B changed, A must stay known for the next save.
  KnownSecrets known = known_secrets(file);
  for (auto& [account, value] : stored) known[account] = std::move(value);
  set_known_secrets(file, std::move(known));
  return {};
}

}  // namespace velmor::config
