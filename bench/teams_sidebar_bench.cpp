// Benchmark (not a test): teams_get_chats over 500 chats with 4 members and
// 20 messages each, the sidebar's 1 + 4N statements, beside one aggregate
// query that answers the same members, previews and counts, timed
// alternately in the same run.
//
//   teams_sidebar_bench [chats]

#include "logger/log_state.h"
#include "pipeline/embedding_columns.h"
#include "store/schema.h"
#include "store/sqlite/store.h"
#include "sync_v2/teams/teams_sidebar.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace velmor;
using Clock = std::chrono::steady_clock;
constexpr int kRounds = 30;

template <class F>
double time_ms(F&& f) {
  const auto start = Clock::now();
  if (!f()) std::abort();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::pair<double, double> figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
  const int chats = argc > 1 ? std::stoi(argv[1]) : 500;
  char tmpl[] = "/tmp/velmor-teams-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir = tmpl;
  setenv("HOME", tmpl, 1);
  setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
  logger::reset_for_tests();

  auto opened = store::Store::open(dir / "velmor.db");
  if (!opened.ok() || !store::create_schema(*opened).ok() || !pipeline::ensure_item_tables(*opened).ok()) {
    fmt::print(stderr, "database set-up failed\n");
    return 1;
  }
  store::Store db = std::move(opened).value();
  const auto fill = db.transaction([&](const store::Executor& tx) -> core::Status {
    for (int c = 0; c < chats; ++c) {
      const std::string id = fmt::format("chat-{}", c);
      VELMOR_TRY(tx.execute("INSERT INTO teams_chats (id, chat_type, topic, last_updated_date_time) VALUES (?, ?, ?, ?)",
                            {id, "group", fmt::format("Tema {}", c), fmt::format("2026-03-01T10:{:02}:00Z", c % 60)}));
      for (int m = 0; m < 4; ++m)
        VELMOR_TRY(tx.execute("INSERT INTO teams_chat_members (chat_id, user_id, display_name) VALUES (?, ?, ?)",
                              {id, fmt::format("u{}", m), fmt::format("Persona {}", m)}));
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

  const std::string aggregate = fmt::format(
      "SELECT c.id, c.chat_type, c.topic, c.web_url, COALESCE(c.include_in_rag, 0), "
      "(SELECT GROUP_CONCAT(display_name, char(31)) FROM teams_chat_members WHERE chat_id = c.id), "
      "(SELECT body_preview FROM teams_messages WHERE source_type = 'chat' AND source_id = c.id AND body_preview IS "
      "NOT NULL AND body_preview != '' ORDER BY created_date_time DESC LIMIT 1), "
      "(SELECT COUNT(*) FROM teams_messages m WHERE m.source_type = 'chat' AND m.source_id = c.id AND {}), "
      "(SELECT COUNT(*) FROM teams_messages m WHERE m.source_type = 'chat' AND m.source_id = c.id AND "
      "m.has_embeddings = 1) FROM teams_chats c ORDER BY c.last_updated_date_time DESC",
      sync_v2::teams::kCountable);

  // Both answer the same counts.
  auto listed = sync_v2::teams::sidebar_chats(db);
  auto folded = db.fetch_rows(aggregate, {});
  if (!listed.ok() || !folded.ok() || listed->size() != folded->size()) {
    fmt::print(stderr, "the two answers differ\n");
    return 1;
  }
  for (std::size_t i = 0; i < folded->size(); ++i) {
    if ((*listed)[i]["message_count"] != (*folded)[i].value(7).integer() ||
        (*listed)[i]["messages_with_embeddings"] != (*folded)[i].value(8).integer()) {
      fmt::print(stderr, "the counts of chat {} differ\n", i);
      return 1;
    }
  }

  std::vector<double> list_ms, fold_ms;
  for (int round = -2; round < kRounds; ++round) {
    const double l = time_ms([&] { return sync_v2::teams::sidebar_chats(db).ok(); });
    const double f = time_ms([&] { return db.fetch_rows(aggregate, {}).ok(); });
    if (round < 0) continue;
    list_ms.push_back(l);
    fold_ms.push_back(f);
  }
  const auto [l50, l95] = figures(list_ms);
  const auto [f50, f95] = figures(fold_ms);
  fmt::print("teams_get_chats over {} chats (4 members, 20 messages each), {} rounds\n", chats, kRounds);
  fmt::print("{:<40} {:>9} {:>9}\n", "", "p50 ms", "p95 ms");
  fmt::print("{:<40} {:>9.1f} {:>9.1f}\n", fmt::format("sidebar list ({} statements)", 1 + 4 * chats), l50, l95);
  fmt::print("{:<40} {:>9.1f} {:>9.1f}\n", "one aggregate query (same counts)", f50, f95);
  std::filesystem::remove_all(dir);
  return 0;
}
