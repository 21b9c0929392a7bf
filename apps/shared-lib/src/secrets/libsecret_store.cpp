/*
 * Keeps secrets in the Secret Service through libsecret's blocking calls. Each public operation
 * opens a Call, which registers a cancellable in in_flight_ so that interrupt() on another thread
 * can end it, and which makes sure the session bus is being watched for prompts. Reading and
 * deleting first search without unlocking and look at the lock state of what was found; storing
 * checks the default collection instead. The prompt listener and its bus filter are shared by the
 * whole process, while in_flight_ belongs to one store.
 */
#include "secrets/libsecret_store.h"
#include "core/mutex.h"

#include <libsecret/secret.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace velmor::secrets {

namespace {

const SecretSchema* schema() {
  // With SECRET_SCHEMA_NONE the schema name takes part in matching, so changing it would hide the
  // items already stored. The null entry ends the attribute list.
  static const SecretSchema kSchema = {
      "app.velmor.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

struct HashTableDeleter {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;

// Owns copies of the strings, so the caller's views need not be terminated.
Attributes make_attributes(std::string_view service, std::optional<std::string_view> account) {
  // The table frees its keys and values with g_free, which is why even the literal keys are
  // duplicated.
  Attributes attrs(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(attrs.get(), g_strdup("service"), g_strndup(service.data(), service.size()));
  // Without an account the attributes match every item of the service, which is what accounts()
  // needs.
  if (account) {
    g_hash_table_insert(attrs.get(), g_strdup("account"), g_strndup(account->data(), account->size()));
  }
  return attrs;
}

// Takes ownership of `error` and frees it, so the caller must not touch it afterwards. Null is
// accepted and reads as "unknown error", for calls that fail without setting one.
core::Error take_error(GError* error, std::string_view what) {
  std::string message = fmt::format("Secret Service {} failed: {}", what,
                                    error != nullptr ? error->message : "unknown error");
  if (error != nullptr) g_error_free(error);
  return core::Error(std::move(message), core::ErrorKind::Io);
}

// Frees the list's nodes and drops the reference held on each item.
struct ListDeleter {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ListDeleter>;

// An object that is not a SecretItem counts as unlocked.
bool is_locked(gpointer retrievable) {
  return SECRET_IS_ITEM(retrievable) && secret_item_get_locked(SECRET_ITEM(retrievable));
}

// libsecret runs a prompt inside its blocking calls; the one sign of it is the
// Prompt call it sends to the Secret Service, on the shared session bus
// connection. The filter runs on GDBus's own thread and may still run after
// it is removed, so its state lives as long as the process.
struct PromptWatch {
  core::Mutex mu;
  std::function<void()> listener VELMOR_GUARDED_BY(mu);
  bool installed VELMOR_GUARDED_BY(mu) = false;
};

PromptWatch& prompt_watch() {
  static auto* watch = new PromptWatch;
  return *watch;
}

// Sees every message on the connection, so it must return the message: a null return would drop
// it. Only outgoing method calls count.
GDBusMessage* on_bus_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (!incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
      g_strcmp0(g_dbus_message_get_interface(message), "org.freedesktop.Secret.Prompt") == 0 &&
      g_strcmp0(g_dbus_message_get_member(message), "Prompt") == 0) {
    // Copied under the lock and called outside it, so a listener may take other locks or set a new
    // listener without deadlock.
    std::function<void()> listener;
    {
      std::lock_guard lock(prompt_watch().mu);
      listener = prompt_watch().listener;
    }
    if (listener) listener();
  }
  return message;
}

// Installs the filter once, on the connection libsecret itself uses (kept,
// so the shared connection and its filter outlive any one call).
void watch_prompts(GCancellable* cancellable) {
  PromptWatch& watch = prompt_watch();
  {
    std::lock_guard lock(watch.mu);
    // Without a listener nothing is installed; a call made after one is set does it then.
    if (watch.installed || !watch.listener) return;
  }
  // Connecting can block, so the lock is not held here. A failure is ignored: the secret call goes
  // on, and the next one tries again.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, nullptr);
  if (bus == nullptr) return;
  std::lock_guard lock(watch.mu);
  // Checked again because two threads may both have passed the first check. The later one only
  // gives back its reference, so each prompt is reported once.
  if (!watch.installed) {
    g_dbus_connection_add_filter(bus, on_bus_message, nullptr, nullptr);
    watch.installed = true;
    return;
  }
  g_object_unref(bus);
}

}  // namespace

// One D-Bus call's cancellable, known to interrupt() while the call runs.
class LibsecretStore::Call {
 public:
  // Registers the cancellable before watch_prompts(), so interrupt() can also end a wait for the
  // bus connection.
  explicit Call(LibsecretStore& store) : store_(store), cancellable_(g_cancellable_new()) {
    {
      std::lock_guard lock(store_.mu_);
      store_.in_flight_.insert(cancellable_);
    }
    watch_prompts(cancellable_);
  }
  // Leaves the set before the reference is dropped, so interrupt() never meets a freed
  // cancellable.
  ~Call() {
    {
      std::lock_guard lock(store_.mu_);
      store_.in_flight_.erase(cancellable_);
    }
    g_object_unref(cancellable_);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  GCancellable* cancellable() const { return cancellable_; }

 private:
  LibsecretStore& store_;
  GCancellable* cancellable_;
};

// Replaces the one listener of the process, whichever store it is called on.
void LibsecretStore::set_prompt_listener(std::function<void()> listener) {
  std::lock_guard lock(prompt_watch().mu);
  prompt_watch().listener = std::move(listener);
}

// Holding the lock keeps the cancellables alive, since ~Call needs it to take one out. Later calls
// bring a fresh cancellable and are not affected.
void LibsecretStore::interrupt() {
  std::lock_guard lock(mu_);
  for (GCancellable* c : in_flight_) g_cancellable_cancel(c);
}

core::Result<std::string> LibsecretStore::get(std::string_view service, std::string_view account) {
  Call call(*this);
  auto attrs = make_attributes(service, account);
  GError* error = nullptr;
  // A lookup would ask to unlock a locked item (a prompt that may never be
  // answered, or a quiet "nothing stored"); the search shows the lock instead.
  ItemList items(secret_password_searchv_sync(schema(), attrs.get(), SECRET_SEARCH_ALL, call.cancellable(), &error));
  if (error != nullptr) return take_error(error, "lookup");
  bool locked = false;
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    // A locked match is passed over, not final: with one locked and one unlocked match, the
    // unlocked value is returned.
    if (is_locked(node->data)) {
      locked = true;
      continue;
    }
    // The search did not ask for the secrets to be loaded, so each value is fetched here.
    SecretValue* value =
        secret_retrievable_retrieve_secret_sync(SECRET_RETRIEVABLE(node->data), call.cancellable(), &error);
    if (error != nullptr) return take_error(error, "lookup");
    if (value == nullptr) continue;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Copied by length, so a value with zero bytes in it stays whole.
    std::string out(bytes, length);
    secret_value_unref(value);
    return out;
  }
  if (locked) return locked_error(service, account);
  return not_found_error(service, account);
}

core::Status LibsecretStore::set(std::string_view service, std::string_view account,
                                 std::string_view value) {
  Call call(*this);
  // Storing into a locked collection would ask to unlock it first.
  GError* error = nullptr;
  SecretService* service_proxy = secret_service_get_sync(SECRET_SERVICE_NONE, call.cancellable(), &error);
  if (error != nullptr || service_proxy == nullptr) return take_error(error, "store");
  // Null without an error means that no default collection exists yet.
  SecretCollection* collection = secret_collection_for_alias_sync(service_proxy, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, call.cancellable(), &error);
  if (error != nullptr) {
    g_object_unref(service_proxy);
    return take_error(error, "store");
  }
  // Making the first keyring, or unlocking one, asks the user: only a call
  // the user started may do that.
  const bool users = UserStartedCalls::active();
  if (collection == nullptr && !users) {
    g_object_unref(service_proxy);
    return core::Error("Secret Service store failed: there is no keyring yet, and making one asks the user",
                       core::ErrorKind::Io);
  }
  if (collection != nullptr) {
    bool locked = secret_collection_get_locked(collection);
    if (locked && users) {
      // The list only borrows the collection, so g_list_free() leaves its reference for the unref
      // below.
      GList* objects = g_list_append(nullptr, collection);
      secret_service_unlock_sync(service_proxy, objects, call.cancellable(), nullptr, &error);
      g_list_free(objects);
      if (error != nullptr) {
        g_object_unref(collection);
        g_object_unref(service_proxy);
        return take_error(error, "store");
      }
      // Read again because an unlock without an error may still have left the collection locked;
      // that case ends in locked_error().
      locked = secret_collection_get_locked(collection);
    }
    g_object_unref(collection);
    if (locked) {
      g_object_unref(service_proxy);
      return locked_error(service, account);
    }
  }
  g_object_unref(service_proxy);
  auto attrs = make_attributes(service, account);
  std::string label = fmt::format("{} {}", service, account);
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  // Replaces an item with the same attributes. If there was no collection, which only a user's
  // call gets past, the keyring is asked to make one here.
  gboolean stored = secret_password_storev_binary_sync(schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                       label.c_str(), secret, call.cancellable(), &error);
  secret_value_unref(secret);
  if (error != nullptr || !stored) return take_error(error, "store");
  return {};
}

core::Status LibsecretStore::remove(std::string_view service, std::string_view account) {
  Call call(*this);
  auto attrs = make_attributes(service, account);
  GError* error = nullptr;
  // Deleting a locked item would ask to unlock it first.
  ItemList items(secret_password_searchv_sync(schema(), attrs.get(), SECRET_SEARCH_ALL, call.cancellable(), &error));
  if (error != nullptr) return take_error(error, "delete");
  if (items == nullptr) return not_found_error(service, account);
  // One locked match refuses the whole delete, before anything has been removed.
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    if (is_locked(node->data)) return locked_error(service, account);
  }
  gboolean removed = secret_password_clearv_sync(schema(), attrs.get(), call.cancellable(), &error);
  if (error != nullptr) return take_error(error, "delete");
  // The item may have gone between the search and the delete; that too is answered as not found.
  if (!removed) return not_found_error(service, account);
  return {};
}

// Searches by service alone and never looks at the lock state, because attributes can be read
// without the secret. Locked items are therefore listed too.
core::Result<std::vector<std::string>> LibsecretStore::accounts(std::string_view service) {
  Call call(*this);
  auto attrs = make_attributes(service, std::nullopt);
  GError* error = nullptr;
  GList* items = secret_password_searchv_sync(schema(), attrs.get(), SECRET_SEARCH_ALL, call.cancellable(), &error);
  if (error != nullptr) return take_error(error, "search");
  std::vector<std::string> out;
  for (GList* node = items; node != nullptr; node = node->next) {
    GHashTable* item_attrs = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(node->data));
    if (item_attrs == nullptr) continue;
    auto* account = static_cast<const char*>(g_hash_table_lookup(item_attrs, "account"));
    if (account != nullptr) out.emplace_back(account);
    g_hash_table_unref(item_attrs);
  }
  g_list_free_full(items, g_object_unref);
  // Several items may carry the same account, and std::unique only drops neighbours, so sorting
  // comes first: "b", "a", "b" becomes "a", "b".
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace velmor::secrets
