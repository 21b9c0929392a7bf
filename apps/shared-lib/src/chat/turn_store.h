#pragma once
// Storing a chat turn: the user's message and the assistant's answer (or
// the part of it streamed before a failure) with their metadata. The user's
// message is stored when the turn starts and the answer at checkpoints while
// it streams, so a crash keeps the question and what had arrived; the end of
// the turn writes the final row over the checkpoint. An answer is never kept
// without its question; a failed store is an error, never skipped.

#include "core/result.h"
#include "store/sqlite/store.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmor::chat {

// The user's side of the turn.
struct UserTurn {
  std::int64_t thread_id = 0;
  std::string message;      // already trimmed
  std::int64_t created_at = 0;  // Unix seconds when the command started
  std::vector<std::string> attached_files;
  std::optional<nlohmann::json> context_items_meta;  // stored as given when a non-empty array
};

// The answer of a turn that finished (also a cancelled one).
struct AssistantAnswer {
  std::string content;  // the answer with its media tags
  bool cancelled = false;  // stored with the "status" "cancelled"
  nlohmann::json tool_calls = nlohmann::json::array();  // entries of answer_tool_calls
  nlohmann::json citations = nlohmann::json::array();   // the response's citation records
  std::optional<std::string> reasoning_content;
  std::uint64_t elapsed_ms = 0;
  std::optional<nlohmann::json> token_usage;  // the response's token usage record
  std::optional<std::uint64_t> context_size_tokens;
  nlohmann::json parts = nlohmann::json::array();
};

// What a failed turn had streamed before it failed.
struct PartialAnswer {
  std::string text;
  nlohmann::json tool_calls = nlohmann::json::array();  // entries of partial_tool_calls
  std::string reasoning;
  nlohmann::json parts = nlohmann::json::array();
};

struct FinishedTurn {
  UserTurn user;
  std::variant<AssistantAnswer, PartialAnswer> assistant;
};

struct StoredTurn {
  std::int64_t user_message_id = 0;
  std::optional<std::int64_t> assistant_message_id;  // none when there was nothing to keep
};

// Stores the turn's user message; answers its id.
core::Result<std::int64_t> store_user_message(const store::Store& store, const UserTurn& user);

// Whether a partial answer has text, tool calls or reasoning to keep.
bool worth_keeping(const PartialAnswer& partial);

// Saves the answer of a running turn in the form a failed turn stores, so a
// crash leaves what a failure at that point would have left: inserted the
// first time (`row` then holds its id), replaced after. Nothing is stored
// while there is nothing worth keeping. The time is now on the store's clock.
core::Status store_checkpoint(const store::Store& store, std::int64_t thread_id, std::optional<std::int64_t>& row,
                              const PartialAnswer& partial);

// Stores the assistant's final row over the checkpoint row when there is
// one, else as a new row; when nothing is kept (see store_finished_turn) the
// checkpoint row is deleted. Answers the kept row's id.
core::Result<std::optional<std::int64_t>> store_answer(const store::Store& store, std::int64_t thread_id,
                                                       std::optional<std::int64_t> checkpoint_row,
                                                       const std::variant<AssistantAnswer, PartialAnswer>& assistant);

// Stores the user's message, then the assistant's: an answer whose content
// is blank after trimming is not stored, nor a partial answer without text,
// tool calls or reasoning. The assistant's time is now on the store's clock.
// A failed store of the user's message stores nothing more.
core::Result<StoredTurn> store_finished_turn(const store::Store& store, const FinishedTurn& turn);

// {"attachments", "context_items"} as far as present; none when both are absent.
std::optional<nlohmann::json> user_message_metadata(const std::vector<std::string>& attached_files,
                                                    const std::optional<nlohmann::json>& context_items_meta);

// {"name", "type": "image" or "document", "path"} of one attached path.
nlohmann::json attachment_entry(std::string_view path);

// The stored form of one citation record: its identifying fields and the
// optional details it has (no relevance score).
nlohmann::json source_object(const nlohmann::json& citation);

// The tool calls of a finished turn: each record of the tool history
// ({"id", "name", "arguments", "result"}) joined with the completion record
// of the same name and the same rank among that name's calls.
nlohmann::json answer_tool_calls(const nlohmann::json& tool_history, const nlohmann::json& completions);

// The tool calls of a failed turn: each start record joined with the first
// unclaimed completion record of the same name and iteration; "running"
// when none has come.
nlohmann::json partial_tool_calls(const nlohmann::json& starts, const nlohmann::json& completions);

nlohmann::json assistant_metadata(const AssistantAnswer& answer);
nlohmann::json partial_metadata(const PartialAnswer& partial);

}  // namespace velmor::chat
