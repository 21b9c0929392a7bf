#include "store/sqlite/connection.h"

#include <future>

namespace velmor::store {

core::Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path,
                                                           const Setup& setup) {
  std::unique_ptr<Connection> conn(new Connection());
  // The SQLite connection is used from this one thread only.
  conn->worker_ = std::thread([c = conn.get()] { c->loop(); });
  std::packaged_task<core::Status()> open_task([&]() -> core::Status {
    auto db = Database::open(path);
    if (!db.ok()) return std::move(db).error();
    conn->db_ = std::move(db).value();
    if (setup) {
      core::Status s = setup(*conn->db_);
      if (!s.ok()) {
        conn->db_.reset();
        return s;
      }
    }
    return core::ok();
  });
  std::future<core::Status> done = open_task.get_future();
  conn->post([&open_task] { open_task(); });
  core::Status opened = done.get();
  if (!opened.ok()) return std::move(opened).error();
  return conn;
}

Connection::~Connection() {
  {
    std::lock_guard g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void Connection::post(std::function<void()> job) {
  {
    std::lock_guard g(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void Connection::interrupt() {
  // db_ is set once during open() and cleared only on the worker before open() returns.
  if (db_) db_->interrupt();
}

bool Connection::autocommit() {
  {
    // Every call made so far has had its result, which orders the worker's
    // use of the handle before this read; only work posted without a waiter
    // (a stream) can still be using it.
    std::lock_guard g(mu_);
    if (jobs_.empty() && unawaited_ == 0) return db_->autocommit();
  }
  return run([](Database& db) { return db.autocommit(); });
}

bool Connection::claim_inline() {
  std::lock_guard g(mu_);
  if (!db_ || stopping_ || busy_ || inline_ || unawaited_ != 0 || !jobs_.empty()) return false;
  inline_ = true;
  return true;
}

void Connection::release_inline() {
  bool queued = false;
  {
    std::lock_guard g(mu_);
    inline_ = false;
    queued = !jobs_.empty();
  }
  if (queued) cv_.notify_one();
}

void Connection::set_idle() {
  std::lock_guard g(mu_);
  busy_ = false;
}

void Connection::post_work(std::function<void(Database&)> fn) {
  {
    std::lock_guard g(mu_);
    ++unawaited_;
  }
  post([this, f = std::move(fn)] {
    f(*db_);
    std::lock_guard g(mu_);
    --unawaited_;
  });
}

void Connection::loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&]() VELMOR_REQUIRES(mu_) { return (stopping_ && !inline_) || (!jobs_.empty() && !inline_); });
      if (jobs_.empty()) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
    }
    job();
    std::lock_guard g(mu_);
    busy_ = false;
  }
  db_.reset();  // close on the thread that used it
}

}  // namespace velmor::store
