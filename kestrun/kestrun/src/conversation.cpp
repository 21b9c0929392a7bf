/*
 * Gathers an agent's settings, tools and middleware, assembles them into an engine with a
 * middleware chain, and turns each message sent to the agent into a run. Builder steps that fail
 * record the failure and let the call chain continue; build() then reports it. send() adds the
 * message to the stored conversation, compacts that history if it has grown too large, and returns
 * a stream that does nothing until the caller drives it.
 */
#include "kestrun/conversation.h"

#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>

namespace kestrun {

std::string PromptError::text() const { return "failed to read prompt file " + path + ": " + cause; }

std::string BuildError::text() const {
  switch (kind) {
    case Kind::ToolRegistration: return "tool registration failed: " + registry.text();
    case Kind::Prompt: return "prompt error: " + prompt.text();
    // Leaves the switch for the final return, which therefore also gives a result for a kind
    // outside the enum.
    case Kind::EmptyToolNames: break;
  }
  return "tools_with_prompt_file called with an empty tool-name list";
}

AgentBuilder::AgentBuilder(std::shared_ptr<Model> model)
    : model_(std::move(model)), clock_(&velmor::core::system_clock()) {}

AgentBuilder& AgentBuilder::retry_policy(RetryPolicy policy) {
  retry_ = policy;
  return *this;
}
AgentBuilder& AgentBuilder::clock(Clock& clock) {
  // Only the address is kept, so the clock must outlive the builder and the agents built from it.
  clock_ = &clock;
  return *this;
}
AgentBuilder& AgentBuilder::temperature(float value) {
  defaults_.temperature = value;
  return *this;
}
AgentBuilder& AgentBuilder::top_p(float value) {
  defaults_.top_p = value;
  return *this;
}
AgentBuilder& AgentBuilder::top_k(std::uint32_t value) {
  defaults_.top_k = value;
  return *this;
}
AgentBuilder& AgentBuilder::stop_sequences(std::vector<std::string> values) {
  defaults_.stop_sequences = std::move(values);
  return *this;
}
AgentBuilder& AgentBuilder::tool_choice(ToolChoice value) {
  defaults_.tool_choice = std::move(value);
  return *this;
}
AgentBuilder& AgentBuilder::parallel_tool_calls(bool value) {
  defaults_.parallel_tool_calls = value;
  return *this;
}
AgentBuilder& AgentBuilder::reasoning_effort(ReasoningEffort value) {
  defaults_.reasoning_effort = value;
  return *this;
}
AgentBuilder& AgentBuilder::max_tokens(std::uint32_t value) {
  defaults_.max_tokens = value;
  return *this;
}
AgentBuilder& AgentBuilder::extra_settings(nlohmann::json value) {
  defaults_.extra = std::move(value);
  return *this;
}
AgentBuilder& AgentBuilder::request_hook(std::function<void(ModelRequest&)> hook) {
  defaults_.request_hook = std::move(hook);
  return *this;
}
AgentBuilder& AgentBuilder::middleware(std::shared_ptr<Middleware> middleware) {
  middlewares_.push_back(std::move(middleware));
  return *this;
}
AgentBuilder& AgentBuilder::prompt_section(PromptSection section) {
  sections_.push_back(std::move(section));
  return *this;
}
AgentBuilder& AgentBuilder::prompt_section_for_tools(PromptSection section, std::vector<std::string> tool_names) {
  // The set drops duplicate names and gives the section middleware a direct lookup by tool name.
  tool_sections_.emplace_back(std::move(section), std::set<std::string>(tool_names.begin(), tool_names.end()));
  return *this;
}

AgentBuilder& AgentBuilder::tools_with_prompt_file(std::vector<std::string> tool_names,
                                                   const std::filesystem::path& file,
                                                   std::optional<std::string> heading) {
  if (tool_names.empty()) {
    failures_.push_back(BuildError{BuildError::Kind::EmptyToolNames, {}, {}});
    return *this;
  }
  std::string text;
  std::FILE* f = std::fopen(file.c_str(), "rb");
  // errno is saved at once, before another library call can change it.
  int err = f ? 0 : errno;
  if (f) {
    char buffer[8192];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    // A read error may leave errno at zero; EIO then keeps it from passing as success, and the
    // partly read text is discarded below.
    if (std::ferror(f)) err = errno ? errno : EIO;
    std::fclose(f);
  }
  if (err != 0) {
    failures_.push_back(BuildError{BuildError::Kind::Prompt, {}, PromptError{file.string(), std::strerror(err)}});
    return *this;
  }
  return prompt_section_for_tools(PromptSection{std::move(text), std::move(heading)}, std::move(tool_names));
}

AgentBuilder& AgentBuilder::tool(std::shared_ptr<Tool> tool) {
  ToolDef def = tool->definition();
  // The name is copied first because def is moved into the registry, while activation needs the
  // name afterwards.
  std::string name = def.name;
  auto registered = registry_.register_with_definition(std::move(tool), std::move(def));
  if (!registered) {
    failures_.push_back(BuildError{BuildError::Kind::ToolRegistration, std::move(registered).error(), {}});
    return *this;
  }
  active_.activate(std::move(name));
  return *this;
}
AgentBuilder& AgentBuilder::activation_tags(std::vector<ToolTag> tags) {
  activation_tags_ = std::move(tags);
  return *this;
}
AgentBuilder& AgentBuilder::start_tools(std::vector<std::string> names) {
  start_tools_ = std::move(names);
  return *this;
}
AgentBuilder& AgentBuilder::confirm_tools(ConfirmHandler handler, std::optional<std::vector<ToolTag>> tags) {
  confirmation_ = Confirmation{std::move(handler), std::move(tags)};
  return *this;
}
AgentBuilder& AgentBuilder::snapshot(ConversationSnapshot snapshot) {
  snapshot_ = std::move(snapshot);
  return *this;
}
AgentBuilder& AgentBuilder::compaction(CompactionSettings settings) {
  // Replaces all compaction settings at once, so call this before token_estimator, summarizer,
  // context_window or keep_recent; called later, it discards what they set.
  compaction_ = std::move(settings);
  return *this;
}
AgentBuilder& AgentBuilder::token_estimator(std::shared_ptr<TokenEstimator> estimator) {
  compaction_.estimator = std::move(estimator);
  return *this;
}
AgentBuilder& AgentBuilder::summarizer(std::shared_ptr<Summarizer> strategy) {
  compaction_.strategy = std::move(strategy);
  return *this;
}
AgentBuilder& AgentBuilder::context_window(std::size_t tokens) {
  compaction_.context_window = tokens;
  return *this;
}
AgentBuilder& AgentBuilder::keep_recent(std::size_t messages) {
  compaction_.keep_recent = messages;
  return *this;
}

Expected<Agent, BuildError> AgentBuilder::build() const {
  // Later failures are not reported; the caller sees them one at a time, in the order they were
  // recorded.
  if (!failures_.empty()) return unexpected(failures_.front());

  // Activation: every tool is active from being added; tags, then start
  // names, narrow that down.
  ActivationSet active = active_;
  if (activation_tags_) {
    active.clear();
    for (auto& name : registry_.names_with_tags(*activation_tags_)) active.activate(std::move(name));
  }
  // Start names replace the tag selection instead of intersecting with it. With tools a, b and c,
  // tags that select a and b, and the start name c, only c ends up active. Names that are not
  // registered are skipped without an error.
  if (start_tools_) {
    active.clear();
    for (const auto& name : *start_tools_)
      if (registry_.contains(name)) active.activate(name);
  }

  MiddlewareChain chain;
  // The chain's order is defaults, prompt sections, the caller's middleware in the order added,
  // then confirmation.
  if (defaults_.any_set()) chain.push_back(std::make_shared<RequestDefaultsMiddleware>(defaults_));
  chain.push_back(std::make_shared<PromptSectionsMiddleware>(sections_, tool_sections_));
  chain.insert(chain.end(), middlewares_.begin(), middlewares_.end());
  if (confirmation_) {
    std::optional<std::set<std::string>> names;
    // Without tags, names stays unset and every tool needs confirmation. With tags, the names come
    // from the tools active at this point, so this has to follow the activation steps above.
    if (confirmation_->tags) {
      names.emplace();
      for (const auto& e : registry_.entries())
        if (active.is_active(e.name) && e.definition.has_any_tag(*confirmation_->tags)) names->insert(e.name);
    }
    chain.push_back(std::make_shared<ConfirmToolsMiddleware>(std::move(names), confirmation_->handler));
  }

  ConversationSnapshot conversation = snapshot_.value_or(ConversationSnapshot{});
  // The two lists run in parallel, one pinned entry per message. A mismatch is treated as a
  // programming error and ends the process; it is not returned as a BuildError.
  if (conversation.messages.size() != conversation.pinned.size()) {
    std::fputs("snapshot guarantees messages.len() == pinned.len()\n", stderr);
    std::abort();
  }

  // The engine gets its own copy of the registry, so tools added to the builder later do not reach
  // this agent. The model object itself is shared.
  Engine engine(model_, std::make_shared<const ToolRegistry>(registry_), std::move(active), retry_, *clock_);
  return Agent(std::move(engine), std::move(chain), std::move(conversation), compaction_);
}

Expected<RunStream, EngineError> Agent::send(AgentMessage message, SendOptions options) {
  // Added before the size check so that the new message counts toward the estimate.
  conversation_.push(std::move(message));
  const Uuid run_id = options.run_id ? *options.run_id : Uuid::new_v4();

  std::optional<chunk::HistoryCompacted> compacted;
  // Reaching the window is enough: with a window of 1000, an estimate of 1000 compacts and 999
  // does not.
  if (compaction_.estimator->estimate_messages(conversation_.messages) >= compaction_.context_window) {
    const std::size_t before = conversation_.messages.size();
    auto result = compaction_.strategy->compact(conversation_.messages, conversation_.pinned,
                                                compaction_.keep_recent,
                                                options.cancel.value_or(CancellationToken::none()));
    if (!result) return unexpected(EngineError(std::move(result).error()));
    // Messages and pinned entries are replaced together, and only after success, because each list
    // is meaningful only alongside the other.
    conversation_.messages = std::move(result->messages);
    conversation_.pinned = std::move(result->pinned);
    compacted = chunk::HistoryCompacted{run_id, before, conversation_.messages.size(), compaction_.strategy->name()};
  }

  RunOptions run_options;
  run_options.middlewares = chain_;
  // The same id goes into the compaction notice above, so a listener can match the notice to its
  // run.
  run_options.run_id = run_id;
  run_options.time_limit = options.time_limit;
  run_options.cancel = options.cancel;
  // A limit the caller left unset keeps the default that RunOptions brings along.
  if (options.max_iterations) run_options.max_iterations = *options.max_iterations;
  if (options.max_tokens) run_options.max_tokens = *options.max_tokens;

  // The run works on a copy of the messages, so driving the stream does not alter conversation_
  // through this argument.
  RunStream stream = engine_.run(conversation_.messages, std::move(run_options));
  stream.prelude_ = std::move(compacted);
  return stream;
}

}  // namespace kestrun
