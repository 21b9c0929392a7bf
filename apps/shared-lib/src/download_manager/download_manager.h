#pragma once
// Fetches one file over HTTP into a destination: a bounded number of
// attempts with back-off, resumption of a partial file by a byte range, a
// stall limit per transfer, optional SHA-256 and size checks, cancellation,
// and progress with speed and remaining time.

#include "core/cancellation.h"
#include "core/clock.h"
#include "core/http_client.h"
#include "core/result.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace velmor::download_manager {

inline constexpr std::string_view kUserAgent = "Velmor-DownloadManager/0.1";
inline constexpr std::uint64_t kProgressStep = 10ull * 1024 * 1024;
inline constexpr std::string_view kCancelledMessage = "Download cancelled by user";

struct DownloadRequest {
  std::string url;
  std::filesystem::path destination;
  std::optional<std::uint64_t> expected_size;  // accepted within 5 %
  std::optional<std::string> expected_sha256;  // letter case ignored
  std::uint32_t max_attempts = 3;
  bool resume = true;

  static DownloadRequest make(std::string url, std::filesystem::path destination) {
    DownloadRequest r;
    r.url = std::move(url);
    r.destination = std::move(destination);
    return r;
  }
  DownloadRequest with_checksum(std::string digest) && {
    expected_sha256 = std::move(digest);
    return std::move(*this);
  }
};

struct TransferProgress {
  std::uint64_t bytes_downloaded = 0;
  std::uint64_t total_bytes = 0;
  float percentage = 0;
  double speed = 0;  // bytes per second
  std::optional<std::uint64_t> eta_secs;
};

struct DownloadResult {
  std::filesystem::path path;
  std::uint64_t bytes_downloaded = 0;
  double duration_secs = 0;
  double average_speed = 0;
  bool checksum_verified = false;
};

// The rate over the last ten samples since a baseline; the resumed bytes
// and an attempt's first chunk never count.
class SpeedTracker {
 public:
  explicit SpeedTracker(core::Clock& clock) : clock_(clock) { reset(); }
  void reset();
  void push(std::uint64_t bytes);
  double rate() const;
  double seconds_since_baseline() const;

 private:
  core::Clock& clock_;
  std::deque<std::pair<std::uint64_t, core::Clock::time_point>> samples_;
  std::pair<std::uint64_t, core::Clock::time_point> baseline_;
};

using ProgressCallback = std::function<void(const TransferProgress&)>;

struct DownloadOptions {
  core::Clock* clock = nullptr;  // null: the system clock
  std::chrono::seconds stall_timeout{120};
};

class DownloadManager {
 public:
  explicit DownloadManager(DownloadOptions options = {});

  // The cancel token is read before each attempt and on each chunk; it also
  // ends a transfer that is waiting for data.
  core::Result<DownloadResult> download(const DownloadRequest& request, const ProgressCallback& progress,
                                        const core::CancellationToken& cancel = core::CancellationToken::none());

  // True when the file's digest matches (letter case ignored); an error when
  // the file cannot be read.
  static core::Result<bool> verify_checksum(const std::filesystem::path& file, std::string_view expected);

 private:
  core::Result<DownloadResult> attempt(const DownloadRequest& request, const ProgressCallback& progress,
                                       const core::CancellationToken& cancel);

  core::HttpClient client_;
  core::Clock* clock_;
  std::chrono::seconds stall_;
};

// The file's SHA-256 as 64 lower-case hex characters, read in 8192-byte blocks.
core::Result<std::string> calculate_sha256(const std::filesystem::path& file);

}  // namespace velmor::download_manager
