#pragma once
// Connection: one Database driven by a worker thread of its own. Callers hand
// it work and wait for the result. A call that finds the worker idle runs on
// the caller's thread instead: the caller would only wait, and waking the
// worker cost more than most statements. Either way one thread at a time
// touches the database.

#include "core/mutex.h"
#include "core/result.h"
#include "store/sqlite/database.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace velmor::store {

class Connection {
 public:
  // Set-up run on the worker thread right after the database is open.
  using Setup = std::function<core::Status(Database&)>;

  // Opens the database on a new worker thread and runs `setup` there; a
  // failure closes it again and is returned.
  static core::Result<std::unique_ptr<Connection>> open(const std::filesystem::path& path,
                                                        const Setup& setup);

  // Stops the worker after the work already queued.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs fn(Database&) on the worker thread and waits for its result.
  template <class F>
  auto run(F&& fn) -> std::invoke_result_t<F&, Database&> {
    using R = std::invoke_result_t<F&, Database&>;
    if (claim_inline()) {
      struct Release {
        Connection* c;
        ~Release() { c->release_inline(); }
      } release{this};
      return fn(*db_);
    }
    // The caller waits, so the call's state can live on its stack.
    std::optional<R> result;
    Completion done;
    post([&] {
      result.emplace(fn(*db_));
      // Done with the database: the caller's next call may run inline.
      set_idle();
      done.signal();
    });
    done.wait();
    return std::move(*result);
  }

  // Queues fn(Database&) on the worker thread without waiting.
  void post_work(std::function<void(Database&)> fn);

  // Makes the statement running now fail; safe from any thread.
  void interrupt();

  // True when no transaction is open. With no work queued or left running the
  // flag is read on the calling thread, sparing a trip to the worker;
  // otherwise it is asked behind that work (a stream finishing its statement).
  bool autocommit();

 private:
  // One waiting caller's wake-up.
  class Completion {
   public:
    // Notifies under the lock: the waiter may destroy this as soon as it
    // sees `done_`.
    void signal() {
      std::lock_guard g(mu_);
      done_ = true;
      cv_.notify_one();
    }
    void wait() {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&]() VELMOR_REQUIRES(mu_) { return done_; });
    }

   private:
    core::Mutex mu_;
    std::condition_variable cv_;
    bool done_ VELMOR_GUARDED_BY(mu_) = false;
  };

  Connection() = default;
  void post(std::function<void()> job);
  // True, and the worker held off, when nothing is queued or running.
  bool claim_inline();
  void release_inline();
  void set_idle();
  void loop();

  std::unique_ptr<Database> db_;
  core::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_ VELMOR_GUARDED_BY(mu_);
  std::size_t unawaited_ VELMOR_GUARDED_BY(mu_) = 0;  // posted with post_work and not yet done
  bool busy_ VELMOR_GUARDED_BY(mu_) = false;    // a queued job is using the database
  bool inline_ VELMOR_GUARDED_BY(mu_) = false;  // a caller is using it on its own thread
  bool stopping_ VELMOR_GUARDED_BY(mu_) = false;
  std::thread worker_;
};

}  // namespace velmor::store
