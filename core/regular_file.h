#pragma once
// Reading files that outside input names: only regular files, never through
// a link at the last step, never blocking on a FIFO or device, and never
// more than the caller's budget, whatever the file claims.

#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmor::core {

// What the readers answer for a FIFO, device, socket, folder or link.
inline constexpr std::string_view kNotRegularFile = "no es un archivo normal";

class RegularFile {
 public:
  RegularFile(RegularFile&& other) noexcept : fd_(other.fd_), size_(other.size_), mode_(other.mode_) { other.fd_ = -1; }
  RegularFile& operator=(RegularFile&&) = delete;
  RegularFile(const RegularFile&) = delete;
  ~RegularFile();

  // Opens `path` for reading (O_NOFOLLOW | O_NONBLOCK, then fstat must say
  // S_ISREG; blocking mode is restored afterwards). A path that is not a
  // regular file is InvalidInput with "<path>: no es un archivo normal".
  static Result<RegularFile> open(const std::filesystem::path& path);

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }      // as fstat saw it at open
  unsigned permissions() const { return mode_; }   // the mode's 07777 bits

  // At most `max_bytes` from the current position; `truncated` when more was there.
  struct Bytes {
    std::string data;
    bool truncated = false;
  };
  Result<Bytes> read_up_to(std::uint64_t max_bytes);

 private:
  RegularFile(int fd, std::uint64_t size, unsigned mode) : fd_(fd), size_(size), mode_(mode) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
  unsigned mode_ = 0;
};

// The whole regular file when it holds at most `max_bytes`; an error naming
// the limit otherwise.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace velmor::core
