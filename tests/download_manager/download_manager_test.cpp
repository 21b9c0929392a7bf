// The download manager against a loopback model host: one table of faults
// with the error each gives and what stays on disk, then resumption, the
// retry back-off on the injectable clock, and progress.

#include "download_manager/download_manager.h"

#include "model_host.h"
#include "core/hash.h"
#include "core/text.h"
#include "store/store_test_support.h"
#include "support/fake_clock.h"
#include "support/temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

namespace velmor::download_manager {
namespace {

using testing::ModelHost;
using ::testing::HasSubstr;

// Steps of 7 through 26 letters visit all of them before repeating: a, h, o, v, c and so on.
// Resume offsets such as 30000 are not multiples of 26, so a file restarted from its first byte in
// the middle would differ from the expected one.
std::string payload(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// Does not create folders; callers make the parent first when it may be missing.
void write_file(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Runs a download, moving the fake clock past each retry wait.
core::Result<DownloadResult> run(DownloadManager& m, testing::FakeClock& clock, const DownloadRequest& req,
                                 const core::CancellationToken& cancel = core::CancellationToken::none(),
                                 std::vector<TransferProgress>* reports = nullptr) {
  // The download needs its own thread because its retry waits are on the fake clock, which moves
  // only when the loop below moves it. On a single thread the first wait would never end.
  auto job = std::async(std::launch::async, [&] {
    // Reports are added on the download's thread; callers read them only after run has returned,
    // when that thread is done.
    return m.download(req, [&](const TransferProgress& p) { if (reports) reports->push_back(p); }, cancel);
  });
  while (job.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
  {
    // Jumps exactly to the next deadline and not past it, so the time gone by on the clock equals
    // the sum of the waits. With nobody waiting there is no deadline and the clock stays put.
    if (auto next = clock.next_deadline()) clock.advance_to(*next);
  }
  return job.get();
}

// The clock is declared before both managers, which hold its address, and so outlives them. The
// server and clock are shared by all cases of a test, so request counts and times are compared
// with a value taken beforehand.
class DownloadManagerTest : public ::testing::Test {
 protected:
  DownloadManagerTest()
      : manager_(DownloadOptions{&clock_}), stall_manager_(DownloadOptions{&clock_, std::chrono::seconds(1)}) {
    host_.put("/f.bin", body_);
  }
  // The "sub" folder is not made by the fixture, so a download without a partial file also shows
  // that the manager creates the parent folder.
  std::filesystem::path dest() const { return dir_.path() / "sub" / "f.bin"; }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  ModelHost host_;
  std::string body_ = payload(100000);
  DownloadManager manager_;
  // A tiny stall limit, only for the stalled transfer: a loaded machine
  // must not stall the others.
  DownloadManager stall_manager_;
};

TEST_F(DownloadManagerTest, EachFaultGivesItsErrorAndLeavesTheFileAsItShould) {
  // Kept asks only that the file exists, whatever its length; Complete compares every byte.
  enum class Disk { Absent, Kept, Complete };
  struct Case {
    const char* name;
    ModelHost::Fault fault;
    std::optional<std::string> partial;  // left before the download
    std::uint32_t attempts;
    std::optional<std::uint64_t> size;
    std::optional<std::string> digest;
    bool cancel_first;
    std::string error;  // empty: success
    Disk disk;
  };
  const std::string half = body_.substr(0, 40000);
  // A refused range deletes the partial file and uses up an attempt: with 2 attempts the second
  // starts afresh and succeeds, with 1 the 416 is the result. The size check allows 5%: for 104000
  // the lower bound is 98800, which 100000 bytes pass, while for 200000 it is 190000, which they
  // miss. A cancellation before the start removes the partial file.
  const Case cases[] = {
      {"NotFound", ModelHost::Fault::NotFound, {}, 3, {}, {}, false, "HTTP error: 404 Not Found", Disk::Absent},
      {"RangeRefusedThenFresh", ModelHost::Fault::RangeNotSatisfiable, body_, 2, {}, {}, false, "", Disk::Complete},
      {"RangeRefusedOnce", ModelHost::Fault::RangeNotSatisfiable, body_, 1, {}, {}, false,
       "HTTP error: 416 Range Not Satisfiable. (partial file deleted, will retry from start)", Disk::Absent},
      {"WholeFileToARange", ModelHost::Fault::IgnoreRange, half, 1, {}, {}, false, "", Disk::Complete},
      {"Stall", ModelHost::Fault::Stall, {}, 1, {}, {}, false, "Connection stalled: no data received for 1s", Disk::Kept},
      {"DigestMismatch", ModelHost::Fault::None, {}, 1, {}, std::string(64, 'a'), false, "Checksum verification failed",
       Disk::Absent},
      {"DigestMatchUpperCase", ModelHost::Fault::None, {}, 1, {}, core::to_ascii_upper(core::sha256_hex(payload(100000))),
       false, "", Disk::Complete},
      {"SizeMismatch", ModelHost::Fault::None, {}, 1, 200000, {}, false,
       "Downloaded file size outside acceptable range (±5% of expected)", Disk::Absent},
      {"SizeWithinTolerance", ModelHost::Fault::None, {}, 1, 104000, {}, false, "", Disk::Complete},
      {"CancelledBefore", ModelHost::Fault::None, half, 3, {}, {}, true, "Download cancelled by user", Disk::Absent},
      {"NoAttempts", ModelHost::Fault::None, {}, 0, {}, {}, false, "Download failed after all retries", Disk::Absent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file of the previous case, which would otherwise be taken for a partial one.
    std::filesystem::remove_all(dir_.path() / "sub");
    if (c.partial) {
      std::filesystem::create_directories(dest().parent_path());
      write_file(dest(), *c.partial);
    }
    host_.set_fault(c.fault);
    const std::size_t before = host_.server().request_count();
    DownloadRequest req = DownloadRequest::make(host_.url("/f.bin"), dest());
    req.max_attempts = c.attempts;
    req.expected_size = c.size;
    req.expected_sha256 = c.digest;
    core::CancellationToken cancel;
    if (c.cancel_first) cancel.cancel();
    // Only the stall case uses the manager with the one-second limit, which is also the "1s" in
    // its expected message.
    auto r = run(c.fault == ModelHost::Fault::Stall ? stall_manager_ : manager_, clock_, req, cancel);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().full_message();
      EXPECT_EQ(r->bytes_downloaded, body_.size());
      EXPECT_EQ(r->checksum_verified, c.digest.has_value());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
    std::error_code ec;
    switch (c.disk) {
      case Disk::Absent: EXPECT_FALSE(std::filesystem::exists(dest(), ec)); break;
      case Disk::Kept: EXPECT_TRUE(std::filesystem::exists(dest(), ec)); break;
      // Compared inside EXPECT_TRUE so that a mismatch prints the size and not 100000 characters.
      case Disk::Complete: EXPECT_TRUE(testing::read_text_file(dest()) == body_) << testing::read_text_file(dest()).size(); break;
    }
    // With no attempts or an early cancellation the server must not be contacted at all.
    if (c.attempts == 0 || c.cancel_first) EXPECT_EQ(host_.server().request_count(), before);
  }
}

TEST_F(DownloadManagerTest, APartialFileIsResumedWithARangeAndRetriesWaitOneThenTwoSeconds) {
  std::filesystem::create_directories(dest().parent_path());
  write_file(dest(), body_.substr(0, 30000));
  auto r = run(manager_, clock_, DownloadRequest::make(host_.url("/f.bin"), dest()));
  ASSERT_TRUE(r.ok()) << r.error().full_message();
  // The range starts at the partial file's length, the first byte still missing: bytes 0 to 29999
  // are on disk.
  EXPECT_EQ(host_.server().requests().back().header("Range"), "bytes=30000-");
  EXPECT_TRUE(testing::read_text_file(dest()) == body_) << testing::read_text_file(dest()).size() << " " << r->bytes_downloaded;

  // An empty partial file is appended to without a range.
  write_file(dest(), "");
  ASSERT_TRUE(run(manager_, clock_, DownloadRequest::make(host_.url("/f.bin"), dest())).ok());
  EXPECT_FALSE(host_.server().requests().back().header("Range"));
  // resume off truncates and never asks for a range.
  DownloadRequest fresh = DownloadRequest::make(host_.url("/f.bin"), dest());
  fresh.resume = false;
  ASSERT_TRUE(run(manager_, clock_, fresh).ok());
  EXPECT_FALSE(host_.server().requests().back().header("Range"));
  EXPECT_TRUE(testing::read_text_file(dest()) == body_);

  // Starts after the good downloads, so the counts below belong to the failing one alone.
  testing::LogCapture log;
  host_.set_fault(ModelHost::Fault::NotFound);
  const auto started = clock_.now();
  auto failed = run(manager_, clock_, DownloadRequest::make(host_.url("/f.bin"), dir_.path() / "other.bin"));
  ASSERT_FALSE(failed.ok());
  // 1000 ms after the first failure and 2000 ms after the second. The third is the last attempt
  // and adds no wait.
  EXPECT_EQ(clock_.now() - started, std::chrono::milliseconds(3000));
  EXPECT_EQ(log.count("Retry attempt 1 after 1000ms delay"), 1u);
  EXPECT_EQ(log.count("Retry attempt 2 after 2000ms delay"), 1u);
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(log.count("Download attempt " + std::to_string(i) + " failed: HTTP error: 404 Not Found"), 1u);
}

TEST_F(DownloadManagerTest, ProgressComesEveryTenMegabytesAndAtTheEnd) {
  host_.put("/big.bin", payload(25 * 1024 * 1024));
  std::vector<TransferProgress> reports;
  // Streamed without a length: the total is the expected size.
  DownloadRequest big = DownloadRequest::make(host_.url("/big.bin"), dest());
  big.expected_size = 25u * 1024 * 1024;
  auto r = run(manager_, clock_, big, core::CancellationToken::none(), &reports);
  ASSERT_TRUE(r.ok());
  // One report past each of the two full steps in 25 MB and one at the end.
  ASSERT_EQ(reports.size(), 3u);
  // A report comes once the step is reached, and the data that reaches it may go beyond it, so the
  // count is a minimum.
  EXPECT_GE(reports[0].bytes_downloaded, kProgressStep);
  EXPECT_EQ(reports.back().bytes_downloaded, 25u * 1024 * 1024);
  EXPECT_EQ(reports.back().total_bytes, 25u * 1024 * 1024);
  EXPECT_FLOAT_EQ(reports.back().percentage, 100.0f);

  reports.clear();
  ASSERT_TRUE(run(manager_, clock_, DownloadRequest::make(host_.url("/f.bin"), dir_.path() / "small.bin"),
                  core::CancellationToken::none(), &reports).ok());
  // The file is smaller than one step, so only the final report comes.
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(DownloadManagerTest, ACancelDuringTheTransferKeepsThePartialFileAndIsNotRetried) {
  host_.set_fault(ModelHost::Fault::Stall);
  core::CancellationToken cancel;
  DownloadRequest req = DownloadRequest::make(host_.url("/f.bin"), dest());
  // Uses the manager without the short stall limit, so that the cancellation and not the stall
  // ends the transfer. No retry is expected, so nothing has to move the clock.
  auto job = std::async(std::launch::async, [&] { return manager_.download(req, {}, cancel); });
  // Waits for bytes on disk. A cancellation that came before the transfer would remove the file,
  // as the CancelledBefore case shows, and test something else.
  while (!std::filesystem::exists(dest()) || std::filesystem::file_size(dest()) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  cancel.cancel();
  auto r = job.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Download cancelled by user");
  EXPECT_TRUE(std::filesystem::exists(dest()));
  // A single request proves that the cancellation was not followed by another attempt.
  EXPECT_EQ(host_.server().request_count(), 1u);
}

// Only a cancellation ends the retries early: a failure whose words happen
// to say "cancelled" (here the destination's name) is tried again.
TEST_F(DownloadManagerTest, AFailureThatSaysCancelledIsRetriedAsAnyOther) {
  const std::filesystem::path folder = dir_.path() / "cancelled";
  std::filesystem::create_directories(folder);
  // The destination is an existing folder, so opening it as a file fails, and its name puts the
  // word into the full message.
  DownloadRequest req = DownloadRequest::make(host_.url("/f.bin"), folder);
  req.resume = false;
  auto r = run(manager_, clock_, req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Failed to create download file");
  EXPECT_NE(r.error().full_message().find("cancelled"), std::string::npos);
  // All three attempts reach the server, as the request goes out before the destination is opened.
  EXPECT_EQ(host_.server().request_count(), 3u);
}

TEST(Checksum, ReadsTheFileAndTellsAMissingOne) {
  testing::TempDir dir;
  write_file(dir.path() / "x", "abc");
  auto d = calculate_sha256(dir.path() / "x");
  ASSERT_TRUE(d.ok());
  // The well-known SHA-256 test value for "abc", in lower case. The next check passes the same
  // digest in upper case, so the comparison must ignore case.
  EXPECT_EQ(*d, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(*DownloadManager::verify_checksum(dir.path() / "x", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
  // A file that cannot be read is an error and not a plain "does not match", so callers can tell
  // the two apart.
  auto missing = DownloadManager::verify_checksum(dir.path() / "nope", "00");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Failed to open file for checksum calculation");
}

}  // namespace
}  // namespace velmor::download_manager
