/*
 * Runs one chat turn from the stored history to the finished response. The last message is sent to
 * the engine as the new user message, while the earlier ones feed the system prompt and the
 * conversation snapshot. Tools, gates and middlewares are gathered on a builder before the agent
 * is built and driven. While it runs, RunFollower forwards events to the window and collects the
 * turn's products; some middlewares fill shared stores that are read once the run is over. Errors
 * from starting or driving the run pass through turn_error.
 */
#include "chat_kestrun/app_middlewares.h"
#include "chat_kestrun/chat_engine.h"
#include "chat_kestrun/engine_parts.h"
#include "chat_kestrun/gates.h"
#include "chat_kestrun/llm_adapter.h"
#include "chat_kestrun/run_errors.h"
#include "chat_kestrun/search_skills.h"
#include "chat_kestrun/search_tools.h"
#include "chat_kestrun/system_prompt.h"
#include "chat_kestrun/tool_bridge.h"
#include "kestrun/anti_loop.h"
#include "kestrun/max_tool_calls.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <limits>
#include <map>

namespace velmor::chat_kestrun {

// Handed to the model summarizer in send_message.
const char* const kSummaryPrompt =
    "You are summarizing a prior conversation between a user and an assistant. Produce a concise, faithful summary "
    "that captures the user's goals, decisions made, and important state (file paths, identifiers, numeric results, "
    "error messages) the next turn may need. Do not invent details. Output only the summary text — no preamble.";

namespace {

// How many results a tool answered: its own "count", else the length of
// its "results" list or of the answer when that is a list.
std::optional<std::uint64_t> result_count_of(const nlohmann::json& answer) {
  // A JSON list counts its own elements. For an object, {"count": 7, "results": [..]} gives 7
  // whatever the list's length.
  if (answer.is_array()) return answer.size();
  if (!answer.is_object()) return std::nullopt;
  // A negative, fractional or textual "count" is passed over and the "results" list is tried
  // instead.
  if (auto it = answer.find("count"); it != answer.end() && it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (auto it = answer.find("results"); it != answer.end() && it->is_array()) return it->size();
  return std::nullopt;
}


constexpr std::string_view kSendMessageModule = "chat_kestrun";

// Follows the run's items: the window's events and what the response is built from.
class RunFollower {
 public:
  // Keeps references to the sender and the clock, so both must outlive the follower. The metadata
  // store is shared with the middleware that send_message registers.
  RunFollower(const ChatStreamSender& tx, kestrun::Clock& clock, std::shared_ptr<PipelineMetadataStore> metadata)
      : tx_(tx), clock_(clock), metadata_(std::move(metadata)) {
    // One segment exists from the start, so text arriving before the first step has a place to go
    // and back() is valid.
    products_.text_segments.emplace_back();
  }

  void on_item(kestrun::RunItem&& item) {
    // An error is kept rather than thrown; send_message looks at it after the run has been driven.
    // A later error would replace an earlier one.
    if (auto* error = std::get_if<kestrun::EngineError>(&item)) {
      error_ = std::move(*error);
      return;
    }
    // The overload is chosen by the chunk's type, and types without a handler of their own land in
    // the empty template.
    std::visit([this](auto& c) { on_chunk(c); }, std::get<kestrun::AgentChunk>(item));
  }

  const std::optional<kestrun::EngineError>& error() const { return error_; }
  TurnProducts& products() { return products_; }

 private:
  void on_chunk(kestrun::chunk::TextDelta& c) {
    // Text belongs to the newest segment. Empty deltas change nothing and send no event.
    products_.text_segments.back() += c.text;
    if (!c.text.empty()) tx_.send(stream::Text{c.text});
  }
  void on_chunk(kestrun::chunk::ReasoningDelta& c) {
    products_.reasoning += c.text;
    if (!c.text.empty()) tx_.send(stream::Reasoning{c.text});
  }
  void on_chunk(kestrun::chunk::StepStarted& c) {
    // Segments are indexed by iteration. If iteration 2 starts while there is one segment, two
    // more are added, so the text that follows lands in segment 2 and a skipped step leaves an
    // empty one.
    iteration_ = c.iteration;
    while (products_.text_segments.size() <= iteration_) products_.text_segments.emplace_back();
    tx_.send(stream::Step{iteration_});
  }
  void on_chunk(kestrun::chunk::ToolCallFinished& c) {
    // Remembers the call by id, because the result chunk is matched to its name, arguments and
    // start time through this map. The time is when the call was fully received, so the elapsed
    // time runs from there to the arrival of the result.
    calls_[c.id] = Call{c.name, c.input, clock_.now()};
    products_.tools_called.push_back(c.name);
    tx_.send(stream::ToolStart{c.id, c.name, kestrun::compact_json(c.input), std::nullopt, iteration_});
  }
  void on_chunk(kestrun::chunk::ToolResult& c) {
    // These defaults stand when a result carries an id that was not announced; the result is still
    // recorded and sent, without an elapsed time.
    std::string name = "unknown";
    nlohmann::json arguments = nullptr;
    std::optional<std::uint64_t> elapsed;
    if (auto it = calls_.find(c.call_id); it != calls_.end()) {
      name = it->second.name;
      arguments = it->second.arguments;
      elapsed = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - it->second.started).count());
    }
    const std::string text = kestrun::join_text_parts(c.content, "\n");
    // The history receives the full text, source lines included, for failed calls as well as
    // successful ones.
    products_.tool_history.push_back(ToolCallRecord{c.call_id, name, arguments, text});
    if (c.is_error) {
      tx_.send(stream::ToolError{name, text, elapsed, std::nullopt, iteration_});
      return;
    }
    stream::ToolComplete done;
    done.tool_name = name;
    done.elapsed_ms = elapsed;
    done.result_text = text;
    // The preview is the result itself, without the source lines put in front of it.
    nlohmann::json parsed = nlohmann::json::parse(split_source_preamble(text).second, nullptr, false);
    // Text that is not JSON becomes a JSON string, so the preview is set in either case; such a
    // string yields no result count.
    done.result_preview = parsed.is_discarded() ? nlohmann::json(text) : std::move(parsed);
    done.result_count = result_count_of(*done.result_preview);
    // Looked up by call id in the store shared with PipelineMetadataMiddleware.
    done.pipeline_metadata = metadata_->get(c.call_id);
    done.iteration = iteration_;
    tx_.send(std::move(done));
  }
  void on_chunk(kestrun::chunk::RunFinished& c) {
    // Until this chunk arrives the outcome stays unset, which is why send_message tests it before
    // use.
    products_.outcome = c.stop_reason;
    products_.usage = c.usage;
  }
  // Overload resolution prefers the exact handlers above, so a new chunk type is silently ignored
  // until it gets one.
  template <class Other>
  void on_chunk(Other&) {}

  struct Call {
    std::string name;
    nlohmann::json arguments;
    kestrun::Clock::time_point started;
  };

  const ChatStreamSender& tx_;
  kestrun::Clock& clock_;
  std::shared_ptr<PipelineMetadataStore> metadata_;
  TurnProducts products_;
  std::map<std::string, Call> calls_;
  std::uint64_t iteration_ = 0;
  std::optional<kestrun::EngineError> error_;
};

// The user's text of a failed run; a model failure keeps its client's kind
// and HTTP status under the new words, and the whole error as RunErrorWords.
core::Error turn_error(const kestrun::EngineError& error) {
  logger::error(std::string(kSendMessageModule), fmt::format("stream error: {}", error.text()));
  std::string text = run_error_user_message(error);
  const kestrun::ModelError* model = error.model();
  // The cause is copied twice: once to be reworded for the user, once unchanged as the payload, so
  // callers can still examine the original error.
  if (model && model->cause)
    return core::Error(*model->cause).reworded(std::move(text)).with_payload(RunErrorWords{*model->cause});
  return core::Error(std::move(text)).with_payload(RunErrorWords{});
}

}  // namespace

core::Result<ChatResponse> send_message(ChatConfig config, std::vector<HistoryMessage> history, std::string model_id,
                                        llm_client::LlmClientPtr client, std::shared_ptr<mcp::McpManager> tools) {
  // 1. Preconditions.
  logger::info(std::string(kSendMessageModule),
               fmt::format("send_message: model_id={}, history_len={}", model_id, history.size()));
  // This check comes first because the code below uses history.back() and end() - 1, which need at
  // least one message.
  if (history.empty()) return core::Error("empty message list", core::ErrorKind::InvalidInput);
  if (history.back().role != MessageRole::User)
    return core::Error(fmt::format("chat_kestrun expects the last message to be the current user turn, got {}",
                                   role_name(history.back().role)),
                       core::ErrorKind::InvalidInput);
  if (!config.stream_tx)
    return core::Error("ChatConfig.stream_tx is required for chat_kestrun", core::ErrorKind::InvalidInput);
  if (!client) return core::Error("LLM client not initialized", core::ErrorKind::InvalidInput);
  // An empty table stands in for missing tools, so the steps below need no null checks.
  if (!tools) tools = std::make_shared<mcp::ToolTable>();
  if (!config.clock) config.clock = &core::system_clock();
  const core::CancellationToken cancel = config.cancel_token.value_or(core::CancellationToken());
  // The token and clock are written back into the config, so the helpers that receive it work with
  // the same ones as this function.
  config.cancel_token = cancel;
  kestrun::Clock& clock = *config.clock;

  // 2. Instructions of the connected external servers.
  std::string instructions;
  for (const auto& server : tools->external_servers()) {
    // Servers that are disconnected or have nothing to say leave no heading in the prompt.
    if (!server.connected || !server.instructions || server.instructions->empty()) continue;
    if (!instructions.empty()) instructions += "\n\n";
    instructions += fmt::format("Instrucciones del servidor '{}':\n{}", server.name, *server.instructions);
  }

  // 3. The tool list: core tools active, the rest deferred behind search_tools.
  std::vector<std::shared_ptr<kestrun::Tool>> registered;
  std::vector<std::string> active;
  std::vector<DeferredEntry> catalog;
  for (const auto& info : tools->list_tools()) {
    const ToolClass kind = classify_tool(info.name);
    // A skipped tool is neither registered nor listed, so the model cannot find it through
    // search_tools either.
    if (kind == ToolClass::Skipped) continue;
    // Deferred tools are registered as well; what keeps them off at the start is their absence
    // from the active list.
    registered.push_back(wrap_bridge_tool(info, tools, config.tool_timeout_secs, clock));
    if (kind == ToolClass::Core)
      active.push_back(info.name);
    else
      catalog.push_back({info.name, info.description.value_or("")});
  }
  // The catalogue is copied here, not moved, because the system prompt below is built from the
  // same entries.
  registered.push_back(std::make_shared<SearchToolsTool>(catalog));
  registered.push_back(std::make_shared<SearchSkillsTool>());
  active.push_back("search_tools");
  active.push_back("search_skills");

  // 4. Engine set-up.
  auto model = std::make_shared<LlmAdapter>(client);
  detail::TurnAssembly turn;
  // The assembly holds a pointer to this function's own config, which must stay in place as long
  // as the assembly is used.
  turn.config = &config;
  turn.prompts_dir = prompts_dir_for(config);
  turn.model = model;
  turn.summarizer = std::make_shared<kestrun::ModelSummarizer>(kSummaryPrompt, model, 1024);
  turn.tools = tools;
  kestrun::AgentBuilder builder(model);
  detail::configure_engine(builder, turn);

  // 5. System prompt and tools.
  const std::vector<HistoryMessage> earlier(history.begin(), history.end() - 1);
  SystemPrompt prompt;
  // Receives the earlier messages without the current one, which is sent separately when the run
  // starts.
  build_system_prompt(prompt, config, earlier, catalog, instructions);
  register_tool_sections(prompt, turn.prompts_dir);
  prompt.apply(builder);

  // 6. Sources, approvals, sub-agents.
  turn.registry = config.source_registry ? config.source_registry : std::make_shared<SourceRegistry>();
  logger::debug(std::string(kSendMessageModule),
                fmt::format("SourceRegistry handed to middleware: {} pre-populated entries", turn.registry->size()));
  turn.allow_list = std::make_shared<TurnAllowList>();
  // Approvals share the turn's allow list. They are set before the gates and sub-agents below are
  // built from the same assembly.
  if (config.approvals)
    turn.approvals = ApprovalContext{*config.stream_tx, config.approvals, turn.allow_list, &clock};
  if (!config.sub_agents_enabled) {
    logger::info("sub_agent", "sub-agents disabled by user setting");
  } else {
    // Delegates are offered from the start: nothing else could switch them on.
    for (auto& delegate : detail::build_sub_agents(turn)) {
      // The name is read before the delegate is moved into the list; after the move the pointer is
      // empty.
      active.push_back(delegate->name());
      registered.push_back(std::move(delegate));
    }
  }
  for (auto& tool : registered) builder.tool(tool);
  // All tools are known to the builder by now, but the run starts with just the names in this
  // list.
  builder.start_tools(active);

  // 7. Trace; 8. sampling.
  auto tracer = detail::open_trace(config, std::nullopt);
  detail::configure_sampling(builder, config, true);

  // 9. Middlewares, in this order.
  auto metadata = std::make_shared<PipelineMetadataStore>();
  // The media and context-size stores are shared with their middlewares and read after the run, so
  // they are created here and not inside the middlewares.
  auto media = std::make_shared<GeneratedMediaStore>();
  auto context_size = std::make_shared<std::atomic<std::uint32_t>>(0);
  if (tracer) builder.middleware(tracer);
  builder.middleware(std::make_shared<SourceRegistryMiddleware>(turn.registry, config.source_resolver));
  if (!config.blocked_tools.empty()) builder.middleware(blocked_tools_gate(config.blocked_tools, turn.prompts_dir));
  // Starts from the paths read in the whole history, so files read in earlier turns are known to
  // the guard.
  builder.middleware(std::make_shared<ReadGuard>(read_paths_from_history(history)));
  if (!config.confirm_tools.empty()) {
    if (!config.approvals)
      logger::warn(std::string(kSendMessageModule),
                   "confirm_tools is non-empty but ChatConfig.approvals is None; tools that need confirmation will be "
                   "refused");
    // The gate is installed even without an approvals channel, so the listed tools do not run
    // unchecked.
    builder.middleware(detail::approval_gate(turn));
  }
  if (config.known_read_path) {
    // Gathers the attachments of all messages, including the current one, and hands them to the
    // gate together with the known-path check.
    std::set<std::string> attached;
    for (const auto& m : history) attached.insert(m.attachments.begin(), m.attachments.end());
    builder.middleware(std::make_shared<OutsideReadGate>(config.known_read_path, std::move(attached), turn.approvals));
  }
  // Both 0 and the largest value mean no limit; in either case the middleware is left out.
  if (config.max_tool_calls != 0 && config.max_tool_calls != std::numeric_limits<std::size_t>::max())
    builder.middleware(std::make_shared<kestrun::MaxToolCallsMiddleware>(config.max_tool_calls));
  auto anti_loop = std::make_shared<kestrun::AntiLoopMiddleware>();
  // Makes the loop guard compare calls by tool_call_identity, so calls that differ just in spacing
  // or member order count as repeats.
  anti_loop->set_identity(tool_call_identity);
  builder.middleware(anti_loop);
  builder.middleware(std::make_shared<PipelineMetadataMiddleware>(metadata));
  builder.middleware(std::make_shared<GeneratedMediaMiddleware>(media));
  builder.middleware(std::make_shared<ContextSizeMiddleware>(context_size));
  if (config.telemetry)
    builder.middleware(std::make_shared<TelemetryMiddleware>(model_id, config.telemetry, clock));

  // 10. History.
  kestrun::ConversationSnapshot snapshot;
  for (auto& m : history_to_agent_messages(earlier)) snapshot.push(std::move(m));
  builder.snapshot(std::move(snapshot));
  kestrun::UserMessage current = current_user_message(history.back());

  // 11. Build.
  auto agent = builder.build();
  // A failed build is reported as it is, without the rewording that run errors get.
  if (!agent.ok()) return core::Error(fmt::format("kestrun builder failed: {}", agent.error().text()));

  // 12. Run.
  kestrun::SendOptions options;
  options.cancel = cancel;
  auto run = agent->send(std::move(current), options);
  if (!run.ok()) return turn_error(run.error());
  RunFollower follower(*config.stream_tx, clock, metadata);
  // The follower must have seen all items before its error and products are read below.
  run->drive([&](kestrun::RunItem&& item) { follower.on_item(std::move(item)); });
  // An error takes precedence over cancellation: it returns here, before the outcome is looked at.
  if (follower.error()) return turn_error(*follower.error());

  TurnProducts& products = follower.products();
  if (cancel.is_cancelled()) {
    logger::warn(std::string(kSendMessageModule), "run cancelled by caller");
    // Replaces whatever outcome the run reported, so a cancelled turn is recorded as aborted even
    // if no finish chunk came.
    products.outcome = kestrun::StopReason::aborted("cancelled by caller");
  } else if (products.outcome && products.outcome->is_aborted()) {
    logger::warn(std::string(kSendMessageModule), fmt::format("run aborted: {}", products.outcome->detail));
  }
  // Of the ways to end a turn here, an aborted one is the case in which this function itself sends
  // Done.
  if (products.outcome && products.outcome->is_aborted()) config.stream_tx->send(stream::Done{});

  // 13. Result.
  products.generated_images = media->images();
  products.generated_videos = media->videos();
  products.context_size_tokens = context_size->load();
  return build_chat_response(std::move(products), *turn.registry);
}

}  // namespace velmor::chat_kestrun
