/*
 * Shortens a history by splitting it at a boundary: everything from the boundary on is copied
 * unchanged, and older messages survive only when pinned. Both strategies get the split from
 * compaction_boundary and build the result in the same order: old pinned messages, then a summary
 * if there is one, then the tail. The model strategy first flattens the old unpinned messages to
 * text and collects the model's streamed answer. Messages and flags are appended in step because
 * they are matched by index. The input is only read, so a failed compaction leaves the caller's
 * history intact.
 */
#include "kestrun/compaction.h"

#include <cassert>

namespace kestrun {

bool is_genuine_user_turn(const AgentMessage& message) {
  const auto* u = std::get_if<UserMessage>(&message);
  if (!u) return false;
  for (const auto& block : u->blocks)
    if (std::holds_alternative<user::ToolResult>(block)) return false;
  return true;
}

Expected<std::size_t, HistoryError> compaction_boundary(const std::vector<AgentMessage>& history,
                                                        std::size_t keep_recent) {
  const std::size_t n = history.size();
  // This check also keeps the subtraction below from wrapping around. A keep_recent of at least 1
  // is needed for b to start on a valid index.
  if (n <= keep_recent) return unexpected(HistoryError::not_enough_history());
  // With 10 messages and keep_recent 4, b starts at 6. If 6 holds tool results, 5 the assistant's
  // calls and 4 the user's question, b stops at 4 and six messages are kept.
  std::size_t b = n - keep_recent;
  while (b > 0 && !is_genuine_user_turn(history[b])) --b;
  // A result of 0 is a success: the whole history is then the tail and nothing is dropped or
  // summarized.
  return b;
}

namespace {

// Carries the flags over too, so a pinned recent message is still protected when a later
// compaction finds it before the boundary.
void append_tail(CompactedHistory& out, const std::vector<AgentMessage>& history, const std::vector<bool>& pinned,
                 std::size_t from) {
  for (std::size_t i = from; i < history.size(); ++i) {
    out.messages.push_back(history[i]);
    out.pinned.push_back(pinned[i]);
  }
}

void append_pinned_old(CompactedHistory& out, const std::vector<AgentMessage>& history,
                       const std::vector<bool>& pinned, std::size_t boundary) {
  for (std::size_t i = 0; i < boundary; ++i) {
    if (!pinned[i]) continue;
    out.messages.push_back(history[i]);
    out.pinned.push_back(true);
  }
}

}  // namespace

Expected<CompactedHistory, HistoryError> TruncateSummarizer::compact(const std::vector<AgentMessage>& history,
                                                                     const std::vector<bool>& pinned,
                                                                     std::size_t keep_recent,
                                                                     const CancellationToken&) {
  // The flags are indexed by message position below, so callers must pass equal lengths; builds
  // with NDEBUG do not check this.
  assert(history.size() == pinned.size());
  auto boundary = compaction_boundary(history, keep_recent);
  if (!boundary) return unexpected(std::move(boundary).error());
  CompactedHistory out;
  append_pinned_old(out, history, pinned, *boundary);
  append_tail(out, history, pinned, *boundary);
  return out;
}

// Turns each block into one text block, so calls and results become plain text. A call and its
// result can then be separated, for instance when one of them is pinned and left out, without
// leaving a dangling tool block in the request.
AgentMessage render_for_summary(const AgentMessage& message) {
  if (const auto* u = std::get_if<UserMessage>(&message)) {
    UserMessage out;
    for (const auto& block : u->blocks) {
      std::string text;
      if (const auto* t = std::get_if<user::Text>(&block)) {
        text = t->text;
      } else if (const auto* r = std::get_if<user::ToolResult>(&block)) {
        std::string body = join_text_parts(r->content, " ");
        if (r->is_error) body = "[error] " + body;
        // A failed result reads like "[tool_result:t1] [error] no such file"; the id matches the
        // one in the "[tool_call:t1 ...]" text.
        text = "[tool_result:" + r->tool_use_id + "] " + body;
      } else if (std::holds_alternative<user::Image>(block)) {
        text = "[image]";
      } else {
        text = "[document]";
      }
      out.blocks.push_back(user::Text{std::move(text)});
    }
    return out;
  }
  AssistantMessage out;
  for (const auto& block : std::get<AssistantMessage>(message).blocks) {
    std::string text;
    if (const auto* t = std::get_if<assistant::Text>(&block)) {
      text = t->text;
    } else if (const auto* use = std::get_if<assistant::ToolUse>(&block)) {
      text = "[tool_call:" + use->id + " " + use->name + "] " + compact_json(use->input);
    } else if (const auto* r = std::get_if<assistant::Reasoning>(&block)) {
      text = r->text;
    } else {
      text = "[redacted reasoning]";
    }
    out.blocks.push_back(assistant::Text{std::move(text)});
  }
  return out;
}

Expected<std::string, HistoryError> ModelSummarizer::summarize(std::vector<AgentMessage> rendered,
                                                               const CancellationToken& cancel) {
  ModelRequest request(std::move(rendered), max_tokens_);
  request.system = SystemValue(system_prompt_);
  auto stream = model_->stream(request, cancel);
  if (!stream) return unexpected(HistoryError::summarization_failed(stream.error().text()));
  std::string summary;
  // An error item abandons the text gathered so far, so a partial summary is never used. Chunks
  // other than text deltas are ignored.
  while (auto item = (*stream)->next(cancel)) {
    if (!item->ok()) return unexpected(HistoryError::summarization_failed(std::move(*item).error().source));
    if (const auto* delta = std::get_if<chunk::TextDelta>(&item->value())) summary += delta->text;
  }
  // Without this, the old messages would be replaced by a bare heading.
  if (summary.empty()) return unexpected(HistoryError::summarization_failed("summarizer model returned no text"));
  return summary;
}

Expected<CompactedHistory, HistoryError> ModelSummarizer::compact(const std::vector<AgentMessage>& history,
                                                                  const std::vector<bool>& pinned,
                                                                  std::size_t keep_recent,
                                                                  const CancellationToken& cancel) {
  assert(history.size() == pinned.size());
  auto boundary = compaction_boundary(history, keep_recent);
  if (!boundary) return unexpected(std::move(boundary).error());

  std::vector<AgentMessage> rendered;
  for (std::size_t i = 0; i < *boundary; ++i)
    if (!pinned[i]) rendered.push_back(render_for_summary(history[i]));

  CompactedHistory out;
  append_pinned_old(out, history, pinned, *boundary);
  // Skips the model call when the boundary is 0 or every older message is pinned.
  if (!rendered.empty()) {
    auto summary = summarize(std::move(rendered), cancel);
    if (!summary) return unexpected(std::move(summary).error());
    out.messages.push_back(user_text_message("[Summary of prior conversation]\n" + *summary));
    // Left unpinned so that a later compaction can fold this summary into the next one.
    out.pinned.push_back(false);
  }
  append_tail(out, history, pinned, *boundary);
  return out;
}

}  // namespace kestrun
