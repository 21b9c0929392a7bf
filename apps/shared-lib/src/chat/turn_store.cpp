/*
 * Builds the JSON metadata of chat messages and writes the user's and the assistant's rows. A turn
 * can be stored in steps: the user's message, then checkpoints that keep rewriting one assistant
 * row, then the final outcome, which replaces that row or deletes it when nothing is worth
 * keeping. The caller carries the row's id between these calls, since nothing is remembered here.
 * A finished turn can also be stored in one call, without checkpoints. Database failures are
 * logged here and returned with a context that says which piece was being stored.
 */
#include "chat/turn_store.h"
#include "chat/log_module.h"

#include "core/text.h"
#include "logger/logger.h"
#include "store/queries.h"

#include <fmt/format.h>

#include <array>
#include <chrono>

namespace velmor::chat {
namespace {

using nlohmann::json;

// The last component of the path, ignoring trailing separators and "." parts.
std::optional<std::string_view> file_name(std::string_view path) {
  // Each pass strips one ending, because removing one can expose another: "a/b/./" becomes
  // "a/b/.", then "a/b", whose name is "b".
  while (true) {
    if (path.ends_with('/')) path.remove_suffix(1);
    else if (path == "." ) path = {};
    else if (path.ends_with("/.")) path.remove_suffix(2);
    else break;
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A path such as "/" has been stripped to nothing by now, and ".." names no file.
  if (name.empty() || name == "..") return std::nullopt;
  return name;
}

// After the last dot of the name, unless the dot starts the name.
std::optional<std::string_view> extension(std::string_view name) {
  // "a.tar.gz" gives "gz" and ".profile" gives none; a name ending in a dot gives an empty
  // extension, which matches no image type.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_image_extension(std::string_view ext) {
  static constexpr std::array<std::string_view, 5> kImages = {"png", "jpg", "jpeg", "gif", "webp"};
  const std::string lower = core::to_ascii_lower(ext);
  for (std::string_view image : kImages)
    if (lower == image) return true;
  return false;
}

void copy_present(json& out, const json& from, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = from.find(key);
    if (it != from.end() && !it->is_null()) out[key] = *it;
  }
}

// A value that is not an object also yields null, since find returns end() for it.
json member_or_null(const json& from, const char* key) {
  auto it = from.find(key);
  return it == from.end() ? json() : *it;
}

core::Result<std::int64_t> insert(const store::Store& store, std::int64_t thread_id, std::string_view role,
                                  std::string_view content, std::int64_t created_at,
                                  const std::optional<json>& metadata, std::string_view what) {
  std::optional<std::string> text;
  // The replace handler turns invalid UTF-8 into replacement characters; the default handler would
  // throw and the message would not be stored.
  if (metadata) text = metadata->dump(-1, ' ', false, json::error_handler_t::replace);
  auto id = store::insert_chat_message(store, thread_id, role, content, created_at, text);
  if (!id.ok()) {
    core::Error error = std::move(id).error().context(fmt::format("Failed to store the {}", what));
    logger::error(kChatLogModule, error.full_message());
    return error;
  }
  return id;
}

}  // namespace

nlohmann::json attachment_entry(std::string_view path) {
  const std::optional<std::string_view> name = file_name(path);
  // A name that is not valid UTF-8 is shown as a fixed word, but its extension is still taken from
  // the raw bytes, so an image keeps its type.
  const bool named = name && core::is_valid_utf8(*name);
  const std::optional<std::string_view> ext = name ? extension(*name) : std::nullopt;
  return {{"name", named ? std::string(*name) : std::string("archivo")},
          {"type", ext && is_image_extension(*ext) ? "image" : "document"},
          {"path", core::utf8_lossy(path)}};
}

std::optional<nlohmann::json> user_message_metadata(const std::vector<std::string>& attached_files,
                                                    const std::optional<nlohmann::json>& context_items_meta) {
  json out = json::object();
  if (!attached_files.empty()) {
    json attachments = json::array();
    for (const std::string& path : attached_files) attachments.push_back(attachment_entry(path));
    out["attachments"] = std::move(attachments);
  }
  // Anything but a non-empty array is left out, and with no attachments either the message gets no
  // metadata at all rather than an empty object.
  if (context_items_meta && context_items_meta->is_array() && !context_items_meta->empty())
    out["context_items"] = *context_items_meta;
  if (out.empty()) return std::nullopt;
  return out;
}

nlohmann::json source_object(const nlohmann::json& citation) {
  // These seven keys are present in every source, null when the citation lacks them; the ones
  // copied below appear only when they hold a value.
  json out = {{"id", member_or_null(citation, "id")},
              {"ref_number", member_or_null(citation, "ref_number")},
              {"name", member_or_null(citation, "name")},
              {"path", member_or_null(citation, "path")},
              {"tool_name", member_or_null(citation, "tool_name")},
              {"citation_type", member_or_null(citation, "citation_type")},
              {"origin", member_or_null(citation, "origin")}};
  copy_present(out, citation,
               {"start_datetime", "end_datetime", "location", "excerpt", "section_title", "page_number"});
  return out;
}

// Pairs each recorded call with its completion by name and position among calls of that name,
// since the two lists may be ordered differently. With history search, read, search and
// completions search, search, read, the third record has rank 1 and takes the second search. A
// record without a match is still written, as "complete".
nlohmann::json answer_tool_calls(const nlohmann::json& tool_history, const nlohmann::json& completions) {
  json out = json::array();
  if (!tool_history.is_array()) return out;
  for (std::size_t i = 0; i < tool_history.size(); ++i) {
    const json& record = tool_history[i];
    const json name = member_or_null(record, "name");
    std::size_t rank = 0;
    for (std::size_t j = 0; j < i; ++j)
      if (member_or_null(tool_history[j], "name") == name) ++rank;
    const json* match = nullptr;
    if (completions.is_array()) {
      for (const json& completion : completions) {
        if (member_or_null(completion, "name") != name) continue;
        // Counts down the completions of this name still to skip. At zero the decrement wraps the
        // unsigned value, which is harmless because the loop ends before reading it again.
        if (rank-- == 0) {
          match = &completion;
          break;
        }
      }
    }
    json entry = {{"id", member_or_null(record, "id")},
                  {"name", name},
                  {"arguments", member_or_null(record, "arguments")},
                  {"result", member_or_null(record, "result")},
                  {"stage", "complete"}};
    if (match) {
      const json stage = member_or_null(*match, "stage");
      // A missing or non-string stage leaves the default "complete" in place.
      if (stage.is_string()) entry["stage"] = stage;
      copy_present(entry, *match, {"pipeline_metadata", "result_preview", "result_count", "iteration"});
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Lists the calls of an unfinished turn, starting from the calls that began. A completion must
// agree in both name and iteration and can be claimed once: with two starts of one tool in the
// same iteration and a single completion, the first start takes it and the second stays "running".
nlohmann::json partial_tool_calls(const nlohmann::json& starts, const nlohmann::json& completions) {
  json out = json::array();
  if (!starts.is_array()) return out;
  // Stays empty when the completions are not an array, so the matching loop below never indexes
  // them.
  std::vector<bool> claimed(completions.is_array() ? completions.size() : 0, false);
  for (const json& start : starts) {
    const json name = member_or_null(start, "name");
    const json iteration = member_or_null(start, "iteration");
    json entry = {{"id", member_or_null(start, "id")},
                  {"name", name},
                  {"iteration", iteration},
                  {"arguments", member_or_null(start, "arguments")},
                  {"stage", "running"}};
    for (std::size_t j = 0; j < claimed.size(); ++j) {
      const json& completion = completions[j];
      if (claimed[j] || member_or_null(completion, "name") != name ||
          member_or_null(completion, "iteration") != iteration)
        continue;
      claimed[j] = true;
      const json stage = member_or_null(completion, "stage");
      entry["stage"] = stage.is_null() ? json("complete") : stage;
      copy_present(entry, completion, {"pipeline_metadata", "result_preview", "result_count", "elapsed_ms"});
      break;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Optional parts are written only when they exist, so a reader must expect missing keys;
// "elapsed_ms" and "parts" are written every time.
nlohmann::json assistant_metadata(const AssistantAnswer& answer) {
  json out = json::object();
  if (answer.cancelled) out["status"] = "cancelled";
  if (!answer.tool_calls.empty()) out["tool_calls"] = answer.tool_calls;
  if (!answer.citations.empty()) {
    json sources = json::array();
    for (const json& citation : answer.citations) sources.push_back(source_object(citation));
    out["numbered_sources"] = std::move(sources);
  }
  if (answer.reasoning_content) out["reasoning_content"] = *answer.reasoning_content;
  out["elapsed_ms"] = answer.elapsed_ms;
  if (answer.token_usage) out["token_usage"] = *answer.token_usage;
  if (answer.context_size_tokens) out["context_size_tokens"] = *answer.context_size_tokens;
  out["parts"] = answer.parts;
  return out;
}

nlohmann::json partial_metadata(const PartialAnswer& partial) {
  // Checkpoints use this status too, so a row left behind by a turn that never ended already reads
  // as failed; storing a full answer replaces the whole metadata.
  json out = {{"status", "error"}};
  if (!partial.tool_calls.empty()) out["tool_calls"] = partial.tool_calls;
  if (!partial.reasoning.empty()) out["reasoning_content"] = partial.reasoning;
  out["parts"] = partial.parts;
  return out;
}

namespace {

std::int64_t now_seconds(const store::Store& store) {
  return std::chrono::duration_cast<std::chrono::seconds>(store.pool().options().clock->system_now().time_since_epoch())
      .count();
}

// Inserts the assistant's row, or replaces `row` when there is one.
core::Result<std::int64_t> put_assistant_row(const store::Store& store, std::int64_t thread_id,
                                             std::optional<std::int64_t> row, std::string_view content,
                                             const json& metadata, std::string_view what) {
  // Without a row this inserts and answers the new id; with one, content and metadata are both
  // overwritten and the same id comes back, so repeated checkpoints do not add rows.
  if (!row) return insert(store, thread_id, "assistant", content, now_seconds(store), metadata, what);
  const std::string text = metadata.dump(-1, ' ', false, json::error_handler_t::replace);
  if (auto updated = store::update_chat_message(store, *row, content, now_seconds(store), text); !updated.ok()) {
    core::Error error = std::move(updated).error().context(fmt::format("Failed to store the {}", what));
    logger::error(kChatLogModule, error.full_message());
    return error;
  }
  return *row;
}

}  // namespace

core::Result<std::int64_t> store_user_message(const store::Store& store, const UserTurn& user) {
  // The time comes from the turn and not from the clock, unlike the assistant's row.
  return insert(store, user.thread_id, "user", user.message, user.created_at,
                user_message_metadata(user.attached_files, user.context_items_meta), "user's message");
}

// Text of only whitespace does not count, but a single tool call or any reasoning is enough to
// keep the partial answer, even with no text.
bool worth_keeping(const PartialAnswer& partial) {
  return !core::trim(partial.text).empty() || !partial.tool_calls.empty() || !partial.reasoning.empty();
}

// `row` is both input and output: empty before the first checkpoint, then the id to overwrite. It
// is set only after a successful write, so after a failed insert the next checkpoint tries to
// insert again.
core::Status store_checkpoint(const store::Store& store, std::int64_t thread_id, std::optional<std::int64_t>& row,
                              const PartialAnswer& partial) {
  if (!worth_keeping(partial)) return core::ok();
  VELMOR_ASSIGN_OR_RETURN(std::int64_t id, put_assistant_row(store, thread_id, row, partial.text,
                                                             partial_metadata(partial), "partial answer"));
  row = id;
  return core::ok();
}

// Settles the assistant's row at the end of a turn and answers its id, or an empty value when no
// row remains. Pass the id the checkpoints left behind; without it, the final answer is inserted
// beside the partial one.
core::Result<std::optional<std::int64_t>> store_answer(const store::Store& store, std::int64_t thread_id,
                                                       std::optional<std::int64_t> checkpoint_row,
                                                       const std::variant<AssistantAnswer, PartialAnswer>& assistant) {
  std::optional<std::string> content;
  json metadata;
  std::string_view what;
  if (const auto* answer = std::get_if<AssistantAnswer>(&assistant)) {
    // A full answer is judged by its text alone: blank content is not stored even when it carries
    // tool calls, while a partial answer with tool calls is kept.
    if (!core::trim(answer->content).empty()) {
      content = answer->content;
      metadata = assistant_metadata(*answer);
      what = "assistant's answer";
    }
  } else if (const auto& partial = std::get<PartialAnswer>(assistant); worth_keeping(partial)) {
    content = partial.text;
    metadata = partial_metadata(partial);
    what = "partial answer";
  }
  // Nothing is worth keeping, so an earlier checkpoint must go too, or the thread would go on
  // showing it. Having no row is a success, not an error.
  if (!content) {
    if (checkpoint_row) {
      if (auto deleted = store.execute("DELETE FROM chat_messages WHERE id = ?", {*checkpoint_row}); !deleted.ok()) {
        core::Error error = std::move(deleted).error().context("Failed to remove the partial answer");
        logger::error(kChatLogModule, error.full_message());
        return error;
      }
    }
    return std::optional<std::int64_t>();
  }
  VELMOR_ASSIGN_OR_RETURN(std::int64_t id, put_assistant_row(store, thread_id, checkpoint_row, *content, metadata, what));
  return std::optional<std::int64_t>(id);
}

core::Result<StoredTurn> store_finished_turn(const store::Store& store, const FinishedTurn& turn) {
  StoredTurn stored;
  // The user's row goes in first: when both rows carry the same second, the thread's messages are
  // ordered by id. If this insert fails, the answer is not stored.
  VELMOR_ASSIGN_OR_RETURN(stored.user_message_id, store_user_message(store, turn.user));
  // No checkpoint row is passed, so an answer worth keeping is always a new row.
  VELMOR_ASSIGN_OR_RETURN(stored.assistant_message_id,
                          store_answer(store, turn.user.thread_id, std::nullopt, turn.assistant));
  return stored;
}

}  // namespace velmor::chat
