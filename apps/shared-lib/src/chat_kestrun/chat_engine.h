#pragma once
// One chat turn: the agent assembled around the model client and the tool
// router, run to its end with its stream forwarded to the turn's channel,
// and its answer checked against the turn's sources.

#include "chat_kestrun/chat_config.h"
#include "chat_kestrun/turn_result.h"
#include "core/result.h"
#include "kestrun/conversation.h"
#include "llm_client/llm_client.h"
#include "mcp/mcp_manager.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace velmor::chat_kestrun {

// The summary prompt of history compaction.
extern const char* const kSummaryPrompt;

// Runs the turn. `history` ends with the user's new message. A failure is
// the Spanish text for the user (or a broken precondition's text);
// cancellation is not a failure: the answer so far with finish reason
// "cancelled".
core::Result<ChatResponse> send_message(ChatConfig config, std::vector<HistoryMessage> history, std::string model_id,
                                        llm_client::LlmClientPtr client, std::shared_ptr<mcp::McpManager> tools);

// The paths earlier turns read (tool calls of assistant metadata).
std::set<std::string> read_paths_from_history(const std::vector<HistoryMessage>& history);

// The earlier messages as the engine's conversation. Every stored tool call
// gets a result, so a turn that failed mid-tool still reads back whole.
std::vector<kestrun::AgentMessage> history_to_agent_messages(const std::vector<HistoryMessage>& earlier);

// The user's current message with its images and the note on its documents.
kestrun::UserMessage current_user_message(const HistoryMessage& message);

// The reasoning effort of a text; none for an unknown word.
std::optional<kestrun::ReasoningEffort> parse_reasoning_effort(std::string_view text);

}  // namespace velmor::chat_kestrun
