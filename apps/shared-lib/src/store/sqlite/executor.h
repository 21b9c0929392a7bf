#pragma once
// Executor: where statements run. The store (any pooled connection per
// statement), one held connection, and a transaction are executors; queries
// take one and do not care which.

#include "core/channel.h"
#include "core/result.h"
#include "store/sqlite/database.h"
#include "store/sqlite/decode.h"
#include "store/sqlite/row.h"
#include "store/sqlite/value.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmor::store {

class Connection;

// Rows of one statement, produced on the connection's worker thread while
// the consumer reads them. Dropping the stream stops the statement.
class RowStream {
 public:
  using Item = std::variant<Row, core::Error>;
  using Channel = core::Channel<Item>;

  RowStream(std::shared_ptr<Channel> rows, std::shared_ptr<void> keep_alive)
      : rows_(std::move(rows)), keep_alive_(std::move(keep_alive)) {}
  RowStream(RowStream&&) = default;
  // The stream it replaces is stopped first, while the connection it may
  // own is still held: its worker must not stay blocked on rows nobody reads.
  RowStream& operator=(RowStream&& other) noexcept;
  ~RowStream();

  // The next row; none when the statement is done; the statement's error ends
  // the stream.
  core::Result<std::optional<Row>> next();

 private:
  std::shared_ptr<Channel> rows_;
  std::shared_ptr<void> keep_alive_;  // the connection, when the stream owns it
  bool done_ = false;
};

// Records of type T decoded one at a time as they arrive; the first decode
// error ends the stream.
template <class T>
class Stream {
 public:
  explicit Stream(RowStream rows) : rows_(std::move(rows)) {}

  core::Result<std::optional<T>> next() {
    if (failed_) return core::Error("stream already ended with an error");
    auto row = rows_.next();
    if (!row.ok()) {
      failed_ = true;
      return std::move(row).error();
    }
    if (!row->has_value()) return std::optional<T>();
    auto value = decode_row<T>(**row);
    if (!value.ok()) {
      failed_ = true;
      return std::move(value).error();
    }
    return std::optional<T>(std::move(value).value());
  }

 private:
  RowStream rows_;
  bool failed_ = false;
};

core::Error no_rows_error();

class Executor {
 public:
  virtual ~Executor() = default;

  // Runs one statement; rows it yields are discarded.
  virtual core::Result<ExecResult> execute(std::string_view sql, const Params& params = {}) const = 0;

  // The result rows, at most `limit` of them (0: all).
  virtual core::Result<std::vector<Row>> fetch_rows(std::string_view sql, const Params& params,
                                                    std::size_t limit = 0) const = 0;

  // The result rows as a stream.
  virtual core::Result<RowStream> stream_rows(std::string_view sql, const Params& params) const = 0;

  // Every row decoded as T; one bad row fails the whole query.
  template <class T>
  core::Result<std::vector<T>> fetch_all(std::string_view sql, const Params& params = {}) const {
    VELMOR_ASSIGN_OR_RETURN(std::vector<Row> rows, fetch_rows(sql, params));
    std::vector<T> out;
    out.reserve(rows.size());
    for (const Row& row : rows) {
      VELMOR_ASSIGN_OR_RETURN(T value, decode_row<T>(row));
      out.push_back(std::move(value));
    }
    return out;
  }

  // The first row decoded as T, if there is one.
  template <class T>
  core::Result<std::optional<T>> fetch_optional(std::string_view sql, const Params& params = {}) const {
    VELMOR_ASSIGN_OR_RETURN(std::vector<Row> rows, fetch_rows(sql, params, 1));
    if (rows.empty()) return std::optional<T>();
    VELMOR_ASSIGN_OR_RETURN(T value, decode_row<T>(rows.front()));
    return std::optional<T>(std::move(value));
  }

  // The first row decoded as T; no row is an error (kind NotFound).
  template <class T>
  core::Result<T> fetch_one(std::string_view sql, const Params& params = {}) const {
    VELMOR_ASSIGN_OR_RETURN(std::optional<T> row, fetch_optional<T>(sql, params));
    if (!row) return no_rows_error();
    return std::move(*row);
  }

  // Column 0 of the first row, read as field kind T; no row is an error.
  template <FieldType T>
  core::Result<T> fetch_scalar(std::string_view sql, const Params& params = {}) const {
    return fetch_one<T>(sql, params);
  }

  // The rows decoded as T one at a time.
  template <class T>
  core::Result<Stream<T>> fetch_stream(std::string_view sql, const Params& params = {}) const {
    VELMOR_ASSIGN_OR_RETURN(RowStream rows, stream_rows(sql, params));
    return Stream<T>(std::move(rows));
  }
};

// Work handed to a connection's worker as one unit: every statement it runs
// through the executor it receives goes straight to the database, without a
// round trip between threads per statement. It must not keep the executor.
using Batch = std::function<core::Status(const Executor&)>;

// The executor a batch receives: one database, used on its own thread.
class DatabaseExecutor final : public Executor {
 public:
  explicit DatabaseExecutor(Database& db) : db_(db) {}
  core::Result<ExecResult> execute(std::string_view sql, const Params& params = {}) const override;
  core::Result<std::vector<Row>> fetch_rows(std::string_view sql, const Params& params,
                                            std::size_t limit = 0) const override;
  // Reads every row at once: the consumer runs on the same thread.
  core::Result<RowStream> stream_rows(std::string_view sql, const Params& params) const override;

 private:
  Database& db_;
};

namespace detail {
// The executor operations on one connection (used by the pooled connection
// and the transaction).
core::Result<ExecResult> execute_on(Connection& conn, std::string_view sql, const Params& params);
core::Result<std::vector<Row>> fetch_rows_on(Connection& conn, std::string_view sql, const Params& params,
                                             std::size_t limit);
// `keep_alive` travels with the stream (a pooled connection the stream owns).
RowStream stream_rows_on(Connection& conn, std::string_view sql, const Params& params,
                         std::shared_ptr<void> keep_alive);
// Runs `batch` on the connection's worker and waits for it.
core::Status batch_on(Connection& conn, const Batch& batch);
}  // namespace detail

}  // namespace velmor::store
