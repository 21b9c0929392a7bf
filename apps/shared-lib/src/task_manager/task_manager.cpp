/*
 * Keeps background tasks in a map by id and pushes their changes to the event sink as JSON. A task
 * is created as Pending, turns Running with its first progress report and ends through
 * update_status or fail_task; readers get copies, so no reference into the map leaves the lock.
 * Tasks, cancellation tokens and abort callbacks live in one shared block, each map behind its own
 * mutex. Cancelling is cooperative first: the token is set at once, and a detached pool job calls
 * the abort callback only if the task is still active after the grace period. That job holds the
 * block weakly, so it does not keep the registry alive.
 */
#include "task_manager/task_manager.h"

#include "core/event_sink.h"
#include "core/json.h"
#include "core/mutex.h"
#include "core/uuid.h"

#include <chrono>
#include <cmath>

namespace velmor::task_manager {

std::string_view task_type_name(TaskType t) {
  switch (t) {
    case TaskType::RegenerateImageEmbeddings: return "regenerateimageembeddings";
    case TaskType::IndexFolder: return "indexfolder";
    case TaskType::GenerateEmbeddings: return "generateembeddings";
    case TaskType::DownloadFile: return "downloadfile";
  }
  return "downloadfile";
}

std::string_view task_status_name(TaskStatus s) {
  switch (s) {
    case TaskStatus::Pending: return "pending";
    case TaskStatus::Running: return "running";
    case TaskStatus::Completed: return "completed";
    case TaskStatus::Failed: return "failed";
    case TaskStatus::Cancelled: return "cancelled";
  }
  return "pending";
}

bool is_terminal(TaskStatus s) {
  return s == TaskStatus::Completed || s == TaskStatus::Failed || s == TaskStatus::Cancelled;
}

nlohmann::ordered_json task_json(const Task& task) {
  nlohmann::ordered_json j;
  j["id"] = task.id;
  j["task_type"] = task_type_name(task.task_type);
  j["status"] = task_status_name(task.status);
  if (task.progress) {
    nlohmann::ordered_json p;
    p["current"] = task.progress->current;
    p["total"] = task.progress->total;
    const float pct = task.progress->percentage;
    // JSON has no notation for NaN or infinity, so such a percentage is sent as null.
    p["percentage"] = std::isfinite(pct) ? nlohmann::ordered_json(core::json::f32_to_double(pct)) : nullptr;
    p["message"] = task.progress->message ? nlohmann::ordered_json(*task.progress->message) : nullptr;
    j["progress"] = std::move(p);
  } else {
    j["progress"] = nullptr;
  }
  j["error"] = task.error ? nlohmann::ordered_json(*task.error) : nullptr;
  j["started_at"] = task.started_at;
  j["completed_at"] = task.completed_at ? nlohmann::ordered_json(*task.completed_at) : nullptr;
  j["cancellable"] = task.cancellable;
  if (task.display_name) j["display_name"] = *task.display_name;
  return j;
}

// Lock order: tasks, then flags, then aborts.
struct TaskManager::Shared {
  mutable core::Mutex tasks_mu;
  std::map<std::string, Task> tasks VELMOR_GUARDED_BY(tasks_mu);
  mutable core::Mutex flags_mu;
  // Only cancellable tasks get an entry, so a missing one means "not cancelled" to is_cancelled.
  std::map<std::string, core::CancellationToken> flags VELMOR_GUARDED_BY(flags_mu);
  core::Mutex aborts_mu;
  // A callback leaves this map before it is called, which limits it to one call per registration.
  std::map<std::string, std::function<void()>> aborts VELMOR_GUARDED_BY(aborts_mu);
  // Wakes the grace jobs when the registry goes away.
  core::CancellationToken closing;
};

TaskManager::TaskManager(core::EventSink* events, core::Clock& clock, core::TaskPool& pool)
    : shared_(std::make_shared<Shared>()), events_(events), clock_(clock), pool_(pool) {}

// Ends the wait of pending grace jobs, which then return without calling their abort callbacks.
TaskManager::~TaskManager() { shared_->closing.cancel(); }

std::int64_t TaskManager::now_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.system_now().time_since_epoch()).count();
}

// Swallows whatever the sink throws, because callers have already changed the registry and must
// finish normally. The update methods call this with tasks_mu held, so their events go out in the
// order of the changes.
void TaskManager::emit(std::string_view event, const Task& task) const {
  if (events_ == nullptr) return;
  try {
    events_->emit(event, nlohmann::json(task_json(task)));
  } catch (...) {
    // A window that cannot take the event changes nothing here.
  }
}

std::string TaskManager::create_task(TaskType type, std::optional<std::string> display_name, bool cancellable) {
  Task task;
  task.id = core::uuid_v4();
  task.task_type = type;
  task.started_at = now_seconds();
  task.cancellable = cancellable;
  task.display_name = std::move(display_name);
  if (cancellable) {
    // The token is stored before the task, so whoever finds the task in the registry can already
    // get its token.
    std::lock_guard g(shared_->flags_mu);
    shared_->flags.insert_or_assign(task.id, core::CancellationToken());
  }
  {
    std::lock_guard g(shared_->tasks_mu);
    shared_->tasks.insert_or_assign(task.id, task);
  }
  emit(kStatusEvent, task);
  return task.id;
}

std::string TaskManager::find_or_create_task(TaskType type, const std::string& display_name, bool cancellable) {
  {
    // The lock is released before create_task, which takes tasks_mu itself. Another caller may
    // therefore add the same name in between; use find_or_create_task_checked where that matters.
    std::lock_guard g(shared_->tasks_mu);
    for (const auto& [id, t] : shared_->tasks)
      if (t.display_name == display_name && !is_terminal(t.status)) return id;
  }
  return create_task(type, display_name, cancellable);
}

// Holds tasks_mu from the search to the insertion, which is why it builds the task itself instead
// of calling create_task. The match is by display name alone, so an active task of another type
// with that name is returned too. The event is sent after the lock is released.
TaskManager::FoundTask TaskManager::find_or_create_task_checked(TaskType type, const std::string& display_name,
                                                               bool cancellable) {
  Task task;
  {
    std::lock_guard g(shared_->tasks_mu);
    for (const auto& [id, t] : shared_->tasks)
      if (t.display_name == display_name && !is_terminal(t.status)) return FoundTask{id, true};
    task.id = core::uuid_v4();
    task.task_type = type;
    task.started_at = now_seconds();
    task.cancellable = cancellable;
    task.display_name = display_name;
    if (cancellable) {
      std::lock_guard f(shared_->flags_mu);
      shared_->flags.insert_or_assign(task.id, core::CancellationToken());
    }
    shared_->tasks.insert_or_assign(task.id, task);
  }
  emit(kStatusEvent, task);
  return FoundTask{task.id, false};
}

void TaskManager::update_progress(const std::string& id, TaskProgress progress) {
  std::lock_guard g(shared_->tasks_mu);
  auto it = shared_->tasks.find(id);
  if (it == shared_->tasks.end()) return;
  // Remembered before the status is overwritten, so that only the step into Running sends a
  // notification: the first report of a pending task sends two events, the second report just the
  // status event.
  const bool was_running = it->second.status == TaskStatus::Running;
  it->second.progress = std::move(progress);
  it->second.status = TaskStatus::Running;
  emit(kStatusEvent, it->second);
  if (!was_running) emit(kNotificationEvent, it->second);
}

void TaskManager::update_status(const std::string& id, TaskStatus status) {
  std::lock_guard g(shared_->tasks_mu);
  auto it = shared_->tasks.find(id);
  if (it == shared_->tasks.end()) return;
  it->second.status = status;
  // The end time is stamped and the token and abort callback are removed under the same hold of
  // tasks_mu, in the documented lock order. A grace job that checks the task afterwards sees it as
  // ended and does nothing.
  if (is_terminal(status)) {
    it->second.completed_at = now_seconds();
    {
      std::lock_guard f(shared_->flags_mu);
      shared_->flags.erase(id);
    }
    std::lock_guard a(shared_->aborts_mu);
    shared_->aborts.erase(id);  // dropped, not called
  }
  emit(kStatusEvent, it->second);
  // Failed is left out here; a failure notification comes from fail_task, which also records the
  // error text.
  if (status == TaskStatus::Completed || status == TaskStatus::Cancelled) emit(kNotificationEvent, it->second);
}

void TaskManager::fail_task(const std::string& id, const std::string& error) {
  std::lock_guard g(shared_->tasks_mu);
  auto it = shared_->tasks.find(id);
  if (it == shared_->tasks.end()) return;
  // Set before the events are sent, so both carry the error text.
  it->second.error = error;
  it->second.status = TaskStatus::Failed;
  it->second.completed_at = now_seconds();
  emit(kStatusEvent, it->second);
  emit(kNotificationEvent, it->second);
}

bool TaskManager::is_cancelled(const std::string& id) const {
  std::lock_guard g(shared_->flags_mu);
  auto it = shared_->flags.find(id);
  return it != shared_->flags.end() && it->second.is_cancelled();
}

core::CancellationToken TaskManager::cancel_token(const std::string& id) const {
  std::lock_guard g(shared_->flags_mu);
  auto it = shared_->flags.find(id);
  return it == shared_->flags.end() ? core::CancellationToken::none() : it->second;
}

void TaskManager::register_abort_handle(const std::string& id, std::function<void()> abort) {
  std::lock_guard a(shared_->aborts_mu);
  shared_->aborts.insert_or_assign(id, std::move(abort));
}

// Leaves the task's status alone: the job is expected to notice the token and report its end
// through update_status. If a task cancelled at second 0 is still active at second 5, its abort
// callback runs.
void TaskManager::cancel_task(const std::string& id) {
  core::CancellationToken flag = cancel_token(id);
  flag.cancel();
  std::weak_ptr<Shared> weak = shared_;
  // The pool job uses the clock through this plain pointer, so the clock must outlive the job even
  // when the manager is gone.
  core::Clock* clock = &clock_;
  core::CancellationToken closing = shared_->closing;
  pool_.spawn_blocking([weak, clock, id, closing] {
    if (!core::sleep_for(*clock, kCancelGrace, closing).ok()) return;
    auto shared = weak.lock();
    if (!shared) return;
    {
      std::lock_guard g(shared->tasks_mu);
      auto it = shared->tasks.find(id);
      if (it == shared->tasks.end() || is_terminal(it->second.status)) return;
    }
    std::function<void()> abort;
    {
      std::lock_guard a(shared->aborts_mu);
      auto it = shared->aborts.find(id);
      if (it == shared->aborts.end()) return;
      // Moved out and erased under the lock but called after it is released, so the callback may
      // itself use the manager. After two cancel_task calls, the second grace job finds no entry
      // and returns.
      abort = std::move(it->second);
      shared->aborts.erase(it);
    }
    abort();
  }).detach();
}

std::optional<Task> TaskManager::get_task(const std::string& id) const {
  std::lock_guard g(shared_->tasks_mu);
  auto it = shared_->tasks.find(id);
  if (it == shared_->tasks.end()) return std::nullopt;
  return it->second;
}

std::vector<Task> TaskManager::get_all_tasks() const {
  std::lock_guard g(shared_->tasks_mu);
  std::vector<Task> out;
  for (const auto& [id, t] : shared_->tasks) out.push_back(t);
  return out;
}

std::vector<Task> TaskManager::get_active_tasks() const {
  std::lock_guard g(shared_->tasks_mu);
  std::vector<Task> out;
  for (const auto& [id, t] : shared_->tasks)
    if (!is_terminal(t.status)) out.push_back(t);
  return out;
}

void TaskManager::cleanup_old_tasks(std::int64_t max_age_seconds) {
  std::lock_guard g(shared_->tasks_mu);
  const std::int64_t now = now_seconds();
  // Tasks without an end time stay however old they are. With a maximum age of 3600, a task that
  // ended at 1000 is kept at 4599 and removed at 4600.
  std::erase_if(shared_->tasks, [&](const auto& entry) {
    const auto& done = entry.second.completed_at;
    return done && now - *done >= max_age_seconds;
  });
}

}  // namespace velmor::task_manager
