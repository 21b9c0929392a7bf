/*
 * Starts child processes and sees them through to their end, after taking the program's own
 * settings out of the environment they would inherit. `seal_own_settings` has to run first, while
 * there is one thread; `build_environment` then filters what each child inherits. `run_process`
 * spawns a child, and one poll loop feeds its input, captures its output and applies timeout and
 * cancellation. `ChildProcess` is for children that stay: they are forked on a lasting thread and
 * talked to through pipes until `stop`. Both kinds lead a process group of their own and are
 * reaped after the last signal to it.
 */
#include "core/process.h"
#include "core/mutex.h"
#include "core/log_hook.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <atomic>
#include <set>
#include <string>
#include <condition_variable>
#include <deque>
#include <functional>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <mutex>
#include <thread>

extern char** environ;

namespace velmor::core {

bool is_own_setting(std::string_view name) { return name.starts_with("VELMOR_"); }

namespace {

// Written once by seal_own_settings before other threads exist, then only read.
std::map<std::string, std::string>* sealed_settings = nullptr;

}  // namespace

// Moves the program's own settings from the environment into a map that is never freed. Removal
// waits for a second loop because unsetenv rearranges the `environ` array the first one is
// walking. A later call returns at once, so the first snapshot stands.
void seal_own_settings() {
  if (sealed_settings != nullptr || environ == nullptr) return;
  auto* sealed = new std::map<std::string, std::string>();
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0 || !is_own_setting(entry.substr(0, eq))) continue;
    sealed->emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  for (const auto& [name, value] : *sealed) ::unsetenv(name.c_str());
  sealed_settings = sealed;
}

// Before sealing, or for a name outside the prefix, this is plain getenv. A sealed value's pointer
// stays valid for the life of the process, since the map is neither changed nor freed.
const char* own_setting(const char* name) {
  if (sealed_settings == nullptr || !is_own_setting(name)) return std::getenv(name);
  auto it = sealed_settings->find(name);
  return it == sealed_settings->end() ? nullptr : it->second.c_str();
}

namespace {

std::atomic<bool> overrides_allowed{false};

// Each name's WARN line once per process, for each of its two states.
Mutex mentions_mu;
std::set<std::string, std::less<>> mentioned VELMOR_GUARDED_BY(mentions_mu);

bool first_mention(const std::string& name) {
  std::lock_guard lock(mentions_mu);
  return mentioned.emplace(name).second;
}

}  // namespace

void allow_address_overrides(bool allowed) { overrides_allowed.store(allowed, std::memory_order_release); }

bool address_overrides_allowed() { return overrides_allowed.load(std::memory_order_acquire); }

// An empty value counts as unset. The state is part of the text given to `first_mention`, so one
// name can be logged once as ignored and once as in force, however often it is asked for.
const char* address_override(const char* name) {
  const char* value = own_setting(name);
  if (value == nullptr || *value == '\0') return nullptr;
  if (!address_overrides_allowed()) {
    if (first_mention(std::string(name) + " ignored"))
      log_warn("settings", std::string(name) + " is set but ignored: it counts only in --automation runs");
    return nullptr;
  }
  if (first_mention(std::string(name) + " in force"))
    log_warn("settings", std::string(name) + " from the environment replaces the build's address or guard");
  return value;
}

std::vector<std::string> sealed_own_settings() {
  std::vector<std::string> out;
  if (sealed_settings == nullptr) return out;
  for (const auto& [name, value] : *sealed_settings) out.push_back(name + "=" + value);
  return out;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// Output that descendants keep writing after the child's exit is read until
// the pipes fall quiet for this long.
constexpr std::chrono::milliseconds kDrainAfterExit{100};
// Poll step when the kernel has no pidfd to report the child's exit.
constexpr std::chrono::milliseconds kExitPollStep{20};

// Sole owner of a descriptor, with -1 for none. Moving leaves -1 behind, so a descriptor is closed
// once, and early returns close what was opened.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string errno_text(int err) { return std::generic_category().message(err); }

Status make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error("cannot create a pipe: " + errno_text(errno), ErrorKind::Io);
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return {};
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The one place every child's environment is made: this process's, less
// the program's own settings, then the caller's changes.
std::vector<std::string> build_environment(const ProcessOptions& o) {
  std::map<std::string, std::string> vars;
  if (!o.clear_environment && environ != nullptr) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      if (is_own_setting(entry.substr(0, eq))) continue;
      vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  // Applied after the filter above, so a caller can still pass one of the program's own settings
  // to a child by naming it. A name without a value removes the variable.
  for (const auto& [name, value] : o.environment) {
    if (value) vars[name] = *value;
    else vars.erase(name);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// Writes to a pipe whose reader may be gone without raising SIGPIPE.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t len) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  // A SIGPIPE that was already pending has another cause and must stay pending; only one raised by
  // this write is taken back below.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const ssize_t n = ::write(fd, data, len);
  const int err = errno;
  // The write leaves its SIGPIPE pending while the signal is blocked. Taking it off before the
  // mask is restored keeps it from being delivered.
  if (n < 0 && err == EPIPE && !was_pending) {
    const timespec zero{};
    ::sigtimedwait(&pipe_set, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

// One output pipe and where its bytes go: `text` and `truncated` point into the caller's result,
// which must outlive this. The descriptor must be non-blocking, or `drain` would hang once the
// pipe is empty.
struct Capture {
  Fd fd;
  std::string* text = nullptr;
  bool* truncated = nullptr;
  std::optional<std::size_t> limit;

  // Reads what is there; false when nothing was read. Closes on EOF or error.
  bool drain() {
    bool got = false;
    char buf[16384];
    while (fd.valid()) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        got = true;
        std::size_t keep = static_cast<std::size_t>(n);
        if (limit) {
          // With a limit of 10 and 8 bytes held, a read of 5 keeps 2 and sets `truncated`. Reading
          // goes on past the limit, with the rest dropped, so the child does not block on a full
          // pipe.
          const std::size_t room = *limit > text->size() ? *limit - text->size() : 0;
          if (keep > room) {
            keep = room;
            *truncated = true;
          }
        }
        text->append(buf, keep);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      fd.reset();  // EOF or a read error
    }
    return got;
  }
};

class SpawnAttrs {
 public:
  SpawnAttrs() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// Starts `program` (looked up on PATH when it has no "/") in a process group
// of its own, with an empty signal mask and default dispositions, after the
// descriptor actions the caller put into `spawn`. Answers posix_spawn's code.
int spawn_in_own_group(pid_t& pid, const std::string& program, SpawnAttrs& spawn, char* const* argv,
                       char* const* envp, const std::optional<std::filesystem::path>& working_directory) {
  const std::string workdir = working_directory ? working_directory->string() : std::string();
  if (working_directory) posix_spawn_file_actions_addchdir_np(&spawn.actions, workdir.c_str());
  // Descriptors other threads opened without close-on-exec stay behind.
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);

  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // 0 makes the child's pid its group id, which lets `kill(-pid)` reach the child and the
  // descendants that stay in its group.
  posix_spawnattr_setpgroup(&spawn.attr, 0);
  posix_spawnattr_setsigmask(&spawn.attr, &no_signals);
  posix_spawnattr_setsigdefault(&spawn.attr, &all_signals);

  const bool search_path = program.find('/') == std::string::npos;
  return search_path ? ::posix_spawnp(&pid, program.c_str(), &spawn.actions, &spawn.attr, argv, envp)
                     : ::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attr, argv, envp);
}


// Long-lived children are forked from this one thread, which lives as long
// as the process: the kernel sends a child its parent-death signal when the
// thread that forked it ends, not only when the process does.
class ForkThread {
 public:
  static ForkThread& instance() {
    static ForkThread* forker = new ForkThread();  // never destroyed: exit must not join it
    return *forker;
  }
  // Blocks until the forking thread has finished `job`, so a job may refer to the caller's locals.
  // It must not be called from inside a job: the one thread would then wait for itself.
  void run(const std::function<void()>& job) {
    std::unique_lock lock(mu_);
    bool done = false;
    jobs_.push_back([&] {
      job();
      std::lock_guard g(mu_);
      done = true;
      cv_.notify_all();
    });
    cv_.notify_all();
    cv_.wait(lock, [&] { return done; });
  }

 private:
  ForkThread() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&]() VELMOR_REQUIRES(mu_) { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        // Run without the lock, because the wrapper made in `run` takes it to set `done`.
        job();
      }
    }).detach();
  }
  Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_ VELMOR_GUARDED_BY(mu_);
};

// fork + exec for a long-lived child: its own process group, the parent's
// death kills it (SIGKILL, even when the parent was killed), an empty signal
// mask and default dispositions, `in`/`out` as its standard input and output
// and no other descriptor. Answers 0 or the errno of the failed step.
int fork_guarded_child(pid_t& pid, const std::string& program, int in, int out, char* const* argv, char* const* envp,
                       const std::optional<std::filesystem::path>& working_directory) {
  // Built before the fork: after it, in a process that had other threads, the child must not
  // allocate.
  const std::string workdir = working_directory ? working_directory->string() : std::string();
  const bool search_path = program.find('/') == std::string::npos;
  // Tells the parent how exec went. On success close-on-exec shuts the write end and the parent
  // reads end of file; on failure it reads the child's errno.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t parent = ::getpid();
  pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return e;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Had the parent died before prctl, no death signal would come; a changed parent pid reveals
    // that.
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    ::setpgid(0, 0);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    // Descriptors other threads opened without close-on-exec stay behind;
    // the report pipe closes itself on exec.
    if (report[1] > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report[1] - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(report[1] + 1), ~0u, 0u);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Exec resets handled signals but keeps ignored ones ignored, so the dispositions are set to
    // default here.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    int e = 0;
    if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) {
      e = errno;
    } else {
      if (search_path) ::execvpe(program.c_str(), argv, envp);
      else ::execve(program.c_str(), argv, envp);
      e = errno;
    }
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // either side may run first
  ::close(report[1]);
  int e = 0;
  ssize_t n;
  while ((n = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // A child that could not exec is reaped here, so the caller has nothing to clean up after an
  // error.
  if (n == static_cast<ssize_t>(sizeof e) && e != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return e;
  }
  return 0;
}

// WNOWAIT leaves an exited child unreaped, so its pid and group id stay taken and the group can
// still be signalled. With WNOHANG a running child leaves `si_pid` at 0, which does not match.
bool child_has_exited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == ECHILD;  // someone else reaped it
  return info.si_pid == pid;
}

}  // namespace

// Cancellation and timeout are not errors: they come back as flags beside the output read so far.
// An Error means the child was not started. Once started, the child is waited for before the
// return.
Result<ProcessResult> run_process(const ProcessOptions& o, const CancellationToken& token) {
  ProcessResult result;
  if (o.program.empty()) return Error("no program to run", ErrorKind::InvalidInput);
  if (token.is_cancelled()) {
    result.cancelled = true;
    return result;
  }
  if (o.working_directory) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*o.working_directory, ec))
      return Error("working directory " + o.working_directory->string() + " does not exist",
                   ErrorKind::NotFound);
  }

  Fd stdin_read, stdin_write, out_read, out_write, err_read, err_write;
  if (o.stdin_text) VELMOR_TRY(make_pipe(stdin_read, stdin_write));
  VELMOR_TRY(make_pipe(out_read, out_write));
  VELMOR_TRY(make_pipe(err_read, err_write));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return Error("cannot create an eventfd: " + errno_text(errno), ErrorKind::Io);

  // Everything the child needs is prepared here; the spawn itself does no
  // allocation between fork and exec.
  std::vector<std::string> env_strings = build_environment(o);
  // These pointers, and those in `argv`, point into the string vectors, which must not change
  // until the spawn returns.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings;
  arg_strings.push_back(o.program);
  arg_strings.insert(arg_strings.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  SpawnAttrs spawn;
  if (o.stdin_text) {
    posix_spawn_file_actions_adddup2(&spawn.actions, stdin_read.get(), STDIN_FILENO);
  } else {
    // Without input text the child reads end of file at once instead of sharing this process's
    // standard input.
    posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&spawn.actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&spawn.actions, err_write.get(), STDERR_FILENO);
  pid_t pid = -1;
  const int rc = spawn_in_own_group(pid, o.program, spawn, argv.data(), envp.data(), o.working_directory);
  if (rc != 0) {
    return Error("failed to start " + o.program + ": " + errno_text(rc),
                 rc == ENOENT ? ErrorKind::NotFound : ErrorKind::Io);
  }
  // The parent's copies of the child's ends must go: while a write end is open here, the output
  // pipes cannot reach end of file.
  stdin_read.reset();
  out_write.reset();
  err_write.reset();

  // Stays invalid when the kernel has no pidfd_open; the loop then looks for the exit every
  // `kExitPollStep`.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Capture out{std::move(out_read), &result.stdout_text, &result.stdout_truncated, o.max_output_bytes};
  Capture err{std::move(err_read), &result.stderr_text, &result.stderr_truncated, o.max_output_bytes};
  set_nonblocking(out.fd.get());
  set_nonblocking(err.fd.get());
  std::size_t stdin_offset = 0;
  if (stdin_write.valid()) {
    set_nonblocking(stdin_write.get());
    if (o.stdin_text->empty()) stdin_write.reset();
  }

  const int wake_fd = wake.get();
  // Only wakes the poll; the loop itself asks the token what happened. The registration is
  // declared after `wake`, so on an early exit it is dropped before the descriptor closes.
  CancellationRegistration on_cancel = token.on_cancel([wake_fd] {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  });

  const auto start = SteadyClock::now();
  // time_point::max() means "not set", here and in the two variables below.
  const auto deadline = o.timeout ? start + *o.timeout : SteadyClock::time_point::max();
  bool exited = false;
  bool killing = false, killed_hard = false;
  SteadyClock::time_point hard_kill_at = SteadyClock::time_point::max();
  SteadyClock::time_point quiet_until = SteadyClock::time_point::max();

  auto kill_group = [&](int sig) { ::kill(-pid, sig); };

  // Each round checks for the exit, then for reasons to leave, then for a limit, then polls. A
  // child past its limit gets SIGTERM, and SIGKILL once `kill_grace` has run out. After the exit
  // the loop stays only to collect output.
  for (;;) {
    const auto now = SteadyClock::now();
    if (!exited && child_has_exited(pid)) {
      exited = true;
      quiet_until = now + kDrainAfterExit;
      // The leader is gone but has not been reaped, so its group id cannot
      // be reused yet: finish off what is left of the group without grace.
      if (killing && !killed_hard) {
        kill_group(SIGKILL);
        killed_hard = true;
      }
    }
    if (exited && (!out.fd.valid() && !err.fd.valid())) break;
    if (exited && now >= quiet_until) break;
    // Descendants that never stop writing do not hold the caller past its limits.
    if (exited && (now >= deadline || token.is_cancelled())) break;

    // A child that ended by itself is not marked, even if a limit passes while its output is still
    // being read. When both limits apply, cancellation wins over timeout.
    if (!exited && !killing) {
      if (token.is_cancelled()) {
        result.cancelled = true;
      } else if (now >= deadline) {
        result.timed_out = true;
      }
      if (result.cancelled || result.timed_out) {
        killing = true;
        kill_group(SIGTERM);
        hard_kill_at = now + o.kill_grace;
      }
    }
    if (killing && !killed_hard && now >= hard_kill_at) {
      kill_group(SIGKILL);
      killed_hard = true;
    }

    pollfd fds[5];
    nfds_t n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out.fd.valid()) { out_i = static_cast<int>(n); fds[n++] = {out.fd.get(), POLLIN, 0}; }
    if (err.fd.valid()) { err_i = static_cast<int>(n); fds[n++] = {err.fd.get(), POLLIN, 0}; }
    if (stdin_write.valid()) { in_i = static_cast<int>(n); fds[n++] = {stdin_write.get(), POLLOUT, 0}; }
    // The eventfd is not read, so after a cancellation it stays readable; polling it while killing
    // would make the loop spin. The pidfd below is left out after the exit for the same reason.
    if (!killing) fds[n++] = {wake_fd, POLLIN, 0};
    if (!exited && pidfd.valid()) fds[n++] = {pidfd.get(), POLLIN, 0};

    // With a timeout of 5 s and a grace of 2 s, the loop waits until 5 s, then after SIGTERM until
    // 7 s, then after SIGKILL without limit. After the exit it waits for the quiet period, cut
    // short by the deadline.
    auto until = exited ? std::min(quiet_until, deadline)
                 : !killing ? deadline
                 : killed_hard ? SteadyClock::time_point::max()  // the pidfd reports the end
                               : hard_kill_at;
    if (!exited && !pidfd.valid()) until = std::min(until, now + kExitPollStep);
    int wait_ms = -1;
    if (until != SteadyClock::time_point::max()) {
      // Rounding up turns 0.4 ms into 1 ms; rounding down would give 0 and a busy loop until the
      // time came. The cap only adds a round: 90 s left is waited out as 60 s and 30 s.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    if (::poll(fds, n, wait_ms) < 0 && errno != EINTR) break;

    bool got = false;
    // Any event counts, not just POLLIN: a hang-up shows up here too, and `drain` must then read
    // the end of file to close the pipe.
    if (out_i >= 0 && fds[out_i].revents != 0) got |= out.drain();
    if (err_i >= 0 && fds[err_i].revents != 0) got |= err.drain();
    // Output read 80 ms after the exit moves the end of waiting from 100 ms to 180 ms.
    if (got && exited) quiet_until = SteadyClock::now() + kDrainAfterExit;
    if (in_i >= 0 && fds[in_i].revents != 0) {
      const std::string& text = *o.stdin_text;
      const ssize_t w = write_no_sigpipe(stdin_write.get(), text.data() + stdin_offset, text.size() - stdin_offset);
      if (w > 0) stdin_offset += static_cast<std::size_t>(w);
      // A child that stops reading is no error: the rest of the text is dropped. Closing after the
      // last byte gives the child its end of file.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || stdin_offset >= text.size()) stdin_write.reset();
    }
  }
  on_cancel.reset();

  // Reaping comes last, as it frees the pid for reuse. A normal end sets `exit_code`, a death by
  // signal sets `signal`, not both.
  int status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped == pid) {
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace velmor::core

namespace velmor::core {

struct ChildProcess::Shared {
  Mutex write_mu;   // one writer at a time; guards stdin_fd_
  Mutex stop_mu;    // one stop at a time
  bool stopped VELMOR_GUARDED_BY(stop_mu) = false;
};

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const ChildOptions& o) {
  if (o.program.empty()) return Error("no program to run", ErrorKind::InvalidInput);
  // Only input and output get pipes; the child's standard error remains the one of this process.
  Fd in_read, in_write, out_read, out_write;
  VELMOR_TRY(make_pipe(in_read, in_write));
  VELMOR_TRY(make_pipe(out_read, out_write));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return Error("cannot create an eventfd: " + errno_text(errno), ErrorKind::Io);

  ProcessOptions env_options;
  env_options.environment = o.environment;
  std::vector<std::string> env_strings = build_environment(env_options);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings{o.program};
  arg_strings.insert(arg_strings.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = 0;
  ForkThread::instance().run([&] {
    rc = fork_guarded_child(pid, o.program, in_read.get(), out_write.get(), argv.data(), envp.data(),
                            o.working_directory);
  });
  if (rc != 0) return Error(errno_text(rc), rc == ENOENT ? ErrorKind::NotFound : ErrorKind::Io);

  // From here the object owns the descriptors, so the local owners release them. The child's ends
  // stay with the locals and close on return, which lets `read` see end of file when the child's
  // side closes.
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->stdin_fd_ = in_write.release();
  child->stdout_fd_ = out_read.release();
  child->wake_fd_ = wake.release();
  child->grace_ = o.kill_grace;
  child->shared_ = std::make_unique<Shared>();
  return child;
}

ChildProcess::~ChildProcess() {
  stop();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Holds the lock for the whole text, so texts from several threads do not mix. After a short write
// the loop sends the remainder; an error can therefore follow a partly delivered text.
Status ChildProcess::write(std::string_view data) {
  std::lock_guard lock(shared_->write_mu);
  while (!data.empty()) {
    if (stdin_fd_ < 0) return Error("the child's input is closed", ErrorKind::Io);
    const ssize_t n = write_no_sigpipe(stdin_fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("cannot write to the child: " + errno_text(errno), ErrorKind::Io);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Gives the child end of file on its input. The -1 makes a second call do nothing and turns a
// later `write` into an error.
void ChildProcess::close_input() {
  std::lock_guard lock(shared_->write_mu);
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

// Blocks until there is output; for a buffer that is not empty, 0 means the child's side is closed
// or `stop` was called.
Result<std::size_t> ChildProcess::read(char* buffer, std::size_t size) {
  for (;;) {
    pollfd fds[2] = {{stdout_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("cannot wait for the child's output: " + errno_text(errno), ErrorKind::Io);
    }
    // Checked before the output and not read, so once `stop` has written to it each call returns
    // 0, even with output left in the pipe.
    if (fds[1].revents != 0) return std::size_t{0};
    if (fds[0].revents == 0) continue;
    const ssize_t got = ::read(stdout_fd_, buffer, size);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error("cannot read the child's output: " + errno_text(errno), ErrorKind::Io);
    }
    return static_cast<std::size_t>(got);
  }
}

bool ChildProcess::exited() const { return child_has_exited(pid_); }

// Takes effect once; a second caller waits for the lock and returns after the first has finished.
// The child first gets end of file, then SIGTERM and up to `grace_` to leave, and a blocked `read`
// is woken before that wait begins.
void ChildProcess::stop() {
  std::lock_guard lock(shared_->stop_mu);
  if (shared_->stopped) return;
  shared_->stopped = true;
  close_input();
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  if (!child_has_exited(pid_)) {
    ::kill(-pid_, SIGTERM);
    const auto give_up = SteadyClock::now() + grace_;
    while (!child_has_exited(pid_) && SteadyClock::now() < give_up)
      std::this_thread::sleep_for(kExitPollStep);
  }
  // The group may outlive its leader; SIGKILL reaches what is left.
  ::kill(-pid_, SIGKILL);
  // The leader is reaped after the last signal, since until then its pid keeps the group id from
  // being reused.
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace velmor::core
