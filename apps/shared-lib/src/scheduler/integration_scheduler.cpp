/*
 * Keeps the schedules and the pause switch in memory and writes both to the database as one JSON
 * document after a change. The commands and the auto-sync loop meet here: an update sets a first
 * next time, the loop asks which schedules are due, and each recorded outcome sets the time after
 * that. Schedules and switch have a lock each, taken in that order when both are needed, while a
 * third lock serialises the writes. Loading comes before the first change, since it replaces the
 * whole map.
 */
#include "scheduler/integration_scheduler.h"

#include "core/text.h"
#include "logger/logger.h"
#include "store/sqlite/executor.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>

namespace velmor::scheduler {

namespace {

// Unreadable text counts as no time at all: due_integrations then passes the schedule over, and
// update_schedule counts from the present.
std::optional<core::Instant> instant_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = core::parse_rfc3339(*text);
  if (!parsed.ok()) return std::nullopt;
  return *parsed;
}

// Saved times may carry any offset; kept in the "Z" form from here on.
core::Status normalise_time(std::optional<std::string>& text, std::string_view key) {
  // A missing time is valid and stays missing; only text that cannot be parsed is an error.
  if (!text) return {};
  auto parsed = core::parse_rfc3339(*text);
  if (!parsed.ok()) return std::move(parsed).error().context(fmt::format("invalid time in `{}`", key));
  // For example, 12:00 at offset +02:00 is stored as 10:00 with "Z".
  text = schedule_time_text(*parsed);
  return {};
}

core::Instant plus_minutes(core::Instant t, std::int32_t minutes) { return t + std::chrono::minutes(minutes); }

}  // namespace

std::string_view display_name(IntegrationType t) { return pipeline::short_name(t); }

core::Result<IntegrationType> parse_integration_name(std::string_view name) {
  std::string lower(name);
  // Folds ASCII letters only, so the result does not depend on the locale: "OneNote" becomes
  // "onenote".
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  // A type missing from this list is refused by name even if it has a display name, so a new
  // integration with a schedule must be added here.
  for (IntegrationType t : {IntegrationType::Email, IntegrationType::Teams, IntegrationType::OneNote,
                            IntegrationType::OneDrive, IntegrationType::Files}) {
    if (lower == display_name(t)) return t;
  }
  return core::Error(fmt::format("Unknown integration: {}", name), core::ErrorKind::InvalidInput);
}

// Built once on the first call and shared afterwards. The quoted names are those in the saved
// document, so renaming one affects rows already stored.
const core::json::Record<IntegrationSchedule>& IntegrationSchedule::json_table() {
  static const auto table = core::json::Record<IntegrationSchedule>("IntegrationSchedule")
                                .required("integration", &IntegrationSchedule::integration)
                                .required("interval_minutes", &IntegrationSchedule::interval_minutes)
                                .optional("last_sync_at", &IntegrationSchedule::last_sync_at)
                                .optional("next_sync_at", &IntegrationSchedule::next_sync_at)
                                .optional("backed_off_until", &IntegrationSchedule::backed_off_until)
                                .required("consecutive_failures", &IntegrationSchedule::consecutive_failures)
                                .required("enabled", &IntegrationSchedule::enabled);
  return table;
}

const core::json::Record<SchedulerPersistentState>& SchedulerPersistentState::json_table() {
  static const auto table = core::json::Record<SchedulerPersistentState>("SchedulerPersistentState")
                                .required("schedules", &SchedulerPersistentState::schedules)
                                .required("is_paused", &SchedulerPersistentState::is_paused)
                                .optional("paused_at", &SchedulerPersistentState::paused_at);
  return table;
}

// Stops at the first bad key or time, so one broken entry rejects the whole document and
// load_scheduler_state leaves its state alone.
core::Result<std::pair<ScheduleMap, bool>> parse_scheduler_document(std::string_view text) {
  VELMOR_ASSIGN_OR_RETURN(SchedulerPersistentState doc, core::json::from_text<SchedulerPersistentState>(text));
  ScheduleMap map;
  for (auto& [key, schedule] : doc.schedules) {
    // Wrapped as a JSON string so that the key goes through the reader for integration types;
    // persist_scheduler_state writes the keys with serialized_name.
    VELMOR_ASSIGN_OR_RETURN(IntegrationType t, core::json::from_value<IntegrationType>(nlohmann::json(key)));
    VELMOR_TRY(normalise_time(schedule.last_sync_at, "last_sync_at"));
    VELMOR_TRY(normalise_time(schedule.next_sync_at, "next_sync_at"));
    VELMOR_TRY(normalise_time(schedule.backed_off_until, "backed_off_until"));
    map.insert_or_assign(t, std::move(schedule));
  }
  return std::pair<ScheduleMap, bool>(std::move(map), doc.is_paused);
}

std::string schedule_time_text(core::Instant t) { return core::format_rfc3339(t, core::FractionDigits::Auto, true); }

// With the default range of 5 to 1440, 3 becomes 5, 2000 becomes 1440 and -1 becomes 0. Zero is
// kept outside the range because it marks a schedule as inactive.
std::int32_t stored_interval(const SchedulerSettings& settings, std::int32_t minutes) {
  if (minutes <= 0) return 0;
  return std::clamp(minutes, settings.min_interval_minutes, settings.max_interval_minutes);
}

std::uint32_t random_jitter_seconds() {
  // One engine per thread, seeded on its first use, so concurrent callers need no lock.
  thread_local std::mt19937 engine{std::random_device{}()};
  return std::uniform_int_distribution<std::uint32_t>(0, 29)(engine);
}

// A null clock or an empty jitter function falls back to the system clock and
// random_jitter_seconds, so neither member is empty later.
IntegrationScheduler::IntegrationScheduler(std::shared_ptr<store::Executor> db, std::shared_ptr<EventChannel> events,
                                           const core::CancellationToken& stop, SchedulerOptions options)
    : db_(std::move(db)),
      events_(std::move(events)),
      stop_(stop),
      shutdown_(stop.child()),
      clock_(options.clock ? options.clock : &core::system_clock()),
      jitter_(options.jitter ? std::move(options.jitter) : std::function<std::uint32_t()>(random_jitter_seconds)) {}

IntegrationScheduler::~IntegrationScheduler() {
  if (events_) events_->close();
}

core::Instant IntegrationScheduler::now_utc() const { return core::Instant(clock_->system_now()); }

core::Status IntegrationScheduler::load_scheduler_state() {
  VELMOR_ASSIGN_OR_RETURN(std::optional<std::string> saved,
                          db_->fetch_optional<std::string>("SELECT state_json FROM scheduler_state WHERE id = 1"));
  // No saved row is a normal first start, not an error.
  if (!saved) return {};
  VELMOR_ASSIGN_OR_RETURN(auto loaded, parse_scheduler_document(*saved));
  // Parsing is finished before the locks are taken, so a bad document changes nothing. Both are
  // held for the swap, so a concurrent persist cannot copy new schedules together with the old
  // switch.
  std::unique_lock schedules(schedules_mu_);
  std::unique_lock paused(paused_mu_);
  schedules_ = std::move(loaded.first);
  is_paused_ = loaded.second;
  logger::info(kSchedulerLogModule, "Scheduler state loaded from database");
  return {};
}

namespace {

// The schedule in memory stays right; only a restart would miss the change.
void warn_if_unsaved(const core::Status& saved) {
  logger::warn_unless_ok(kSchedulerLogModule, saved, "save the scheduler state");
}

}  // namespace

core::Status IntegrationScheduler::persist_scheduler_state() {
  // Held from the copy to the end of the write. Otherwise a thread that copied earlier could write
  // later and put older state back.
  std::lock_guard serial(persist_mu_);
  SchedulerPersistentState doc;
  {
    // The state locks cover only the copy, so readers do not wait for the database. A caller must
    // hold neither of them, because they are locked again here.
    std::shared_lock schedules(schedules_mu_);
    {
      std::shared_lock paused(paused_mu_);
      doc.is_paused = is_paused_;
    }
    for (const auto& [t, schedule] : schedules_) doc.schedules.emplace(pipeline::serialized_name(t), schedule);
  }
  const core::Instant now = now_utc();
  if (doc.is_paused) doc.paused_at = schedule_time_text(now);
  const std::string text = core::json::to_text(doc);
  // The id is fixed, so each write replaces the one row that load_scheduler_state reads.
  auto written = db_->execute("INSERT OR REPLACE INTO scheduler_state (id, state_json, updated_at) VALUES (1, ?, ?)",
                              {text, core::format_rfc3339(now)});
  if (!written.ok()) return std::move(written).error();
  return {};
}

void IntegrationScheduler::pause_auto_sync() {
  {
    std::unique_lock paused(paused_mu_);
    if (is_paused_) return;
    is_paused_ = true;
    logger::info(kSchedulerLogModule, "Scheduler paused");
    // Sent while the lock is held, so the events of a pause and a resume enter the channel in the
    // order in which the switch changed.
    send_event(SchedulerEvent::pause_state_changed(true));
  }
  // Runs after the block has released paused_mu_, which persist_scheduler_state takes itself.
  warn_if_unsaved(persist_scheduler_state());
}

void IntegrationScheduler::resume_auto_sync() {
  {
    std::unique_lock paused(paused_mu_);
    if (!is_paused_) return;
    is_paused_ = false;
    logger::info(kSchedulerLogModule, "Scheduler resumed");
    send_event(SchedulerEvent::pause_state_changed(false));
  }
  warn_if_unsaved(persist_scheduler_state());
}

bool IntegrationScheduler::is_paused() const {
  std::shared_lock paused(paused_mu_);
  return is_paused_;
}

core::Status IntegrationScheduler::update_schedule(IntegrationType integration, std::int32_t interval_minutes,
                                                   bool enabled) {
  const std::int32_t interval = stored_interval(settings_, interval_minutes);
  std::optional<std::string> next_text;
  {
    std::unique_lock schedules(schedules_mu_);
    // An existing schedule keeps its last sync time and failure count; a fresh one is inserted
    // only when there is none.
    IntegrationSchedule& s = schedules_.try_emplace(integration, IntegrationSchedule::fresh(integration)).first->second;
    s.interval_minutes = interval;
    s.enabled = enabled;
    if (s.active()) {
      const core::Instant now = now_utc();
      const core::Instant base = instant_of(s.last_sync_at).value_or(now);
      // The remainder keeps a supplied jitter function within 0 to 29 seconds: 45 gives 15.
      const auto jitter = std::chrono::seconds(jitter_() % 30);
      // Counting from the last sync keeps the rhythm when settings change. Last sync 12:00,
      // interval 30 and jitter 10 give 12:30:10; if it is already 13:00, the next line moves that
      // to 13:00:10.
      core::Instant next = plus_minutes(base, interval) + jitter;
      if (next < now) next = now + jitter;
      s.next_sync_at = schedule_time_text(next);
      logger::info(kSchedulerLogModule,
                   fmt::format("Scheduled {} for auto-sync every {} minutes, next at {}", display_name(integration),
                               interval, core::format_utc_display(next)));
    } else {
      // Without a next time, due_integrations does not pick the schedule up, and the event
      // announces that there is none.
      s.next_sync_at.reset();
    }
    // Copied under the lock, because the event is sent after the lock is released.
    next_text = s.next_sync_at;
  }
  // A failed write returns here, before the event, so listeners are not told of the change
  // although it is in memory.
  VELMOR_TRY(persist_scheduler_state());
  send_event(SchedulerEvent::schedule_updated(integration, std::move(next_text)));
  return {};
}

// Returns a copy, so the caller can go through it without the lock and does not see later changes.
ScheduleMap IntegrationScheduler::get_all_schedules() const {
  std::shared_lock schedules(schedules_mu_);
  return schedules_;
}

// Cancels the child token only; send_event waits on `stop_`, so events can still be sent after
// this.
void IntegrationScheduler::shutdown_scheduler() { shutdown_.cancel(); }

std::vector<IntegrationType> IntegrationScheduler::due_integrations(core::Instant now) const {
  std::vector<IntegrationType> due;
  std::shared_lock schedules(schedules_mu_);
  for (const auto& [t, s] : schedules_) {
    if (!s.enabled || s.interval_minutes == 0) continue;
    // A back-off that ends exactly at `now` no longer holds the schedule back.
    if (auto backed = instant_of(s.backed_off_until); backed && *backed > now) continue;
    auto next = instant_of(s.next_sync_at);
    // A time equal to `now` is due. A schedule without a next time is not, rather than being run
    // at once.
    if (!next || *next > now) continue;
    due.push_back(s.integration);
  }
  return due;
}

void IntegrationScheduler::record_success(IntegrationType integration) {
  logger::info(kSchedulerLogModule, fmt::format("Auto-sync completed for {}", display_name(integration)));
  {
    std::unique_lock schedules(schedules_mu_);
    auto it = schedules_.find(integration);
    // Nothing has changed without a schedule, so the write is skipped as well.
    if (it == schedules_.end()) return;
    IntegrationSchedule& s = it->second;
    const core::Instant now = now_utc();
    s.last_sync_at = schedule_time_text(now);
    s.consecutive_failures = 0;
    s.backed_off_until.reset();
    // Counted from the end of the run, not from the planned time, and without jitter: planned for
    // 10:00, finished at 10:07 with interval 30, the next is 10:37.
    if (s.active()) s.next_sync_at = schedule_time_text(plus_minutes(now, s.interval_minutes));
  }
  warn_if_unsaved(persist_scheduler_state());
}

void IntegrationScheduler::record_skip(IntegrationType integration, const std::string& outcome) {
  logger::info(kSchedulerLogModule, fmt::format("Auto-sync skipped for {}: {}", display_name(integration), outcome));
  {
    std::unique_lock schedules(schedules_mu_);
    auto it = schedules_.find(integration);
    if (it == schedules_.end()) return;
    IntegrationSchedule& s = it->second;
    // Only the next time moves; the last sync time and the failure count stay, since nothing was
    // synced. Left in the past, it would make the integration due again on the next tick.
    if (s.active()) s.next_sync_at = schedule_time_text(plus_minutes(now_utc(), s.interval_minutes));
  }
  warn_if_unsaved(persist_scheduler_state());
}

void IntegrationScheduler::record_failure(IntegrationType integration, const std::string& outcome) {
  logger::warn(kSchedulerLogModule, fmt::format("Auto-sync failed for {}: {}", display_name(integration), outcome));
  {
    std::unique_lock schedules(schedules_mu_);
    auto it = schedules_.find(integration);
    if (it == schedules_.end()) return;
    IntegrationSchedule& s = it->second;
    // Stops at the largest value instead of wrapping round to 0, which would read as no failures.
    if (s.consecutive_failures < std::numeric_limits<std::uint32_t>::max()) ++s.consecutive_failures;
    if (s.active()) s.next_sync_at = schedule_time_text(plus_minutes(now_utc(), s.interval_minutes));
  }
  warn_if_unsaved(persist_scheduler_state());
}

void IntegrationScheduler::send_event(SchedulerEvent event) {
  // Without a channel this does nothing, and a failed send is ignored, so the schedules do not
  // depend on a listener.
  if (events_) (void)events_->send(std::move(event), stop_);
}

}  // namespace velmor::scheduler
