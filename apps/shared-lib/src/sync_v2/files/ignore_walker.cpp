/*
 * Walks a directory tree and leaves out what ignore rules exclude. Ignore lines become segment
 * patterns, and a Matcher keeps a stack of frames, one per directory from the topmost parent down
 * to the one being listed. walk_tree fills the stack for the root and its parents; walk_dir then
 * tests each entry, hands it to the visitor and pushes a frame around the descent into a
 * directory. walk_reaches repeats the tests along a single path without listing anything. A path
 * must be tested while the frames of its parents, and no deeper ones, are on the stack.
 */
#include "sync_v2/files/ignore_walker.h"

#include "core/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include <dirent.h>
#include <fnmatch.h>

namespace velmor::sync_v2::files {
namespace fs = std::filesystem;
namespace {

// Empty segments are dropped, so "/a//b/" gives a and b.
std::vector<std::string> split_segments(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    const auto slash = s.find('/', start);
    const auto end = slash == std::string_view::npos ? s.size() : slash;
    if (end > start) out.emplace_back(s.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Pattern and path must run out together. A pattern that names a directory therefore does not
// match what lies below it; the walk leaves that out by not descending.
bool match_from(const std::vector<std::string>& pat, std::size_t i, const std::vector<std::string>& rel,
                std::size_t j) {
  if (i == pat.size()) return j == rel.size();
  if (pat[i] == "**") {
    // Lets "**" take zero or more segments. With {"**", "foo"} against {"x", "foo"}, k = 0 fails
    // on x and k = 1 matches.
    for (std::size_t k = j; k <= rel.size(); ++k)
      if (match_from(pat, i + 1, rel, k)) return true;
    return false;
  }
  if (j == rel.size()) return false;
  // Segments hold no slash, so a wildcard stays within one name. Without FNM_PERIOD, "*" also
  // matches a leading dot.
  if (fnmatch(pat[i].c_str(), rel[j].c_str(), 0) != 0) return false;
  return match_from(pat, i + 1, rel, j + 1);
}

std::optional<std::string> read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A file that cannot be opened counts as one without rules, so callers need not check that it
// exists.
std::vector<IgnorePattern> load_patterns(const fs::path& file) {
  auto text = read_text(file);
  return text ? parse_ignore_lines(*text) : std::vector<IgnorePattern>{};
}

std::string home_dir() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

fs::path xdg_config_home() {
  const char* x = std::getenv("XDG_CONFIG_HOME");
  if (x && *x) return x;
  const std::string home = home_dir();
  return home.empty() ? fs::path() : fs::path(home) / ".config";
}

// core.excludesFile of one Git configuration file.
std::optional<std::string> excludes_file_in(const fs::path& config) {
  auto text = read_text(config);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  bool in_core = false;
  // Stays empty when the key is not set; a later assignment replaces an earlier one.
  std::optional<std::string> found;
  while (std::getline(in, line)) {
    std::string t(core::trim(line));
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t[0] == '[') {
      // In "[core]" the bracket is at index 5, so four characters are taken. A header with a
      // subsection does not equal "core" and switches the flag off.
      std::string section = t.substr(1, t.find(']') == std::string::npos ? std::string::npos : t.find(']') - 1);
      std::transform(section.begin(), section.end(), section.begin(), [](unsigned char c) { return std::tolower(c); });
      in_core = std::string(core::trim(section)) == "core";
      continue;
    }
    if (!in_core) continue;
    const auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key(core::trim(std::string_view(t).substr(0, eq)));
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (key != "excludesfile") continue;
    std::string value(core::trim(std::string_view(t).substr(eq + 1)));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // The slash is kept: "~/x" with home "/home/u" becomes "/home/u/x".
    if (value.starts_with("~/")) value = home_dir() + value.substr(1);
    found = value;
  }
  return found;
}

// Accepts any kind of entry named .git, so a worktree where it is a plain file counts too.
bool is_repo_root(const fs::path& dir) {
  struct stat st {};
  return ::lstat((dir / ".git").c_str(), &st) == 0;
}

// The ignore rules that apply at one directory of the walk.
struct Frame {
  fs::path dir;
  std::vector<IgnorePattern> dot_ignore;
  std::vector<IgnorePattern> git_ignore;  // only read inside a repository
  std::vector<IgnorePattern> exclude;     // info/exclude, at a repository root
  bool repo_root = false;
};

std::vector<std::string> relative_segments(const fs::path& base, const fs::path& path) {
  return split_segments(path.lexically_relative(base).generic_string());
}

class Matcher {
 public:
  explicit Matcher(const WalkOptions& options) : options_(options) {
    // A glob that gives no pattern, several or a negated one is skipped: overrides can exclude but
    // not bring back.
    for (const std::string& g : options.exclude_globs) {
      auto parsed = parse_ignore_lines(g);
      if (parsed.size() == 1 && !parsed[0].negated) overrides_.push_back(std::move(parsed[0]));
    }
  }

  // Ancestors of the root first, then the root itself.
  void enter_chain(const fs::path& root) {
    std::vector<fs::path> chain;
    // The parent of "/" is "/" itself, hence the break; a relative root ends at the empty path
    // instead. Reversed, "/home/u" gives "/", "/home", "/home/u", and push relies on that order to
    // know whether a parent is a repository.
    for (fs::path p = root; !p.empty(); p = p.parent_path()) {
      chain.push_back(p);
      if (p == p.root_path()) break;
    }
    std::reverse(chain.begin(), chain.end());
    root_ = root;
    for (const fs::path& d : chain) push(d);
  }

  void push(const fs::path& dir) {
    Frame f;
    f.dir = dir;
    f.repo_root = is_repo_root(dir);
    f.dot_ignore = load_patterns(dir / ".ignore");
    // The frame is not on the stack yet, so in_repo() answers for the parents and the directory's
    // own .git is tested separately.
    if (f.repo_root || in_repo()) f.git_ignore = load_patterns(dir / ".gitignore");
    if (f.repo_root) {
      f.exclude = load_patterns(dir / ".git" / "info" / "exclude");
      // Global rules are loaded at most once per Matcher, at the first repository met.
      if (!global_loaded_) {
        global_loaded_ = true;
        const fs::path g = global_excludes_file();
        if (!g.empty()) global_ = load_patterns(g);
      }
    }
    frames_.push_back(std::move(f));
  }
  void pop() { frames_.pop_back(); }

  // Sources are asked in order of precedence and the first to decide ends the search. So "!a.log"
  // in .ignore keeps a.log even if .gitignore lists "*.log".
  bool ignored(const fs::path& path, bool is_dir) const {
    const auto from_root = relative_segments(root_, path);
    for (const IgnorePattern& p : overrides_)
      if (ignore_pattern_matches(p, from_root, is_dir)) return true;

    if (auto d = decide(path, is_dir, &Frame::dot_ignore, false)) return *d;
    if (auto d = decide(path, is_dir, &Frame::git_ignore, true)) return *d;
    if (auto d = decide(path, is_dir, &Frame::exclude, true)) return *d;
    const int repo = repo_index();
    if (repo >= 0) {
      const auto rel = relative_segments(frames_[repo].dir, path);
      for (auto it = global_.rbegin(); it != global_.rend(); ++it)
        if (ignore_pattern_matches(*it, rel, is_dir)) return !it->negated;
    }
    return false;
  }

 private:
  bool in_repo() const { return repo_index() >= 0; }
  // The innermost repository on the stack, or -1. Inside a nested repository this cuts off the
  // outer one's .gitignore and exclude rules.
  int repo_index() const {
    for (int i = static_cast<int>(frames_.size()) - 1; i >= 0; --i)
      if (frames_[i].repo_root) return i;
    return -1;
  }

  // Deepest directory first; in one file the last matching line wins.
  std::optional<bool> decide(const fs::path& path, bool is_dir, std::vector<IgnorePattern> Frame::*set,
                             bool repo_only) const {
    // The .ignore rules are searched up to the first frame, across repository borders; the
    // repository sets stop at the innermost root.
    const int stop = repo_only ? repo_index() : 0;
    if (stop < 0) return std::nullopt;
    for (int i = static_cast<int>(frames_.size()) - 1; i >= stop; --i) {
      const auto& patterns = frames_[i].*set;
      if (patterns.empty()) continue;
      const auto rel = relative_segments(frames_[i].dir, path);
      // With "*.log" followed by "!keep.log", keep.log meets the negated line first and is kept.
      for (auto it = patterns.rbegin(); it != patterns.rend(); ++it)
        if (ignore_pattern_matches(*it, rel, is_dir)) return !it->negated;
    }
    return std::nullopt;
  }

  const WalkOptions& options_;
  fs::path root_;
  std::vector<IgnorePattern> overrides_;
  std::vector<Frame> frames_;
  std::vector<IgnorePattern> global_;
  bool global_loaded_ = false;
};

EntryKind kind_of(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return EntryKind::File;
  if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
  if (S_ISLNK(st.st_mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

bool hidden(const std::string& name) { return !name.empty() && name[0] == '.'; }

// Returns false when the visitor stopped the walk.
bool walk_dir(const fs::path& dir, const WalkOptions& options, Matcher& matcher,
              const std::function<bool(const WalkEntry&)>& visit) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    WalkEntry e;
    e.path = dir;
    e.error = std::strerror(errno);
    return visit(e);
  }
  // Names are collected and the handle closed before any descent, so depth does not add open
  // directories. Sorting gives the fixed order that readdir does not promise.
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!options.include_hidden && hidden(name)) continue;
    WalkEntry e;
    e.path = dir / name;
    if (::lstat(e.path.c_str(), &e.st) != 0) {
      e.error = std::strerror(errno);
      e.st = {};
      if (!visit(e)) return false;
      continue;
    }
    e.kind = kind_of(e.st);
    // An ignored directory is not entered either, so a negated rule inside it cannot bring
    // anything back.
    if (matcher.ignored(e.path, e.kind == EntryKind::Directory)) continue;
    if (!visit(e)) return false;
    if (e.kind == EntryKind::Directory) {
      // The frame must be in place before the children are tested and gone before the next
      // sibling, or its rules would reach the wrong entries.
      matcher.push(e.path);
      const bool go_on = walk_dir(e.path, options, matcher, visit);
      matcher.pop();
      if (!go_on) return false;
    }
  }
  return true;
}

}  // namespace

std::vector<IgnorePattern> parse_ignore_lines(std::string_view text) {
  std::vector<IgnorePattern> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    std::string line(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    // Going one past the end finishes the loop after a last line without a newline.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Trailing spaces go unless escaped.
    while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    IgnorePattern p;
    if (line[0] == '!') {
      p.negated = true;
      line.erase(0, 1);
    } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
      line.erase(0, 1);
    }
    if (!line.empty() && line.back() == '/') {
      p.dir_only = true;
      while (!line.empty() && line.back() == '/') line.pop_back();
    }
    if (line.empty()) continue;
    // Tested after the trailing slash is gone but before the leading one is: "/build" and "a/b"
    // are tied to the file's folder, while "build/" is not and becomes {"**", "build"}, which
    // matches at any depth.
    const bool anchored = line.find('/') != std::string::npos;
    if (line[0] == '/') line.erase(0, 1);
    p.segments = split_segments(line);
    if (p.segments.empty()) continue;
    if (!anchored && p.segments.front() != "**") p.segments.insert(p.segments.begin(), "**");
    out.push_back(std::move(p));
  }
  return out;
}

bool ignore_pattern_matches(const IgnorePattern& pattern, const std::vector<std::string>& relative, bool is_dir) {
  if (relative.empty()) return false;
  if (pattern.dir_only && !is_dir) return false;
  return match_from(pattern.segments, 0, relative, 0);
}

fs::path global_excludes_file() {
  const std::string home = home_dir();
  std::optional<std::string> configured;
  // The XDG configuration is read only if this file does not set the key.
  if (!home.empty()) configured = excludes_file_in(fs::path(home) / ".gitconfig");
  const fs::path xdg = xdg_config_home();
  if (!configured && !xdg.empty()) configured = excludes_file_in(xdg / "git" / "config");
  if (configured && !configured->empty()) return *configured;
  return xdg.empty() ? fs::path() : xdg / "git" / "ignore";
}

core::Status walk_tree(const fs::path& root, const WalkOptions& options,
                       const std::function<bool(const WalkEntry&)>& visit) {
  struct stat st {};
  // lstat does not follow links, so a root that is itself a link is refused as not a directory.
  if (::lstat(root.c_str(), &st) != 0) return core::Error(fmt::format("{}: {}", root.string(), std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return core::Error(fmt::format("{}: Not a directory", root.string()));
  Matcher matcher(options);
  matcher.enter_chain(root);
  // The result is dropped because a visitor that stops the walk is not an error.
  walk_dir(root, options, matcher, visit);
  return core::ok();
}

bool walk_reaches(const fs::path& root, const WalkOptions& options, const fs::path& path) {
  const auto rel = relative_segments(root, path);
  // Paths outside the root start with "..", and those that cannot be related to it give no
  // segments.
  if (rel.empty() || rel.front() == "..") return false;
  Matcher matcher(options);
  matcher.enter_chain(root);
  fs::path current = root;
  for (std::size_t i = 0; i < rel.size(); ++i) {
    if (!options.include_hidden && hidden(rel[i])) return false;
    current /= rel[i];
    const bool last = i + 1 == rel.size();
    struct stat st {};
    // Parents count as directories. A last part that does not exist is tested as a non-directory,
    // so dir_only rules do not apply to it.
    const bool is_dir = !last || (::lstat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    if (matcher.ignored(current, is_dir)) return false;
    if (!last) {
      // The walk does not descend through links, so nothing behind one is reached.
      if (::lstat(current.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
      matcher.push(current);
    }
  }
  return true;
}

}  // namespace velmor::sync_v2::files
