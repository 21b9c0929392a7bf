/*
 * Downloads one file by running whole attempts in a loop until one succeeds, the request's limit
 * is reached or the caller cancels. The attempts share the destination file: bytes left by a
 * broken transfer become the next attempt's starting offset when resuming is on. Within an
 * attempt, the head handler settles the offset and opens the file, the chunk handler writes and
 * reports, and the handlers leave their reason for stopping in local variables that are read once
 * the transfer returns. Digest and size checks come last, and a file that fails either comparison
 * is deleted so that it is not resumed.
 */
#include "download_manager/download_manager.h"
#include "core/paths.h"

#include "core/hash.h"
#include "core/text.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

namespace velmor::download_manager {

namespace {

constexpr std::string_view kModule = "download_manager";

// The Cancelled kind matters more than the text: download() tests it to return at once instead of
// retrying.
core::Error cancelled() { return core::Error(std::string(kCancelledMessage), core::ErrorKind::Cancelled); }

void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

// A path that cannot be examined counts as absent, because the error code is discarded.
bool file_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

}  // namespace

void SpeedTracker::reset() {
  samples_.clear();
  baseline_ = {0, clock_.now()};
}

void SpeedTracker::push(std::uint64_t bytes) {
  auto now = clock_.now();
  // The first sample after a reset becomes the baseline itself, so bytes already on disk do not
  // inflate the speed. Resuming at 4,000,000 bytes with a first chunk of 8,000 puts the baseline
  // at 4,008,000.
  if (samples_.empty()) baseline_ = {bytes, now};
  samples_.emplace_back(bytes, now);
  if (samples_.size() > 10) samples_.pop_front();
}

double SpeedTracker::rate() const {
  if (samples_.empty()) return 0;
  // Only the newest sample is compared with the baseline, which stays put when old samples are
  // dropped. From 4,000,000 bytes to 10,000,000 bytes three seconds later gives 2,000,000 bytes
  // per second.
  const auto& newest = samples_.back();
  double secs = std::chrono::duration<double>(newest.second - baseline_.second).count();
  // With a single sample the elapsed time is zero; returning 0 avoids the division and makes the
  // progress report leave out its remaining time.
  if (secs < 0.001) return 0;
  double bytes = newest.first > baseline_.first ? double(newest.first - baseline_.first) : 0.0;
  return bytes / secs;
}

double SpeedTracker::seconds_since_baseline() const {
  return std::chrono::duration<double>(clock_.now() - baseline_.second).count();
}

// A clock passed in is kept as a bare pointer, so it must outlive the manager. The 30-second
// connect limit is separate from the stall limit, which is set on each request.
DownloadManager::DownloadManager(DownloadOptions options)
    : client_(core::HttpClientOptions{.connect_timeout = std::chrono::seconds(30)}),
      clock_(options.clock ? options.clock : &core::system_clock()),
      stall_(options.stall_timeout) {}

core::Result<std::string> calculate_sha256(const std::filesystem::path& file) {
  logger::debug("checksum", fmt::format("Calculating SHA256 for: {}", file.string()));
  std::ifstream in(file, std::ios::binary);
  if (!in) return core::Error(fmt::format("{}", file.string()), core::ErrorKind::Io)
      .context("Failed to open file for checksum calculation");
  core::Sha256 hash;
  char block[8192];
  while (in) {
    in.read(block, sizeof block);
    if (in.bad()) return core::Error("read error", core::ErrorKind::Io).context("Failed to read file for checksum calculation");
    // The last read usually hits the end of the file and sets the fail state, yet its bytes still
    // count: a 10,000-byte file gives 8,192 and then 1,808. An empty file adds nothing and yields
    // the digest of empty input.
    if (in.gcount() > 0) hash.update(std::string_view(block, static_cast<std::size_t>(in.gcount())));
  }
  std::string hex = hash.finish_hex();
  logger::debug("checksum", fmt::format("SHA256 calculated: {}", hex));
  return hex;
}

core::Result<bool> DownloadManager::verify_checksum(const std::filesystem::path& file, std::string_view expected) {
  logger::info("checksum", fmt::format("Verifying checksum for: {}", file.string()));
  VELMOR_ASSIGN_OR_RETURN(std::string actual, calculate_sha256(file));
  // Only the expected digest is lowered, since the computed one is already lower-case hex.
  std::string want = core::to_ascii_lower(expected);
  if (want == actual) {
    logger::info("checksum", "Checksum verification passed");
    return true;
  }
  logger::error("checksum", fmt::format("Checksum mismatch! Expected: {}, Got: {}", expected, actual));
  return false;
}

core::Result<DownloadResult> DownloadManager::download(const DownloadRequest& request,
                                                       const ProgressCallback& progress,
                                                       const core::CancellationToken& cancel) {
  const auto start = clock_->now();
  std::optional<core::Error> last;
  // Each error other than cancellation uses up an attempt, HTTP error statuses included, and the
  // last one is what the caller receives. With max_attempts at 0 the loop is skipped and the
  // general message after it is returned.
  for (std::uint32_t attempt = 0; attempt < request.max_attempts; ++attempt) {
    if (cancel.is_cancelled()) {
      logger::info(kModule, "Download cancelled by user");
      // Cancelling between attempts deletes the destination, including a partial file from an
      // earlier call. Cancelling during a transfer returns through the Cancelled check below and
      // leaves the partial file.
      if (file_exists(request.destination)) remove_quietly(request.destination);
      return cancelled();
    }
    if (attempt > 0) {
      // The wait doubles with each retry: 1000 ms before the second attempt, 2000 ms before the
      // third. The sleep takes the cancel token, so a cancelled wait ends the download.
      const auto delay = std::chrono::milliseconds(1000ll << (attempt - 1));
      logger::warn(kModule, fmt::format("Retry attempt {} after {}ms delay", attempt, delay.count()));
      if (!core::sleep_for(*clock_, delay, cancel).ok()) {
        logger::info(kModule, "Download cancelled by user");
        if (file_exists(request.destination)) remove_quietly(request.destination);
        return cancelled();
      }
    }
    auto result = this->attempt(request, progress, cancel);
    if (result.ok()) {
      double secs = std::chrono::duration<double>(clock_->now() - start).count();
      logger::info(kModule, fmt::format("Download completed successfully in {:.2f}s", secs));
      return result;
    }
    if (result.error().is(core::ErrorKind::Cancelled)) return std::move(result).error();
    logger::error(kModule, fmt::format("Download attempt {} failed: {}", attempt + 1, result.error().full_message()));
    last = std::move(result).error();
  }
  if (!last) return core::Error("Download failed after all retries");
  return *last;
}

core::Result<DownloadResult> DownloadManager::attempt(const DownloadRequest& request, const ProgressCallback& progress,
                                                      const core::CancellationToken& cancel) {
  logger::info(kModule, fmt::format("Starting download: {}", core::url_for_display(request.url)));
  const auto& dest = request.destination;
  std::uint64_t offset = 0;
  bool resuming = false;
  if (request.resume && file_exists(dest)) {
    std::error_code ec;
    offset = std::filesystem::file_size(dest, ec);
    if (ec) return core::Error(ec.message(), core::ErrorKind::Io);
    logger::info(kModule, fmt::format("Found partial file ({} bytes), attempting resume", offset));
    resuming = true;
  }

  core::HttpRequest http("GET", request.url);
  http.headers.set("User-Agent", std::string(kUserAgent));
  // An existing but empty file sends no Range header, as there is nothing to skip; it is later
  // opened for appending, which for an empty file equals a fresh start.
  if (resuming && offset > 0) http.headers.set("Range", fmt::format("bytes={}-", offset));
  http.stall_timeout = stall_;

  std::optional<core::Error> failure;
  std::optional<int> bad_status;
  bool was_cancelled = false;
  std::ofstream out;
  std::uint64_t total = 0;
  std::uint64_t downloaded = offset;
  std::uint64_t last_reported = offset;
  SpeedTracker speed(*clock_);

  auto report = [&] {
    if (!progress) return;
    TransferProgress p;
    p.bytes_downloaded = downloaded;
    p.total_bytes = total;
    // An unknown total is 0, which gives 0 percent instead of a division by zero.
    p.percentage = total > 0 ? static_cast<float>(double(downloaded) / double(total) * 100.0) : 0.0f;
    p.speed = speed.rate();
    // The check that downloaded is below total also protects the unsigned subtraction, which would
    // wrap if the server sent more than it announced.
    if (p.speed > 0 && downloaded < total) p.eta_secs = static_cast<std::uint64_t>(double(total - downloaded) / p.speed);
    progress(p);
  };

  core::HttpStreamHandler handler;
  // The file is opened only after a success status, so an error response cannot truncate a partial
  // file that is already there.
  handler.on_head = [&](const core::HttpResponseHead& head) {
    if (!head.is_success()) {
      bad_status = head.status;
      return false;
    }
    // A server that ignores the range sends the whole file: write it afresh.
    if (resuming && offset > 0 && head.status != 206) {
      logger::warn(kModule, fmt::format("Server answered {} to a ranged request; writing the file from the start",
                                        head.status));
      // All four values must change together. Clearing resuming selects the truncating open below,
      // and a last_reported left at the old offset would exceed downloaded, wrap the unsigned
      // difference and trigger a report on the first chunk.
      resuming = false;
      offset = 0;
      downloaded = 0;
      last_reported = 0;
    }
    auto length = head.headers.get("Content-Length");
    std::uint64_t content_length = 0;
    bool has_length = false;
    if (length) {
      try {
        content_length = std::stoull(std::string(*length));
        has_length = true;
      } catch (...) {
      }
    }
    // A ranged answer's Content-Length covers only the remainder, so the offset is added: 4 MB on
    // disk plus 6 MB to come makes 10 MB. The fallback expected_size already describes the whole
    // file and gets no offset. A length that does not parse counts as missing.
    total = has_length ? content_length + offset : request.expected_size.value_or(0);
    logger::debug(kModule, fmt::format("Total size: {} bytes (resume from: {})", total, offset));
    if (resuming) {
      out.open(dest, std::ios::binary | std::ios::app);
      if (!out) {
        failure = core::Error(dest.string(), core::ErrorKind::Io).context("Failed to open file for appending");
        return false;
      }
    } else {
      std::error_code ec;
      if (dest.has_parent_path()) core::create_private_dirs(dest.parent_path(), ec);
      if (ec) {
        failure = core::Error(ec.message(), core::ErrorKind::Io).context("Failed to create parent directories");
        return false;
      }
      out.open(dest, std::ios::binary | std::ios::trunc);
      if (!out) {
        failure = core::Error(dest.string(), core::ErrorKind::Io).context("Failed to create download file");
        return false;
      }
    }
    // Restarting here keeps the wait for the response head out of the measured speed.
    speed.reset();
    return true;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    if (cancel.is_cancelled()) {
      was_cancelled = true;
      return false;
    }
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out) {
      failure = core::Error(dest.string(), core::ErrorKind::Io).context("Failed to write to file");
      return false;
    }
    downloaded += chunk.size();
    speed.push(downloaded);
    // Reports are spaced by bytes, not time: one follows once at least 10 MiB have arrived since
    // the last, so a smaller download reports only at its end.
    if (downloaded - last_reported >= kProgressStep) {
      report();
      last_reported = downloaded;
    }
    return true;
  };

  auto sent = client_.send_streaming(std::move(http), std::move(handler), cancel);
  // A transfer that failed while the token was set counts as cancelled whatever its error kind,
  // which prevents a retry the caller no longer wants. One that completed before the token was
  // noticed carries on as a success.
  if (was_cancelled || (!sent.ok() && sent.error().is(core::ErrorKind::Cancelled)) ||
      (cancel.is_cancelled() && !sent.ok())) {
    logger::info(kModule, "Download cancelled during transfer");
    return cancelled();
  }
  // Reasons recorded by the handlers are checked before the client's own result, because stopping
  // the transfer from a handler could otherwise surface as a less precise error.
  if (failure) return *failure;
  if (bad_status) {
    const std::string status = core::http_status_text(*bad_status);
    // Status 416 means the requested range cannot be satisfied, for example when the partial file
    // already has the full length. Deleting it makes the next attempt send no Range header;
    // keeping it would repeat the same request.
    if (*bad_status == 416) {
      logger::warn(kModule, "Server rejected resume request (416). Partial file may be corrupted. Deleting and "
                            "starting fresh.");
      if (file_exists(dest)) {
        std::error_code ec;
        std::filesystem::remove(dest, ec);
        if (ec) return core::Error(ec.message(), core::ErrorKind::Io).context("Failed to delete corrupted partial file");
      }
      return core::Error(fmt::format("HTTP error: {}. (partial file deleted, will retry from start)", status));
    }
    return core::Error(fmt::format("HTTP error: {}", status));
  }
  if (!sent.ok()) {
    const core::Error& e = sent.error();
    // The stream is open only if the head handler accepted the response, which tells a failure
    // while reading the body from one before it.
    const bool body_started = out.is_open();
    if (e.is(core::ErrorKind::Timeout))
      return core::Error(fmt::format("Connection stalled: no data received for {}s", stall_.count()),
                         core::ErrorKind::Timeout);
    if (body_started) return core::Error(e).context("Failed to read chunk");
    return core::Error(e).context("Failed to send download request");
  }
  // This last report is sent whatever the step, and before the checks, so reaching 100 percent
  // does not yet mean the file was accepted.
  report();
  // The digest is read through a separate stream, so buffered bytes must reach the file first or
  // the hash would cover a shorter one.
  out.flush();
  if (!out) return core::Error(dest.string(), core::ErrorKind::Io).context("Failed to flush file");
  out.close();
  logger::info(kModule, fmt::format("Download finished: {} bytes written", downloaded));

  DownloadResult result;
  result.path = dest;
  result.bytes_downloaded = downloaded;
  if (request.expected_sha256) {
    logger::info(kModule, "Verifying checksum...");
    auto verified = verify_checksum(dest, *request.expected_sha256);
    // A digest that cannot be computed does not pass as verified.
    if (!verified.ok()) {
      logger::error(kModule, fmt::format("Checksum verification error: {}", verified.error().full_message()));
      return std::move(verified).error().context("Checksum verification failed");
    }
    if (!*verified) {
      // A mismatching file is removed so the next attempt starts from nothing; otherwise its wrong
      // bytes would serve as the resume offset.
      remove_quietly(dest);
      return core::Error("Checksum verification failed");
    }
    result.checksum_verified = true;
  }
  if (request.expected_size) {
    const std::uint64_t expected = *request.expected_size;
    // The tolerance is cut to whole bytes: 1000 expected accepts 950 to 1050, while 10 expected
    // gives a tolerance of 0 and needs an exact match. The upper bound is capped at the largest
    // 64-bit value so that the addition cannot wrap.
    const auto tolerance = static_cast<std::uint64_t>(double(expected) * 0.05);
    const std::uint64_t low = expected > tolerance ? expected - tolerance : 0;
    const std::uint64_t high = expected > std::numeric_limits<std::uint64_t>::max() - tolerance
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : expected + tolerance;
    if (downloaded < low || downloaded > high) {
      logger::error(kModule, fmt::format("Size mismatch: expected {} (±5%), got {}", expected, downloaded));
      remove_quietly(dest);
      return core::Error("Downloaded file size outside acceptable range (±5% of expected)");
    }
    if (downloaded != expected)
      logger::debug(kModule,
                    fmt::format("Size differs slightly from expected: {} vs {} (within tolerance)", downloaded, expected));
  }
  // The duration runs from this attempt's first chunk to this point, so it includes hashing but
  // not earlier attempts or waits. The average speed ends at the last chunk and is unaffected by
  // the checks.
  result.duration_secs = speed.seconds_since_baseline();
  result.average_speed = speed.rate();
  return result;
}

}  // namespace velmor::download_manager
