#pragma once
// The stages after the platform watch: the relay that turns notifications
// into one event per path, the handler that drops temporary names, repeats
// and floods, and the processor that applies the indexing settings, records
// the change and tells the window how many wait.

#include "config/config_access.h"
#include "config/sections.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/event_sink.h"
#include "sync_v2/files/inotify_watcher.h"
#include "sync_v2/files/pending_queue.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmor::sync_v2::files {

enum class FileChangeKind : std::uint8_t { Created = 0, Modified = 1, Deleted = 2 };
using FileEventKind = FileChangeKind;

struct FileEvent {
  std::filesystem::path path;
  FileChangeKind kind = FileChangeKind::Created;
  friend bool operator==(const FileEvent&, const FileEvent&) = default;
};

using EventChannel = core::Channel<FileEvent>;
inline constexpr std::size_t kStageCapacity = 100;

// Sends one event per path of a notification, in its order, waiting while
// the channel is full; other kinds, errors and failed sends are dropped.
void forward_watcher_event(const WatchResult& result, EventChannel& out);

// Relays every result of `notifications` until it closes, then closes `out`.
void watcher_task(core::Channel<WatchResult>& notifications, EventChannel& out);

class WatcherEventHandler {
 public:
  WatcherEventHandler(std::string folder, EventChannel& output, core::Clock& clock = core::system_clock(),
                      std::function<double()> random = {});

  std::uint64_t debounce_ms = 300;
  std::size_t max_events_per_second = 20;
  bool ignore_temp_files = true;
  // Told when the rate limit drops an event.
  std::function<void()> on_dropped;

  // One event through the steps; answers whether it was forwarded.
  bool handle(const FileEvent& event);
  // Handles the input until it closes, then closes the output.
  void run(EventChannel& input);

  std::size_t tracked_paths() const { return last_event_at_.size(); }

 private:
  struct Last {
    core::Clock::time_point at;
    FileChangeKind kind;
  };
  void prune();

  std::string folder_;
  EventChannel& output_;
  core::Clock& clock_;
  std::function<double()> random_;
  std::map<std::filesystem::path, Last> last_event_at_;
  std::deque<core::Clock::time_point> recent_events_;
};

// Whether the handler drops `name` as a temporary or system file.
bool is_temporary_name(std::string_view name);

struct ProcessorSettings {
  std::vector<std::string> ignored_extensions;
  std::uint32_t max_file_size_mb = 50;
  bool include_hidden_files = false;
  config::BackgroundPriority background_priority = config::BackgroundPriority::Normal;
  // The watched folder's own filter; its size limit replaces the global one.
  config::FolderFilterConfig folder_filters;
};

// The reason the processor leaves a path out, if any.
std::optional<std::string> watcher_should_skip(const ProcessorSettings& settings, const std::filesystem::path& path);

class WatcherEventProcessor {
 public:
  WatcherEventProcessor(std::string folder, core::EventSink& events, std::shared_ptr<config::ConfigAccess> config,
                        std::shared_ptr<PendingQueue> pending, core::Clock& clock = core::system_clock())
      : folder_(std::move(folder)), events_(events), config_(std::move(config)), pending_(std::move(pending)),
        clock_(clock) {}

  ProcessorSettings read_processor_settings() const;
  // Records one event (or skips it); answers the pause before the next.
  std::chrono::milliseconds process(const FileEvent& event);
  // Processes the input until it closes.
  void run(EventChannel& input);

 private:
  void emit_pending_changes();

  std::string folder_;
  core::EventSink& events_;
  std::shared_ptr<config::ConfigAccess> config_;
  std::shared_ptr<PendingQueue> pending_;
  core::Clock& clock_;
};

}  // namespace velmor::sync_v2::files
