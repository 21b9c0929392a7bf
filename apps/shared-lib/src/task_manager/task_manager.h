#pragma once
// The registry of long-running background work the user may see (mail and
// OneNote synchronisation, model and library downloads). In memory only.
// Every change is pushed to the window as "task-status-update", and starts
// and ends also as "task-notification".

#include "core/cancellation.h"
#include "core/clock.h"
#include "core/task_pool.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::core {
class EventSink;
}

namespace velmor::task_manager {

enum class TaskType { RegenerateImageEmbeddings, IndexFolder, GenerateEmbeddings, DownloadFile };
enum class TaskStatus { Pending, Running, Completed, Failed, Cancelled };

std::string_view task_type_name(TaskType t);
std::string_view task_status_name(TaskStatus s);
bool is_terminal(TaskStatus s);

struct TaskProgress {
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  float percentage = 0;  // as the reporter computed it
  std::optional<std::string> message;
};

struct Task {
  std::string id;
  TaskType task_type = TaskType::DownloadFile;
  TaskStatus status = TaskStatus::Pending;
  std::optional<TaskProgress> progress;
  std::optional<std::string> error;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> completed_at;
  bool cancellable = false;
  std::optional<std::string> display_name;
};

// The task as the window receives it: fields in order, `display_name` last
// and left out without a name, a non-finite percentage as null.
nlohmann::ordered_json task_json(const Task& task);

inline constexpr std::string_view kStatusEvent = "task-status-update";
inline constexpr std::string_view kNotificationEvent = "task-notification";
// How long a cancelled task may go on before its abort handle is used.
inline constexpr std::chrono::seconds kCancelGrace{5};

class TaskManager {
 public:
  // Without a sink no event is sent.
  explicit TaskManager(core::EventSink* events, core::Clock& clock = core::system_clock(),
                       core::TaskPool& pool = core::default_task_pool());
  ~TaskManager();
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  std::string create_task(TaskType type, std::optional<std::string> display_name, bool cancellable);
  // The id of an active task with this name, else a new task's.
  std::string find_or_create_task(TaskType type, const std::string& display_name, bool cancellable);
  // The same under one hold of the registry, telling whether the task was
  // already active: two callers at once never both create one.
  struct FoundTask {
    std::string id;
    bool existed = false;
  };
  FoundTask find_or_create_task_checked(TaskType type, const std::string& display_name, bool cancellable);
  void update_progress(const std::string& id, TaskProgress progress);
  void update_status(const std::string& id, TaskStatus status);
  void fail_task(const std::string& id, const std::string& error);

  bool is_cancelled(const std::string& id) const;
  // The task's cancellation token (cancelled by cancel_task); none() for a
  // task that is not cancellable or not known.
  core::CancellationToken cancel_token(const std::string& id) const;
  // Sets the flag now; after the grace period, aborts the registered job of
  // a task that has not ended. Never fails.
  void cancel_task(const std::string& id);
  // Registers how to stop a task's job by force; dropped when the task ends.
  void register_abort_handle(const std::string& id, std::function<void()> abort);

  std::optional<Task> get_task(const std::string& id) const;
  std::vector<Task> get_all_tasks() const;
  std::vector<Task> get_active_tasks() const;
  // Removes every ended task whose end lies at least `max_age_seconds` back.
  void cleanup_old_tasks(std::int64_t max_age_seconds);

 private:
  struct Shared;
  void emit(std::string_view event, const Task& task) const;
  std::int64_t now_seconds() const;

  std::shared_ptr<Shared> shared_;
  core::EventSink* events_;
  core::Clock& clock_;
  core::TaskPool& pool_;
};

}  // namespace velmor::task_manager
