/*
 * Runs SQL statements in two ways: straight on a Database in the calling thread, or as work handed
 * to a Connection's worker thread. Streamed rows travel through a shared channel whose items are
 * rows or a closing error; the producer closes it when the statement ends, and the reader closes
 * it to stop the statement early. A batch joins both ways: it crosses to the worker once, and its
 * statements then run there directly through a DatabaseExecutor.
 */
#include "store/sqlite/executor.h"

#include "store/sqlite/connection.h"

#include <exception>
#include <string>

namespace velmor::store {
namespace {
// Rows in flight between the worker and the consumer of a stream.
constexpr std::size_t kStreamBuffer = 64;
}  // namespace

core::Error no_rows_error() {
  return core::Error("no rows returned by a query that expected to return at least one row",
                     core::ErrorKind::NotFound);
}

RowStream& RowStream::operator=(RowStream&& other) noexcept {
  if (this != &other) {
    if (rows_) rows_->close();
    rows_ = std::move(other.rows_);
    keep_alive_ = std::move(other.keep_alive_);
    done_ = other.done_;
  }
  return *this;
}

// The body runs before the members are destroyed, so the channel is closed before keep_alive_ lets
// go of a connection whose worker may be blocked on a full channel.
RowStream::~RowStream() {
  if (rows_) rows_->close();  // the worker stops at its next row
}

core::Result<std::optional<Row>> RowStream::next() {
  // A moved-from stream has a null rows_ and so reads as finished; done_ makes the end, or an
  // error, final for later calls.
  if (done_ || !rows_) return std::optional<Row>();
  auto item = rows_->recv();
  if (!item) {
    done_ = true;
    return std::optional<Row>();
  }
  // A failure arrives in the same queue as the rows, so the rows sent before it are delivered
  // first.
  if (auto* error = std::get_if<core::Error>(&*item)) {
    done_ = true;
    return std::move(*error);
  }
  return std::optional<Row>(std::get<Row>(std::move(*item)));
}

core::Result<ExecResult> DatabaseExecutor::execute(std::string_view sql, const Params& params) const {
  return db_.execute(sql, params);
}

core::Result<std::vector<Row>> DatabaseExecutor::fetch_rows(std::string_view sql, const Params& params,
                                                            std::size_t limit) const {
  std::vector<Row> rows;
  VELMOR_TRY(db_.query(sql, params, [&](Row&& row) {
    rows.push_back(std::move(row));
    // Returning false stops the query. With limit 1 the first row makes size() 1, and 1 < 1 ends
    // it; limit 0 keeps going.
    return limit == 0 || rows.size() < limit;
  }));
  return rows;
}

core::Result<RowStream> DatabaseExecutor::stream_rows(std::string_view sql, const Params& params) const {
  // Made without the kStreamBuffer bound: nothing reads until this function returns, so a full
  // channel would block the thread that has to drain it.
  auto channel = std::make_shared<RowStream::Channel>();
  core::Status s = db_.query(sql, params, [&](Row&& row) {
    return channel->send(RowStream::Item(std::move(row))) == core::ChannelStatus::Ok;
  });
  if (!s.ok()) channel->send(RowStream::Item(std::move(s).error()));
  channel->close();
  return RowStream(std::move(channel), nullptr);
}

namespace detail {

core::Result<ExecResult> execute_on(Connection& conn, std::string_view sql, const Params& params) {
  return conn.run([&](Database& db) { return db.execute(sql, params); });
}

core::Result<std::vector<Row>> fetch_rows_on(Connection& conn, std::string_view sql, const Params& params,
                                             std::size_t limit) {
  return conn.run([&](Database& db) -> core::Result<std::vector<Row>> {
    std::vector<Row> rows;
    VELMOR_TRY(db.query(sql, params, [&](Row&& row) {
      rows.push_back(std::move(row));
      return limit == 0 || rows.size() < limit;
    }));
    return rows;
  });
}

RowStream stream_rows_on(Connection& conn, std::string_view sql, const Params& params,
                         std::shared_ptr<void> keep_alive) {
  auto channel = std::make_shared<RowStream::Channel>(kStreamBuffer);
  // The work can run after the caller has returned, so it owns a copy of the SQL text and params
  // and shares the channel instead of referring to the caller's variables.
  conn.post_work([channel, sql = std::string(sql), params](Database& db) {
    core::Status s = db.query(sql, params, [&](Row&& row) {
      return channel->send(RowStream::Item(std::move(row))) == core::ChannelStatus::Ok;
    });
    if (!s.ok()) channel->send(RowStream::Item(std::move(s).error()));
    channel->close();
  });
  return RowStream(std::move(channel), std::move(keep_alive));
}

core::Status batch_on(Connection& conn, const Batch& batch) {
  return conn.run([&](Database& db) -> core::Status {
    // An exception must not end the worker thread.
    try {
      // Lives only for this call, which is why a batch must not keep the executor it is given.
      DatabaseExecutor direct(db);
      return batch(direct);
    } catch (const std::exception& e) {
      return core::Error(std::string("database batch failed: ") + e.what());
    } catch (...) {
      return core::Error("database batch failed");
    }
  });
}

}  // namespace detail
}  // namespace velmor::store
