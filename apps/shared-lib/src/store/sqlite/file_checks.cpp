/*
 * Judges a database file and its write-ahead log from their first bytes and file types, without
 * opening them through SQLite. Each file is read once into a FileHead, and the checks then run
 * from the cheapest facts to the most specific: file type, size, header text, journal mode, and
 * last the log's own header and checksum. A file that cannot be opened passes, which leaves the
 * reporting to SQLite's own open. Rejections share one error form carrying a DatabaseDamaged
 * payload, so callers can recognise them without parsing the text.
 */
#include "store/sqlite/file_checks.h"

#include "store/sqlite/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::store {
// Named, not anonymous: the library builds as one unity source.
namespace file_checks_detail {

namespace fs = std::filesystem;

// The length is given explicitly because the closing NUL belongs to the header; built from the
// literal alone, the view would stop at 15 characters.
constexpr std::string_view kMagic{"SQLite format 3\0", 16};
constexpr std::size_t kDbHeaderBytes = 100;
constexpr std::size_t kWalHeaderBytes = 32;
constexpr std::uint32_t kWalMagicLittle = 0x377f0682;
constexpr std::uint32_t kWalMagicBig = 0x377f0683;
constexpr std::uint32_t kWalVersion = 3007000;

struct FileHead {
  bool regular = false;
  bool directory = false;
  off_t size = 0;
  std::string head;  // up to the bytes asked for
};

// Without following a FIFO's open or reading past what is asked.
std::optional<FileHead> read_head(const fs::path& path, std::size_t bytes) {
  // O_NONBLOCK lets the open of a FIFO with no writer return at once instead of hanging the start.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  FileHead out;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    out.regular = S_ISREG(st.st_mode);
    out.directory = S_ISDIR(st.st_mode);
    out.size = st.st_size;
  }
  if (out.regular && out.size > 0) {
    out.head.resize(bytes);
    const ssize_t got = ::pread(fd, out.head.data(), bytes, 0);
    // Trims the buffer to what was really read, so head.size() can be trusted by the length
    // checks; a failed read leaves it empty.
    out.head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  ::close(fd);
  return out;
}

bool present(const fs::path& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link whose target is gone still counts as present.
  return ::lstat(path.c_str(), &st) == 0;
}

fs::path beside(const fs::path& db, std::string_view suffix) {
  fs::path p = db;
  // Appends to the file name itself: "a.db" becomes "a.db-wal", where the / operator would name a
  // child of "a.db".
  p += std::string(suffix);
  return p;
}

std::uint32_t big_endian(std::string_view b, std::size_t at) {
  // Each byte goes through uint8_t first, since a signed char of 0x80 or more would spread its
  // sign into the higher bits. The caller must ensure at + 3 is inside b. Bytes 00 00 10 00 give
  // 4096.
  return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}

std::uint32_t little_endian(std::string_view b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at + 3])) << 24) | (std::uint32_t(std::uint8_t(b[at + 2])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 1])) << 8) | std::uint32_t(std::uint8_t(b[at]));
}

// The write-ahead log's header as SQLite checks it when it recovers the log:
// magic, format version, a page size it accepts and the checksum of the
// first 24 bytes, its words read in the order the magic names.
bool wal_header_holds(std::string_view h) {
  if (h.size() < kWalHeaderBytes) return false;
  const std::uint32_t magic = big_endian(h, 0);
  if (magic != kWalMagicLittle && magic != kWalMagicBig) return false;
  if (big_endian(h, 4) != kWalVersion) return false;
  const std::uint32_t page = big_endian(h, 8);
  // The mask test accepts powers of two only: 4096 & 4095 is 0, while 1536 & 1535 is 1024 and is
  // refused.
  if (page < 512 || page > 65536 || (page & (page - 1)) != 0) return false;
  const bool big = magic == kWalMagicBig;
  std::uint32_t s1 = 0, s2 = 0;
  // Three rounds of two words cover the 24 bytes. Each sum feeds the other, so the order of the
  // two lines matters, and unsigned wrap-around is part of the algorithm. Word pairs (1, 2) and
  // (1, 2) give s1 = 1, s2 = 3, then s1 = 5, s2 = 10.
  for (std::size_t at = 0; at < 24; at += 8) {
    const std::uint32_t x0 = big ? big_endian(h, at) : little_endian(h, at);
    const std::uint32_t x1 = big ? big_endian(h, at + 4) : little_endian(h, at + 4);
    s1 += x0 + s2;
    s2 += x1 + s1;
  }
  // The stored sums are big-endian whichever word order the magic selects for the summing.
  return s1 == big_endian(h, 24) && s2 == big_endian(h, 28);
}

// Bytes 18 and 19 of the header: 2 and 2 in write-ahead log mode.
bool wal_mode(std::string_view head) { return head.size() >= 20 && head[18] == 2 && head[19] == 2; }

core::Error not_a_database(std::string_view why) {
  return core::Error("file is not a database (" + std::string(why) + ")", core::ErrorKind::Parse)
      .with_payload(DatabaseDamaged{});
}

}  // namespace file_checks_detail

core::Status check_database_files(const std::filesystem::path& db_file, bool data_expected) {
  using namespace file_checks_detail;
  const auto db = read_head(db_file, kDbHeaderBytes);
  // Missing: a new database; unreadable: SQLite's own open tells why.
  if (!db) return core::ok();
  if (db->directory) return core::ok();
  // Tested before the size, because a FIFO or device can report size 0 and would otherwise be
  // taken for an empty database.
  if (!db->regular) return not_a_database("not a regular file");

  const fs::path wal = beside(db_file, "-wal");
  const fs::path shm = beside(db_file, "-shm");
  if (db->size == 0) {
    if (present(wal) || present(shm)) return not_a_database("empty, with the -wal or -shm of earlier data beside it");
    if (data_expected) return not_a_database("empty, though the program ran here before and kept its data in it");
    return core::ok();
  }
  // The length test also refuses files shorter than the 16-byte header text.
  if (db->head.size() < kMagic.size() || std::string_view(db->head).substr(0, kMagic.size()) != kMagic) {
    const bool zeros = db->head.find_first_not_of('\0') == std::string::npos;
    return not_a_database(zeros ? "its header is zeros" : "no SQLite header");
  }
  // The qualified name is needed: the new variable already hides the function of the same name
  // inside its own initializer.
  const bool wal_mode = file_checks_detail::wal_mode(db->head);
  if (!wal_mode) return core::ok();
  const auto log = read_head(wal, kWalHeaderBytes);
  // A missing or empty log holds no changes to lose.
  if (!log || log->size == 0) return core::ok();
  if (!log->regular) return not_a_database("its -wal is not a regular file");
  if (!wal_header_holds(log->head))
    return not_a_database("its -wal is not a write-ahead log SQLite can read, so its changes would be dropped");
  return core::ok();
}

bool database_in_wal_mode(const std::filesystem::path& db_file) {
  using namespace file_checks_detail;
  const auto db = read_head(db_file, kDbHeaderBytes);
  // An empty or short file yields a short head, which wal_mode turns down before it looks at bytes
  // 18 and 19.
  return db && db->regular && wal_mode(db->head);
}

}  // namespace velmor::store
