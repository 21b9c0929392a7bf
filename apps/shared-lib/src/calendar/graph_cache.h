#pragma once
// GraphCache: answers read from Graph, kept in the table graph_cache by key
// with a lifetime. A fresh entry is served as it is; a stale one is served at
// once while a detached task fetches it again (stale-while-revalidate); only a
// miss waits for the fetch. Entries are grouped by namespace, which is
// dropped as a whole. Every drop starts a new generation: a fetch started in
// an older one does not write its answer, so a drop is never undone by a
// request that was already on its way.

#include "core/clock.h"
#include "core/json_record.h"
#include "core/mutex.h"
#include "core/result.h"
#include "core/task_pool.h"
#include "store/sqlite/store.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::calendar {

inline constexpr std::string_view kCacheLogModule = "graph_api::cache";

template <class T>
struct CachedEntry {
  T data;
  std::int64_t expires_at = 0;
  std::int64_t last_refreshed_at = 0;
};

// A row as stored.
struct CacheRow {
  std::string data_json;
  std::int64_t expires_at = 0;
  std::int64_t last_refreshed_at = 0;
};

// Shared by handle: every refresh task holds one, so the cache and its
// database outlive the command that started the refresh.
class GraphCache : public std::enable_shared_from_this<GraphCache> {
 public:
  template <class T>
  using Fetch = std::function<core::Result<T>()>;

  // Times are whole Unix seconds of `clock`'s wall time; refreshes run on
  // `pool`'s blocking lane.
  GraphCache(store::Store store, core::Clock& clock = core::system_clock(),
             core::TaskPool& pool = core::default_task_pool())
      : store_(std::move(store)), clock_(clock), pool_(pool) {}

  core::Result<std::optional<CacheRow>> get_row(std::string_view key) const;
  // Writes (or replaces, namespace included) the row of `key`; with
  // `started`, only while no namespace was dropped since that generation.
  core::Status put_text(std::string_view key, std::string_view ns, std::string data_json,
                        std::chrono::seconds lifetime, std::optional<std::uint64_t> started = std::nullopt) const;
  core::Status invalidate_namespace(std::string_view ns) const;
  // Counts the drops so far.
  std::uint64_t generation() const;

  template <class T>
  core::Result<std::optional<CachedEntry<T>>> get(std::string_view key) const {
    VELMOR_ASSIGN_OR_RETURN(std::optional<CacheRow> row, get_row(key));
    if (!row) return std::optional<CachedEntry<T>>();
    auto data = core::json::from_text<T>(row->data_json);
    if (!data.ok()) return std::move(data).error().context("graph_cache deserialize failed");
    return std::optional<CachedEntry<T>>(
        CachedEntry<T>{std::move(data).value(), row->expires_at, row->last_refreshed_at});
  }

  template <class T>
  core::Status put(std::string_view key, std::string_view ns, const T& value, std::chrono::seconds lifetime,
                   std::optional<std::uint64_t> started = std::nullopt) const {
    VELMOR_ASSIGN_OR_RETURN(std::string text, serialise(value));
    return put_text(key, ns, std::move(text), lifetime, started);
  }

  // The value for `key`: from the cache, or from `fetch` on a miss. `fetch`
  // may run again later in a background refresh, so it must own what it uses.
  // Its answer is written only while the generation is still `started`
  // (by default the one at the call).
  template <class T>
  core::Result<T> get_or_fetch(std::string key, std::string ns, std::chrono::seconds lifetime, Fetch<T> fetch,
                               std::optional<std::uint64_t> started = std::nullopt) {
    const std::uint64_t since = started.value_or(generation());
    const std::int64_t now = now_seconds();
    VELMOR_ASSIGN_OR_RETURN(std::optional<CacheRow> row, get_row(key));
    if (row) {
      auto data = core::json::from_text<T>(row->data_json);
      if (data.ok()) {
        if (now < row->expires_at) {
          log_debug(fmt::format("HIT (fresh) key={} ns={}", key, ns));
          return std::move(data).value();
        }
        log_debug(fmt::format("HIT (stale) key={} ns={} -> background refresh", key, ns));
        start_refresh([self = shared_from_this(), key, ns, lifetime, fetch = std::move(fetch), since] {
          self->background_refetch<T>(key, ns, lifetime, fetch, since);
        });
        return std::move(data).value();
      }
      // A row that no longer reads (an older form, a damaged text) is fetched
      // again and overwritten, rather than failing every read of its key.
      log_warn(fmt::format("graph_cache deserialize failed for {}: {}", key, data.error().full_message()));
    }
    log_debug(fmt::format("MISS key={} ns={} -> sync fetch", key, ns));
    VELMOR_ASSIGN_OR_RETURN(T value, fetch());
    if (auto written = put(key, ns, value, lifetime, since); !written.ok())
      log_warn(fmt::format("Cache write failed for {}: {}", key, written.error().full_message()));
    return value;
  }

  // The task body of a stale read's refresh.
  template <class T>
  void background_refetch(const std::string& key, const std::string& ns, std::chrono::seconds lifetime,
                          const Fetch<T>& fetch, std::optional<std::uint64_t> started = std::nullopt) const {
    auto value = fetch();
    if (!value.ok()) {
      log_warn(fmt::format("Background refetch failed for {}: {}", key, value.error().full_message()));
      return;
    }
    if (auto written = put(key, ns, *value, lifetime, started); !written.ok())
      log_warn(fmt::format("Background refresh wrote failed for {}: {}", key, written.error().full_message()));
  }

  // For tests: blocks until every refresh started so far has ended.
  void wait_for_refreshes() const;

  std::int64_t now_seconds() const;
  const store::Store& store() const { return store_; }

 private:
  template <class T>
  static core::Result<std::string> serialise(const T& value) {
    try {
      return core::json::to_text(value);
    } catch (const std::exception& e) {
      // Text that is not UTF-8 cannot be written as JSON.
      return core::Error(e.what()).context("graph_cache serialize failed");
    }
  }
  void start_refresh(std::function<void()> body);
  static void log_debug(const std::string& message);
  static void log_warn(const std::string& message);

  store::Store store_;
  core::Clock& clock_;
  core::TaskPool& pool_;
  // Orders a generation's check and its write against a drop.
  mutable core::Mutex write_mu_;
  mutable std::uint64_t generation_ VELMOR_GUARDED_BY(write_mu_) = 0;

  struct Outstanding {
    core::Mutex mu;
    std::condition_variable cv;
    std::size_t count VELMOR_GUARDED_BY(mu) = 0;
  };
  std::shared_ptr<Outstanding> outstanding_ = std::make_shared<Outstanding>();
};

}  // namespace velmor::calendar
