/*
 * Moves secret settings between an AppConfig and the secret store, under account names derived
 * from where each value sits in the configuration. secret_slots pairs an account with a pointer to
 * its value, and the functions that fill, move or store secrets walk that list. Two process-wide
 * records protect stored items: the accounts whose value could not be read, and the values known
 * to be stored for a given file. remove_stale_secrets compares the known values with those to
 * keep, so it must run after the new values have been stored.
 */
#include "config/secret_fields.h"

#include "config/app_config.h"
#include "core/mutex.h"
#include "logger/logger.h"
#include "secrets/secret_store.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

namespace velmor::config {

namespace {

constexpr std::string_view kSecretsLogModule = "config";

// Accounts whose value could not be read in this process. Their members are
// empty only because the store refused, so a save must not take the empty
// member for a cleared secret and delete the item.
class Unreadable {
 public:
  void add(const std::string& account) {
    std::lock_guard lock(mutex_);
    accounts_.insert(account);
  }
  void clear(const std::string& account) {
    std::lock_guard lock(mutex_);
    accounts_.erase(account);
  }
  bool contains(const std::string& account) const {
    std::lock_guard lock(mutex_);
    return accounts_.contains(account);
  }
  bool empty() const {
    std::lock_guard lock(mutex_);
    return accounts_.empty();
  }

 private:
  mutable core::Mutex mutex_;
  // Holds account names only, without the file they came from, so configurations that share an
  // account name share its mark.
  std::set<std::string> accounts_ VELMOR_GUARDED_BY(mutex_);
};

Unreadable& unreadable() {
  static Unreadable instance;
  return instance;
}

// Ids are free text: escape the characters that shape the account name.
std::string escape_id(std::string_view id) {
  std::string out;
  for (char c : id) {
    // The percent sign is escaped too, so different ids cannot end up with the same text. The id
    // "a#2" becomes "a%232" and cannot be mistaken for the second entry with id "a".
    if (c == '%' || c == '[' || c == ']' || c == '#') {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Ids are unique only by convention: a repeated id gets "#2", "#3", ...
class AccountNamer {
 public:
  explicit AccountNamer(std::string prefix) : prefix_(std::move(prefix)) {}
  std::string next(std::string_view id, std::string_view member) {
    // Counts calls per raw id. With prefix "p", two entries "a" give "p[a].api_key" and
    // "p[a]#2.api_key". The number depends on list order, so swapping entries with equal ids swaps
    // their accounts.
    int seen = ++counts_[std::string(id)];
    std::string account = fmt::format("{}[{}]", prefix_, escape_id(id));
    if (seen > 1) account += fmt::format("#{}", seen);
    return fmt::format("{}.{}", account, member);
  }

 private:
  std::string prefix_;
  std::map<std::string, int> counts_;
};

// Returns where the key lives inside the active provider kind, or null when there is none to
// store.
std::string* provider_key(ProviderConfig& provider) {
  return std::visit(
      [](auto& kind) -> std::string* {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, ProviderConfig::Ollama> ||
                      std::is_same_v<K, ProviderConfig::LMStudio>) {
          return nullptr;
        } else if constexpr (std::is_same_v<K, ProviderConfig::VLLM> ||
                             std::is_same_v<K, ProviderConfig::Custom>) {
          // An absent optional key yields no slot, while a present but empty one does and can be
          // filled from the store.
          return kind.api_key ? &*kind.api_key : nullptr;
        } else {
          return &kind.api_key;
        }
      },
      provider.kind);
}

void add_entries(std::vector<SecretSlot>& slots, std::vector<AIModelEntry>& entries,
                 std::string prefix) {
  AccountNamer namer(std::move(prefix));
  for (AIModelEntry& entry : entries) {
    // The name is drawn even when the provider has no key, so the numbering of repeated ids does
    // not change with the provider kind.
    std::string account = namer.next(entry.id, "api_key");
    if (std::string* key = provider_key(entry.provider_config)) slots.push_back({account, key});
  }
}

// Per configuration file: what this process knows the store holds for it.
core::Mutex& known_mutex() {
  static core::Mutex mutex;
  return mutex;
}
// To be used only while known_mutex() is held; the map has no lock of its own.
std::map<std::string, KnownSecrets>& known_by_file() {
  static std::map<std::string, KnownSecrets> known;
  return known;
}

}  // namespace

// The pointers lead into config. Adding or removing models, or changing a provider's kind, can
// leave them dangling, so the list should be built anew for each pass.
std::vector<SecretSlot> secret_slots(AppConfig& config) {
  std::vector<SecretSlot> slots;
  slots.push_back({"advanced.pin", &config.advanced.pin});
  slots.push_back({"voice.speech_key", &config.voice.speech_key});
  add_entries(slots, config.ai_models.system_models, "ai_models.system_models");
  add_entries(slots, config.ai_models.custom_models, "ai_models.custom_models");
  AccountNamer legacy("advanced.custom_models.models");
  for (CustomAIModel& model : config.advanced.custom_models.models) {
    slots.push_back({legacy.next(model.id, "api_key"), &model.api_key});
  }
  return slots;
}

// Fills only empty members and returns just the values that came from the store, which makes the
// result usable as the known secrets of the file.
KnownSecrets fill_secrets_from_store(AppConfig& config, secrets::SecretStore& store) {
  KnownSecrets filled;
  auto stored = store.accounts(kConfigSecretService);
  if (!stored.ok()) {
    // The store itself warns once that it is unavailable; this is the consequence.
    logger::info(kSecretsLogModule, fmt::format("Secret store unavailable, secret settings stay empty: {}",
                                                stored.error().full_message()));
    for (SecretSlot& slot : secret_slots(config)) {
      // With no account list it is unknown which secrets exist, so each empty member is marked and
      // remove_stale_secrets will leave its item alone.
      if (slot.value->empty()) unreadable().add(slot.account);
    }
    return filled;
  }
  const std::set<std::string> present(stored->begin(), stored->end());
  for (SecretSlot& slot : secret_slots(config)) {
    // A value already in the configuration takes precedence over the stored one.
    if (!slot.value->empty()) continue;
    if (!present.contains(slot.account)) {
      // The store answered and has no such account, so the member is truly empty and an earlier
      // mark no longer applies.
      unreadable().clear(slot.account);
      continue;
    }
    auto value = store.get(kConfigSecretService, slot.account);
    if (value.ok()) {
      *slot.value = std::move(value).value();
      unreadable().clear(slot.account);
      if (!slot.value->empty()) filled[slot.account] = *slot.value;
    } else if (value.error().is(core::ErrorKind::NotFound)) {
      // The item disappeared between listing and reading; that is a missing secret, not a refused
      // one.
      unreadable().clear(slot.account);
    } else {
      unreadable().add(slot.account);
      logger::warn(kSecretsLogModule,
                   fmt::format("Could not read secret {}: {}", slot.account, value.error().full_message()));
    }
  }
  return filled;
}

// Empties each secret member once its value is accounted for and returns the values by account.
// Members are cleared one by one, so an error return leaves those before the failing one already
// empty in config.
core::Result<KnownSecrets> move_secrets_to_store(AppConfig& config, secrets::SecretStore& store,
                                                 const KnownSecrets& known) {
  KnownSecrets kept;
  bool warned = false;
  for (SecretSlot& slot : secret_slots(config)) {
    // An empty member is not added to the result, which is how a cleared secret later becomes
    // eligible for deletion.
    if (slot.value->empty()) continue;
    // Writing only changed values spares the keyring a rewrite on every save.
    auto current = store.get(kConfigSecretService, slot.account);
    core::Status stored;
    // If the store cannot even be read, no write is tried and the read error is handled like a
    // failed write.
    if (!current.ok() && !current.error().is(core::ErrorKind::NotFound)) {
      stored = std::move(current).error();
    } else if (!current.ok() || *current != *slot.value) {
      stored = store.set(kConfigSecretService, slot.account, *slot.value);
    }
    if (!stored.ok()) {
      // A value the store already had (or the default one) is no change of
      // the user's: the rest of the settings still save, without it in the
      // file. A new value must not vanish silently.
      auto was = known.find(slot.account);
      // With "abc" known for the account, an unchanged "abc" passes despite the failure, while
      // "abd" or an account not in known stops the save with an error.
      if (was == known.end() || was->second != *slot.value) {
        return std::move(stored).error().context(fmt::format("Failed to store secret {}", slot.account))
            .context(std::string(kKeyringUnavailableText));
      }
      if (!warned) {
        // The store said it is unavailable once already (WARN); this is routine.
        logger::debug(kSecretsLogModule, fmt::format("Secret store unavailable, unchanged secrets not rewritten: {}",
                                                     stored.error().full_message()));
        warned = true;
      }
    }
    // Unchanged values that could not be rewritten are included as well, so using this result as
    // the keep set protects their items.
    kept[slot.account] = *slot.value;
    unreadable().clear(slot.account);
    slot.value->clear();
  }
  return kept;
}

// Writes new or changed secrets but leaves config as it is, and returns only what was written. It
// compares with known and not with the store. On a failure, values written earlier in the loop
// remain stored.
core::Result<KnownSecrets> store_changed_secrets(AppConfig& config, secrets::SecretStore& store,
                                                 const KnownSecrets& known) {
  KnownSecrets stored;
  for (SecretSlot& slot : secret_slots(config)) {
    if (slot.value->empty()) continue;
    auto was = known.find(slot.account);
    if (was != known.end() && was->second == *slot.value) continue;
    if (auto set = store.set(kConfigSecretService, slot.account, *slot.value); !set.ok()) {
      return std::move(set).error().context(fmt::format("Failed to store secret {}", slot.account))
          .context(std::string(kKeyringUnavailableText));
    }
    stored[slot.account] = *slot.value;
  }
  return stored;
}

bool secrets_left_unread() { return !unreadable().empty(); }

bool model_key_left_unread(std::string_view entry_id) {
  // The entry a selection names is the first with that id: its account has no "#n".
  for (std::string_view list : {"ai_models.system_models", "ai_models.custom_models"}) {
    // The text must match what AccountNamer and the prefixes in secret_slots produce, or the
    // look-up would miss a marked account.
    if (unreadable().contains(fmt::format("{}[{}].api_key", list, escape_id(entry_id)))) return true;
  }
  return false;
}

void remove_stale_secrets(secrets::SecretStore& store, const KnownSecrets& known, const KnownSecrets& keep) {
  for (const auto& [account, value] : known) {
    // An account marked unreadable is missing from keep only because its member stayed empty, so
    // its item has to survive.
    if (keep.contains(account) || unreadable().contains(account)) continue;
    auto removed = store.remove(kConfigSecretService, account);
    // An item that is already gone counts as deleted; other failures are logged and the loop
    // continues.
    if (!removed.ok() && !removed.error().is(core::ErrorKind::NotFound)) {
      logger::warn(kSecretsLogModule,
                   fmt::format("Could not delete secret {}: {}", account, removed.error().full_message()));
    }
  }
}

KnownSecrets known_secrets(const std::filesystem::path& file) {
  std::lock_guard lock(known_mutex());
  // Normalising makes "dir/./file" and "dir/file" one key. It works on the text alone, so a
  // symbolic link and its target remain separate keys.
  auto it = known_by_file().find(file.lexically_normal().string());
  // Returns a copy, so the caller can use it after the lock is released; an unknown file gives an
  // empty map.
  return it != known_by_file().end() ? it->second : KnownSecrets{};
}

void set_known_secrets(const std::filesystem::path& file, KnownSecrets known) {
  std::lock_guard lock(known_mutex());
  // Replaces the whole record for the file, so the caller must pass the complete set and not only
  // the changes.
  known_by_file()[file.lexically_normal().string()] = std::move(known);
}

}  // namespace velmor::config
