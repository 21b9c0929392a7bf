/*
 * Runs the three stages that carry a file change from the platform watch to the pending queue,
 * joined by channels. The relay splits each notification into events per path, the handler thins
 * them out, and the processor applies the current settings, records the change and emits the new
 * count. Each stage loops until its input closes; the relay and the handler then close their
 * output, so the end travels down the chain. A slow processor holds the earlier stages back
 * through the full channels between them.
 */
#include "sync_v2/files/watcher_chain.h"

#include "sync_v2/files/files_provider.h"

#include "core/text.h"
#include "logger/logger.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <random>

#include <sys/stat.h>

namespace velmor::sync_v2::files {
namespace fs = std::filesystem;
namespace {

// Copies of the returned function share one engine through the pointer. The low 24 bits divided by
// 2^24 give a value from 0 up to, but not including, 1.
std::function<double()> default_random() {
  auto engine = std::make_shared<std::mt19937>(std::random_device{}());
  return [engine] { return static_cast<double>((*engine)() & 0xFFFFFF) / static_cast<double>(1 << 24); };
}

// For log lines only: a file name may hold bytes that are not UTF-8, so the events and the queue
// keep the original path.
std::string display(const fs::path& p) { return core::utf8_lossy(p.string()); }

}  // namespace

void forward_watcher_event(const WatchResult& result, EventChannel& out) {
  if (!result.notification) return;
  FileChangeKind kind;
  switch (result.notification->kind) {
    case NotifyKind::Create:
      kind = FileChangeKind::Created;
      break;
    case NotifyKind::Modify:
      kind = FileChangeKind::Modified;
      break;
    case NotifyKind::Remove:
      kind = FileChangeKind::Deleted;
      break;
    default:
      return;
  }
  for (const fs::path& p : result.notification->paths) (void)out.send(FileEvent{p, kind});
}

void watcher_task(core::Channel<WatchResult>& notifications, EventChannel& out) {
  while (auto r = notifications.recv()) forward_watcher_event(*r, out);
  // Without this the handler would wait on its input for good and the chain would not end.
  out.close();
}

bool is_temporary_name(std::string_view name) {
  static constexpr std::array<std::string_view, 13> kSuffixes = {
      ".tmp", ".temp", "~", ".swp", ".swo", ".swn", ".ds_store", ".localized", "thumbs.db", "desktop.ini",
      ".crdownload", ".download", ".part"};
  // Lower-casing first lets "Thumbs.db" and "A.TMP" match the lower-case list. The entries are
  // endings, so "notes.txt~" matches through "~", while "~$report.docx" is caught by the prefix
  // test below.
  const std::string n = core::to_ascii_lower(name);
  for (std::string_view s : kSuffixes)
    if (n.ends_with(s)) return true;
  return n.starts_with(".~") || n.starts_with("~$");
}

WatcherEventHandler::WatcherEventHandler(std::string folder, EventChannel& output, core::Clock& clock,
                                         std::function<double()> random)
    : folder_(std::move(folder)), output_(output), clock_(clock), random_(random ? std::move(random) : default_random()) {}

// An event passes the name test, the debounce and the rate limit in that order, so temporary names
// and repeats use up none of the rate allowance. The two records of earlier events change only
// when an event is forwarded.
bool WatcherEventHandler::handle(const FileEvent& event) {
  bool forwarded = false;
  const std::string shown = display(event.path);
  const fs::path name = event.path.filename();
  if (ignore_temp_files && !name.empty() && is_temporary_name(core::utf8_lossy(name.string()))) {
    logger::debug("watcher", "Ignoring temporary file: " + shown);
  } else {
    const auto now = clock_.now();
    // The window runs from the last forwarded event, not from the last repeat. With 300 ms and
    // equal events at 0, 200 and 400 ms, the second is left out and the third goes through, so a
    // steady stream is thinned and not silenced.
    auto last = last_event_at_.find(event.path);
    // Only a repeat of the kind last forwarded can be left out: a delete
    // right after a modify must still arrive.
    if (last != last_event_at_.end() && last->second.kind == event.kind &&
        now - last->second.at < std::chrono::milliseconds(debounce_ms)) {
      logger::debug("watcher", "Debouncing event for: " + shown);
    } else {
      // A sliding window: times one second old or older leave it, and what remains is the number
      // forwarded in the last second. At the default limit of 20, the 21st event within a second
      // is dropped.
      while (!recent_events_.empty() && recent_events_.front() <= now - std::chrono::seconds(1))
        recent_events_.pop_front();
      if (recent_events_.size() >= max_events_per_second) {
        logger::warn("watcher", "Rate limit exceeded, dropping event for: " + shown);
        // The drop has to be reported, since the pending changes no longer tell everything and
        // discovery must walk the folder again.
        if (on_dropped) on_dropped();
      } else {
        recent_events_.push_back(now);
        last_event_at_[event.path] = Last{now, event.kind};
        forwarded = true;
        const auto sent = output_.send(FileEvent(event));
        if (sent != core::ChannelStatus::Ok) logger::warn("watcher", "Failed to send event to output channel: closed");
      }
    }
  }
  // About one call in ten pays for the sweep, which bounds the growth of the map without scanning
  // it for each event.
  if (random_() < 0.1) prune();
  return forwarded;
}

void WatcherEventHandler::prune() {
  // Sixty seconds is far beyond the default debounce of 300 ms, so with it a removed entry could
  // no longer have held an event back.
  const auto cutoff = clock_.now() - std::chrono::seconds(60);
  std::erase_if(last_event_at_, [&](const auto& e) { return e.second.at <= cutoff; });
}

void WatcherEventHandler::run(EventChannel& input) {
  while (auto e = input.recv()) handle(*e);
  logger::info("file_watcher", "Event handler stopped for: " + folder_);
  output_.close();
}

std::optional<std::string> watcher_should_skip(const ProcessorSettings& settings, const fs::path& path) {
  std::string name = path.filename().string();
  // A name that is not valid UTF-8 is treated as empty, so the decision is left mainly to the
  // folder filter, which gets the whole path.
  if (!core::is_valid_utf8(name)) name.clear();
  if (!settings.include_hidden_files && name.starts_with('.')) return "Hidden file: " + name;
  const auto dot = name.rfind('.');
  // A leading dot starts no extension and a trailing one leaves none: "a.tar.gz" gives "gz", while
  // ".env" and "name." give nothing here.
  if (dot != std::string::npos && dot != 0 && dot + 1 < name.size()) {
    const std::string ext = name.substr(dot + 1);
    const std::string e = core::to_ascii_lower(ext);
    for (const std::string& entry : settings.ignored_extensions) {
      const std::string l = core::to_ascii_lower(entry);
      if (l == "." + e || l == e) return "Ignored extension: " + ext;
    }
  }
  // The same entries also match whole names, with or without their leading dots: ".DS_Store"
  // covers the files ".ds_store" and "ds_store".
  const std::string lname = core::to_ascii_lower(name);
  for (const std::string& entry : settings.ignored_extensions) {
    const std::string l = core::to_ascii_lower(entry);
    std::string_view stripped = l;
    while (stripped.starts_with('.')) stripped.remove_prefix(1);
    if (lname == l || lname == stripped) return "Ignored file: " + name;
  }
  return folder_filter_rejects(settings.folder_filters, path, settings.max_file_size_mb);
}

// Copies the values out inside the read callback, so nothing refers to the configuration
// afterwards. The folder's filter is found by exact path text; without a match the default filter
// stays.
ProcessorSettings WatcherEventProcessor::read_processor_settings() const {
  ProcessorSettings s;
  config_->read([&](const config::AppConfig& c) {
    s.ignored_extensions = c.ignored_extensions;
    s.max_file_size_mb = c.max_file_size_mb;
    s.include_hidden_files = c.include_hidden_files;
    s.background_priority = c.background_priority;
    for (const config::FolderConfig& f : c.folders)
      if (f.path == folder_) s.folder_filters = f.filters;
  });
  return s;
}

void WatcherEventProcessor::emit_pending_changes() {
  const std::size_t count = pending_->count(folder_);
  nlohmann::json payload = {{"folder", folder_}, {"count", count}};
  events_.emit("files-pending-changes", payload);
}

std::chrono::milliseconds WatcherEventProcessor::process(const FileEvent& event) {
  const std::string shown = display(event.path);
  const std::string key = event.path.string();
  switch (event.kind) {
    case FileChangeKind::Created:
    case FileChangeKind::Modified: {
      const bool created = event.kind == FileChangeKind::Created;
      const ProcessorSettings settings = read_processor_settings();
      auto reason = watcher_should_skip(settings, event.path);
      // A file that changed so that the filter now refuses it (grown past the
      // size limit) may be indexed: discovery, which applies the same filter,
      // takes it out of the index.
      if (!created && reason) {
        // A second pass with both size limits at zero shows whether size was the only objection.
        // If so the change is queued; a hidden or ignored file is still skipped.
        ProcessorSettings no_size_limit = settings;
        no_size_limit.max_file_size_mb = 0;
        no_size_limit.folder_filters.max_file_size_mb = 0;
        if (!watcher_should_skip(no_size_limit, event.path)) reason.reset();
      }
      if (reason) {
        logger::debug("watcher_processor",
                      fmt::format("Skipping file {}: {} - {}", created ? "creation" : "modification", shown, *reason));
      } else {
        logger::info("watcher_processor",
                     fmt::format("Queueing file {}: {}", created ? "creation" : "modification", shown));
        if (created)
          pending_->add_created(folder_, key);
        else
          pending_->add_modified(folder_, key);
        emit_pending_changes();
      }
      break;
    }
    case FileChangeKind::Deleted:
      logger::info("watcher_processor", "Queueing file deletion: " + shown);
      // Deletions skip the filter, so the removal of a file indexed under earlier settings is
      // recorded too.
      pending_->add_deleted(folder_, key);
      emit_pending_changes();
      break;
  }
  // The pause follows skipped events as well: 100 ms allows at most about ten events a second, 10
  // ms about a hundred.
  switch (read_processor_settings().background_priority) {
    case config::BackgroundPriority::Low:
      return std::chrono::milliseconds(100);
    case config::BackgroundPriority::Normal:
      return std::chrono::milliseconds(10);
    case config::BackgroundPriority::High:
      break;
  }
  return std::chrono::milliseconds(0);
}

void WatcherEventProcessor::run(EventChannel& input) {
  while (auto e = input.recv()) {
    const auto pause = process(*e);
    if (pause.count() > 0) (void)core::sleep_for(clock_, pause);
  }
  logger::info("file_watcher", "Event processor stopped for: " + folder_);
}

}  // namespace velmor::sync_v2::files
