/*
 * Builds a recoll index over texts written one to a file, then answers word queries in two ways: a
 * new recollq process per query, or a helper script kept running and spoken to over two pipes.
 * RecollAnchor::build comes first, because it writes the configuration folder that hits and run_ms
 * pass on and that RecollInProcess::start needs as its argument. The command-line tools go through
 * run, which reports every outcome as one number. The helper owns its process and both
 * descriptors, and gives them up only when moved from or destroyed.
 */
#include "recoll_anchor.h"

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#ifndef VELMOR_BENCH_RECOLLINDEX
#define VELMOR_BENCH_RECOLLINDEX ""
#define VELMOR_BENCH_RECOLLQ ""
#endif

namespace velmor::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Runs `args` with stdin and stderr on /dev/null; stdout into `out` when
// given, else /dev/null. The exit status, or -1.
int run(const std::vector<std::string>& args, std::string* out) {
  std::vector<char*> argv;
  // The pointers borrow from `args`, which must stay unchanged until the spawn; argv also needs
  // the closing null pointer.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipe_fds[2] = {-1, -1};
  // O_CLOEXEC keeps both pipe ends out of the child, except for the copy that dup2 puts on
  // descriptor 1, which does not carry the flag.
  if (out && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out)
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // argv[0] is taken as a path, with no search of PATH. The child gets this process's environment,
  // with the RECOLL_CONFDIR that build sets.
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Our copy of the write end has to go before the loop, or read would never see end of file. The
  // output is drained before waitpid, since a child blocked on a full pipe would never exit.
  if (out) {
    ::close(pipe_fds[1]);
    if (spawned == 0) {
      char buf[4096];
      ssize_t got;
      while ((got = ::read(pipe_fds[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<std::size_t>(got));
    }
    ::close(pipe_fds[0]);
  }
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal has no exit status and gives -1, so callers need only test for
  // non-zero.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::optional<RecollAnchor> RecollAnchor::build(const std::filesystem::path& dir, const std::vector<std::string>& texts,
                                                std::string& why) {
  const std::filesystem::path recollindex = VELMOR_BENCH_RECOLLINDEX, recollq = VELMOR_BENCH_RECOLLQ;
  if (recollindex.empty() || recollq.empty()) {
    why = "recollindex or recollq not found when the bench was configured (package recollcmd)";
    return std::nullopt;
  }
  RecollAnchor anchor;
  anchor.recollq_ = recollq;
  anchor.conf = dir / "conf";
  const std::filesystem::path docs = dir / "docs";
  std::filesystem::create_directories(anchor.conf);
  // File names of digits only: recoll indexes names too, and no chosen word is a number.
  for (std::size_t n = 0; n < texts.size(); ++n) {
    // Text 2345 goes to docs/2/2345.txt. Each folder is made by its first text, so the loop must
    // run in ascending order.
    const auto folder = docs / fmt::format("{}", n / 1000);
    if (n % 1000 == 0) std::filesystem::create_directories(folder);
    std::ofstream(folder / fmt::format("{}.txt", n), std::ios::binary) << texts[n];
  }
  // English stems as the chunk table's porter tokenizer matches them; no
  // spelling dictionary.
  std::ofstream(anchor.conf / "recoll.conf") << fmt::format(
      "topdirs = {}\nindexstemminglanguages = english\nnoaspell = 1\nloglevel = 1\nindexedmimetypes = text/plain\n",
      docs.string());
  ::setenv("RECOLL_CONFDIR", anchor.conf.c_str(), 1);
  // The clock starts once the files are written, so index_s covers only the recollindex run,
  // process start included.
  const auto start = Clock::now();
  if (run({recollindex.string(), "-c", anchor.conf.string(), "-z"}, nullptr) != 0) {
    why = "recollindex failed";
    return std::nullopt;
  }
  anchor.index_s = std::chrono::duration<double>(Clock::now() - start).count();
  return anchor;
}

std::optional<std::size_t> RecollAnchor::hits(const std::string& word) const {
  std::string out;
  if (run({recollq_.string(), "-c", conf.string(), "-Q", "-E", "-s", "english", word}, &out) != 0) return std::nullopt;
  // The line that starts "N results"
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = std::min(out.find('\n', at), out.size());
    const std::string line = out.substr(at, end - at);
    char* rest = nullptr;
    const auto n = std::strtoull(line.c_str(), &rest, 10);
    // For "12 results found" the number is 12 and `rest` begins at " results". The first test
    // drops lines without a leading number, where strtoull gives 0 and leaves `rest` at the start.
    if (rest != line.c_str() && std::string_view(rest).starts_with(" results"))
      return static_cast<std::size_t>(n);
    at = end + 1;
  }
  return std::nullopt;
}

double RecollAnchor::run_ms(const std::string& word, std::size_t limit) const {
  const std::vector<std::string> args = {recollq_.string(), "-c", conf.string(), "-b",
                                         "-s", "english", "-n", std::to_string(limit), word};
  const auto start = Clock::now();
  // A failed run has no meaningful time, so the bench ends here instead of letting a number into
  // the figures.
  if (run(args, nullptr) != 0) {
    fmt::print(stderr, "recollq failed on {}\n", word);
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::optional<RecollInProcess> RecollInProcess::start(const std::filesystem::path& conf, std::size_t limit) {
  const std::string python = VELMOR_BENCH_PYTHON, script = VELMOR_BENCH_RECOLL_SCRIPT;
  if (python.empty() || ::access(python.c_str(), X_OK) != 0) return std::nullopt;
  // This holds for the whole process, and programs spawned later inherit it.
  std::signal(SIGPIPE, SIG_IGN);  // a helper that died fails its next query instead of ending the bench
  // `down` carries queries to the script and `up` its answers; index 0 is the read end, index 1
  // the write end.
  int down[2], up[2];
  if (::pipe2(down, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(up, O_CLOEXEC) != 0) {
    ::close(down[0]);
    ::close(down[1]);
    return std::nullopt;
  }
  const std::vector<std::string> args = {python, script, conf.string(), std::to_string(limit)};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, down[0], 0);
  posix_spawn_file_actions_adddup2(&actions, up[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  RecollInProcess helper;
  const int spawned = ::posix_spawn(&helper.pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(down[0]);
  ::close(up[1]);
  // From here the helper owns both descriptors, so the early returns below close them through its
  // destructor.
  helper.to_ = down[1];
  helper.from_ = up[0];
  if (spawned != 0) {
    // After a failed spawn the pid is unspecified; -1 keeps the destructor from waiting on it.
    helper.pid_ = -1;
    return std::nullopt;
  }
  // The script answers "ready" once the database is open, or ends.
  std::string line;
  // Reading byte by byte stops exactly at the newline, so nothing meant for query's own buffer is
  // swallowed.
  char ch;
  while (::read(helper.from_, &ch, 1) == 1 && ch != '\n') line += ch;
  if (line != "ready") return std::nullopt;
  return helper;
}

// The source is emptied so that its destructor neither closes the descriptors nor waits for the
// process now held here.
RecollInProcess::RecollInProcess(RecollInProcess&& other) noexcept
    : pid_(other.pid_), to_(other.to_), from_(other.from_), pending_(std::move(other.pending_)) {
  other.pid_ = -1;
  other.to_ = other.from_ = -1;
}

RecollInProcess::~RecollInProcess() {
  if (to_ >= 0) ::close(to_);  // end of input ends the script
  if (from_ >= 0) ::close(from_);
  // Waiting comes after the closes: the script would otherwise still be waiting for input, and
  // this call would block.
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

// Sends one line and blocks until one full answer line is there. `word` must hold no newline, or
// it would count as two queries and later answers would be out of step.
std::optional<RecollInProcess::Answer> RecollInProcess::query(const std::string& word) {
  const std::string line = word + "\n";
  if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
  for (;;) {
    if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
      const std::string answer = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      Answer a;
      char* rest = nullptr;
      // An answer "1.25 20" gives 1.25 ms, leaves `rest` at " 20", and that reads as 20 fetched.
      a.ms = std::strtod(answer.c_str(), &rest);
      a.fetched = static_cast<std::size_t>(std::strtoull(rest, nullptr, 10));
      return a;
    }
    char buf[256];
    const ssize_t got = ::read(from_, buf, sizeof buf);
    if (got <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(got));
  }
}

}  // namespace velmor::bench
