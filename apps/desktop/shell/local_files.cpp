/*
 * Turns page requests and dropped URI lists into local paths, and writes text files through a
 * descriptor. Request paths and file URIs both pass through percent_decode, whose empty result
 * means a refusal, so each caller tests for it before using the path. Request paths and the
 * entries given to regular_files are then resolved to canonical form, and the checks run on that
 * form, not on the text received. Nothing is kept between calls.
 */
#include "shell/local_files.h"

#include "shell/assets.h"
#include "shell/picked_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <system_error>

namespace fs = std::filesystem;

namespace velmor::shell {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// SVG is tested first because "image/svg+xml" would also match the "image/" prefix below.
bool served_type(std::string_view type) {
  if (type.starts_with("image/svg")) return false;
  return type.starts_with("image/") || type.starts_with("video/");
}

std::string sys_message(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // A missing digit counts as a bad one: in "a%4" hi is 4 but lo is -1, so the whole text is
    // refused.
    const int hi = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return {};
    const char c = static_cast<char>(hi * 16 + lo);
    // A NUL would cut the path short once it reaches a system call as a C string.
    if (c == '\0') return {};
    out.push_back(c);
    // Skips both digits, so each escape is decoded once: "%2541" becomes "%41", not "A".
    i += 2;
  }
  return out;
}

LocalFileAnswer resolve_local_file(std::string_view method, std::string_view request_path,
                                   const std::vector<fs::path>& roots) {
  LocalFileAnswer answer;
  if (method != "GET") {
    answer.status = 405;
    return answer;
  }
  if (!request_path.starts_with(kLocalFilePrefix)) return answer;
  // The prefix's own slash is cut off, so the rest must bring one: "/local-file/%2Fa.png" gives
  // "/a.png", while "/local-file/a.png" gives a relative path and stays 404.
  const std::string decoded = percent_decode(request_path.substr(kLocalFilePrefix.size()));
  const fs::path asked(decoded);
  if (decoded.empty() || !asked.is_absolute()) return answer;
  std::error_code ec;
  // Resolves links and "..", so a link inside a root that points elsewhere is judged by its
  // target; a missing file fails here.
  const fs::path file = fs::canonical(asked, ec);
  if (ec) return answer;
  if (!fs::is_regular_file(file, ec) || ec) return answer;
  bool inside = false;
  for (const fs::path& root : roots) {
    if (root.empty()) continue;
    // A root that cannot be resolved is passed over, and the next one is tried.
    const fs::path canonical_root = fs::weakly_canonical(root, ec);
    if (!ec && path_within(file, canonical_root)) {
      inside = true;
      break;
    }
  }
  std::string name = file.filename().string();
  // Lowers only the name used for the type lookup; answer.file keeps its case.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string_view type = media_type_for(name);
  if (!inside || !served_type(type)) {
    answer.status = 403;
    return answer;
  }
  answer.status = 200;
  answer.file = file;
  answer.media_type = type;
  return answer;
}

std::vector<fs::path> paths_from_uri_list(std::string_view uri_list) {
  std::vector<fs::path> paths;
  std::size_t start = 0;
  // With "<=", a list ending in a newline gives one last empty line, which is skipped; start then
  // passes the size and the loop ends.
  while (start <= uri_list.size()) {
    std::size_t end = uri_list.find('\n', start);
    if (end == std::string_view::npos) end = uri_list.size();
    std::string_view line = uri_list.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    constexpr std::string_view kScheme = "file://";
    if (line.size() < kScheme.size()) continue;
    std::string scheme(line.substr(0, kScheme.size()));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != kScheme) continue;
    std::string_view rest = line.substr(kScheme.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") continue;  // another machine's file
    std::string_view encoded = rest.substr(slash);
    // Cut before decoding, so an escaped "%23" or "%3F" in a file name survives.
    if (const std::size_t q = encoded.find_first_of("?#"); q != std::string_view::npos) encoded = encoded.substr(0, q);
    const std::string path = percent_decode(encoded);
    if (path.empty()) continue;
    paths.emplace_back(path);
  }
  return paths;
}

std::vector<fs::path> regular_files(const std::vector<fs::path>& paths) {
  std::vector<fs::path> files;
  for (const fs::path& path : paths) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    if (ec || !fs::is_regular_file(canonical, ec) || ec) continue;
    files.push_back(canonical);
  }
  return files;
}

core::Status write_text_file(const fs::path& path, std::string_view contents) {
  // O_NOFOLLOW refuses a link as the last component and O_NONBLOCK keeps a FIFO from blocking the
  // open. There is no O_TRUNC: nothing is emptied before the type check below.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return core::Error(path.string() + ": " + sys_message(errno));
  struct stat st{};
  core::Status status = core::ok();
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    status = core::Error(path.string() + ": not a regular file");
  } else if (::ftruncate(fd, 0) != 0) {
    status = core::Error(path.string() + ": " + sys_message(errno));
  } else {
    for (std::size_t done = 0; done < contents.size();) {
      // A write may take only part: if 4 of 10 bytes go, the next round sends the other 6.
      const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        status = core::Error(path.string() + ": " + sys_message(errno));
        break;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  // Closing can report a late write error; an earlier error is kept.
  if (::close(fd) != 0 && status.ok()) status = core::Error(path.string() + ": " + sys_message(errno));
  return status;
}

}  // namespace velmor::shell
