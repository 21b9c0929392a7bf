// Benchmark (not a test): teams_get_chats over 500 chats with 4 members and
// 20 messages each: its one aggregate statement beside the former 1 + 4N
// statements (kept here as the anchor), which must answer the same list,
// timed alternately in the same run.
//
//   teams_sidebar_bench [chats]

#include "logger/log_state.h"
#include "pipeline/embedding_columns.h"
#include "store/schema.h"
#include "store/sqlite/store.h"
#include "sync_v2/teams/teams_sidebar.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace velmor;
using nlohmann::ordered_json;
using store::int_at;
using store::text_at;
using Clock = std::chrono::steady_clock;
constexpr int kRounds = 30;

// Aborts when `f` reports failure, so a query that failed early can't enter the figures as a fast
// one.
template <class F>
double time_ms(F&& f) {
  const auto start = Clock::now();
  if (!f()) std::abort();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Answers the median and the 95th percentile by index into the sorted copy: with 30 samples those
// are v[15] and v[28], as 30 * 95 / 100 rounds down to 28. `v` must not be empty.
std::pair<double, double> figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)]};
}

// A missing value becomes JSON null, not an empty string, so that the two lists can be compared
// exactly.
ordered_json nullable(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// The former list: the chats, then four statements per chat.
core::Result<ordered_json> chats_statement_by_statement(const store::Store& db) {
  // Newest activity first: the date of the chat's latest message, or its own update date when it
  // has none. The order counts, as main compares the lists element by element.
  auto chats = db.fetch_rows(
      "SELECT id, chat_type, topic, web_url, COALESCE(include_in_rag, 0) FROM teams_chats c "
      "ORDER BY COALESCE((SELECT MAX(m.created_date_time) FROM teams_messages m "
      "WHERE m.source_type = 'chat' AND m.source_id = c.id), c.last_updated_date_time) DESC",
      {});
  if (!chats.ok()) return std::move(chats).error();
  const std::string count_sql =
      fmt::format("SELECT COUNT(*) FROM teams_messages m WHERE m.source_type = 'chat' AND m.source_id = ? AND {}",
                  sync_v2::teams::kCountable);
  // A failed count reads as 0 instead of ending the list.
  const auto scalar_or_zero = [&](const std::string& sql, const std::string& id) -> std::int64_t {
    auto n = db.fetch_scalar<std::int64_t>(sql, {id});
    return n.ok() ? *n : 0;
  };
  ordered_json out = ordered_json::array();
  for (const auto& c : *chats) {
    const std::string id = text_at(c.value(0)).value_or("");
    auto members = db.fetch_rows("SELECT display_name FROM teams_chat_members WHERE chat_id = ?", {id});
    if (!members.ok()) return std::move(members).error();
    // The newest message with a non-empty preview; a chat without one yields no row, which becomes
    // null below.
    auto last = db.fetch_rows(
        "SELECT body_preview FROM teams_messages WHERE source_type = 'chat' AND source_id = ? AND body_preview IS NOT "
        "NULL AND body_preview != '' ORDER BY created_date_time DESC LIMIT 1",
        {id}, 1);
    if (!last.ok()) return std::move(last).error();
    ordered_json names = ordered_json::array();
    for (const auto& m : *members) names.push_back(text_at(m.value(0)).value_or(""));
    // ordered_json keeps insertion order and compares by it, so these keys must be added in the
    // same order as sidebar_chats adds them.
    ordered_json chat;
    chat["id"] = id;
    chat["chat_type"] = text_at(c.value(1)).value_or("");
    chat["topic"] = nullable(text_at(c.value(2)));
    chat["members"] = std::move(names);
    chat["web_url"] = nullable(text_at(c.value(3)));
    chat["include_in_rag"] = int_at(c.value(4)) != 0;
    chat["last_message_preview"] = last->empty() ? ordered_json(nullptr) : nullable(text_at(last->front().value(0)));
    chat["message_count"] = scalar_or_zero(count_sql, id);
    chat["messages_with_embeddings"] = scalar_or_zero(
        "SELECT COUNT(*) FROM teams_messages WHERE source_type = 'chat' AND source_id = ? AND has_embeddings = 1", id);
    out.push_back(std::move(chat));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int chats = argc > 1 ? std::stoi(argv[1]) : 500;
  char tmpl[] = "/tmp/velmor-teams-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir = tmpl;
  // Both variables are set before the logger and the store are touched, so that anything looking
  // up these folders from here on lands in the scratch directory.
  setenv("HOME", tmpl, 1);
  setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
  logger::reset_for_tests();

  auto opened = store::Store::open(dir / "velmor.db");
  // The steps build on each other, and || stops at the first that fails, so no table is created on
  // a store that did not open.
  if (!opened.ok() || !store::create_schema(*opened).ok() || !pipeline::ensure_item_tables(*opened).ok()) {
    fmt::print(stderr, "database set-up failed\n");
    return 1;
  }
  store::Store db = std::move(opened).value();
  // One transaction holds every row, which spares a commit per insert; the first failing insert
  // leaves the lambda with its error. The default 500 chats make 500 + 2,000 + 10,000 = 12,500
  // rows.
  const auto fill = db.transaction([&](const store::Executor& tx) -> core::Status {
    for (int c = 0; c < chats; ++c) {
      const std::string id = fmt::format("chat-{}", c);
      // The remainder keeps the minutes valid: chat 75 gets 10:15.
      VELMOR_TRY(tx.execute("INSERT INTO teams_chats (id, chat_type, topic, last_updated_date_time) VALUES (?, ?, ?, ?)",
                            {id, "group", fmt::format("Tema {}", c), fmt::format("2026-03-01T10:{:02}:00Z", c % 60)}));
      for (int m = 0; m < 4; ++m)
        VELMOR_TRY(tx.execute("INSERT INTO teams_chat_members (chat_id, user_id, display_name) VALUES (?, ?, ?)",
                              {id, fmt::format("u{}", m), fmt::format("Persona {}", m)}));
      // Minutes 00 to 19 make message 19 the newest, so its text is the expected preview. m % 2
      // marks ten of the twenty as embedded, so that count differs from the total.
      for (int m = 0; m < 20; ++m)
        VELMOR_TRY(tx.execute(
            "INSERT INTO teams_messages (id, source_type, source_id, body_content, body_preview, created_date_time, "
            "has_embeddings) VALUES (?, 'chat', ?, ?, ?, ?, ?)",
            {fmt::format("{}-m{}", id, m), id, fmt::format("<p>Mensaje numero {} del chat</p>", m),
             fmt::format("Mensaje numero {}", m), fmt::format("2026-03-01T09:{:02}:00Z", m), m % 2}));
    }
    return core::ok();
  });
  if (!fill.ok()) {
    fmt::print(stderr, "filling failed: {}\n", fill.error().full_message());
    return 1;
  }

  // Both answer the same list.
  auto listed = sync_v2::teams::sidebar_chats(db);
  auto anchor = chats_statement_by_statement(db);
  // Checked before any timing, so no figures are printed for two queries that answer differently.
  // The ok() tests come first because the values are read only on success.
  if (!listed.ok() || !anchor.ok() || *listed != *anchor) {
    fmt::print(stderr, "the two answers differ\n");
    return 1;
  }

  std::vector<double> list_ms, anchor_ms;
  // Rounds -2 and -1 warm the caches and are thrown away, leaving kRounds samples per side.
  // Running both sides within each round spreads a change in machine load over both.
  for (int round = -2; round < kRounds; ++round) {
    const double a = time_ms([&] { return chats_statement_by_statement(db).ok(); });
    const double l = time_ms([&] { return sync_v2::teams::sidebar_chats(db).ok(); });
    if (round < 0) continue;
    anchor_ms.push_back(a);
    list_ms.push_back(l);
  }
  const auto [a50, a95] = figures(anchor_ms);
  const auto [l50, l95] = figures(list_ms);
  fmt::print("teams_get_chats over {} chats (4 members, 20 messages each), {} rounds\n", chats, kRounds);
  fmt::print("{:<40} {:>9} {:>9}\n", "", "p50 ms", "p95 ms");
  fmt::print("{:<40} {:>9.1f} {:>9.1f}\n", "teams_get_chats (one aggregate query)", l50, l95);
  // One statement for the chats and four per chat: 2,001 for 500 chats.
  fmt::print("{:<40} {:>9.1f} {:>9.1f}\n", fmt::format("former list ({} statements)", 1 + 4 * chats), a50, a95);
  std::filesystem::remove_all(dir);
  return 0;
}
