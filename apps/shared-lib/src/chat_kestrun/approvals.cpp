/*
 * Holds tool calls until the user decides on them. The waiting side files an entry under a fresh
 * id, asks the window through the turn's stream and sleeps on a state shared with that entry's
 * reply. The answering side takes the entry out by id and sends the decision through the reply.
 * Taking the entry out is what settles a race: whichever side removes it first decides whether an
 * answer still counts.
 */
#include "chat_kestrun/approvals.h"

#include "core/uuid.h"
#include "kestrun/message.h"
#include "logger/logger.h"

#include <fmt/format.h>

namespace velmor::chat_kestrun {

bool TurnAllowList::contains(const std::string& tool) const {
  std::lock_guard g(mu_);
  return tools_.count(tool) > 0;
}

void TurnAllowList::insert(std::string tool) {
  std::lock_guard g(mu_);
  tools_.insert(std::move(tool));
}

// A moved-from reply has a null state, so only the last holder closes it. Once a value was sent
// the state stays answered and the closing is skipped.
ApprovalReply::~ApprovalReply() {
  if (!state_) return;
  {
    std::lock_guard g(state_->mu);
    if (!state_->value) state_->closed = true;
  }
  state_->cond.notify_all();
}

void ApprovalReply::send(bool allowed) {
  if (!state_) return;
  {
    std::lock_guard g(state_->mu);
    // The first outcome stands: a second send, or one after closing, changes nothing.
    if (!state_->value && !state_->closed) state_->value = allowed;
  }
  state_->cond.notify_all();
}

core::Result<ApprovalDecision> parse_approval_decision(std::string_view text) {
  if (text == "reject") return ApprovalDecision::Reject;
  if (text == "allow_once") return ApprovalDecision::AllowOnce;
  if (text == "allow_turn") return ApprovalDecision::AllowTurn;
  return core::Error(fmt::format("Invalid decision value: {}", text), core::ErrorKind::InvalidInput);
}

void ApprovalRegistry::insert(std::string approval_id, PendingApproval pending) {
  std::lock_guard g(mu_);
  pending_.insert_or_assign(std::move(approval_id), std::move(pending));
}

std::optional<PendingApproval> ApprovalRegistry::remove(const std::string& approval_id) {
  std::lock_guard g(mu_);
  auto it = pending_.find(approval_id);
  if (it == pending_.end()) return std::nullopt;
  // The entry is moved out before the erase, so destroying the emptied map node closes no reply;
  // the caller now owns it.
  PendingApproval out = std::move(it->second);
  pending_.erase(it);
  return out;
}

std::size_t ApprovalRegistry::size() const {
  std::lock_guard g(mu_);
  return pending_.size();
}

std::vector<std::string> ApprovalRegistry::ids() const {
  // A snapshot in id order; entries may come and go once the lock is released.
  std::lock_guard g(mu_);
  std::vector<std::string> out;
  for (const auto& [id, _] : pending_) out.push_back(id);
  return out;
}

bool ApprovalRegistry::respond(const std::string& approval_id, ApprovalDecision decision,
                               std::string_view decision_text) {
  // Removed under the registry lock alone; the allow list is locked after.
  auto pending = remove(approval_id);
  if (!pending) {
    logger::warn("chat", fmt::format("respond_to_tool_approval: unknown approval_id={} (decision={})", approval_id,
                                     decision_text));
    return false;
  }
  // The tool joins the allow list before the reply wakes the waiting call, so the turn's next call
  // of the same tool already finds it. "allow_turn" also sends true for the current call.
  if (decision == ApprovalDecision::AllowTurn && pending->allow_list) pending->allow_list->insert(pending->tool_name);
  pending->reply.send(decision != ApprovalDecision::Reject);
  return true;
}

ApprovalOutcome request_tool_approval(const ApprovalContext& context, const std::string& tool_name,
                                      const nlohmann::json& arguments, std::uint64_t iteration,
                                      const core::CancellationToken& cancel) {
  if (context.allow_list && context.allow_list->contains(tool_name)) return {true, {}};
  if (!context.registry) return {false, std::string(kApprovalUnavailable)};

  const std::string id = core::uuid_v4();
  auto state = std::make_shared<detail::ReplyState>();
  // Filed before the request goes out, since an answer to an id not yet in the registry would be
  // dropped as unknown.
  context.registry->insert(id, PendingApproval{tool_name, context.allow_list, ApprovalReply(state)});

  stream::ApprovalRequest request{id, tool_name, kestrun::compact_json(arguments), iteration};
  if (!context.stream_tx.send(std::move(request))) {
    context.registry->remove(id);
    return {false, std::string(kApprovalChannelClosed)};
  }

  core::Clock& clock = *context.clock;
  const auto deadline = clock.deadline_after(kApprovalTimeout);
  std::unique_lock lock(state->mu);
  const core::WaitStatus status =
      clock.wait_until(state->cond, lock, deadline, cancel,
                       [&]() VELMOR_REQUIRES(state->mu) { return state->value.has_value() || state->closed; });
  if (status == core::WaitStatus::Ready) {
    // The wait ended with an outcome: true allows, false is the user's refusal, and no value means
    // the reply was dropped unsent.
    if (state->value) {
      if (*state->value) return {true, {}};
      return {false, std::string(kApprovalRejected)};
    }
    return {false, std::string(kApprovalClosed)};
  }
  lock.unlock();
  // Removing the entry drops its reply sender, which locks the state: not under our lock.
  if (!context.registry->remove(id)) {
    // The decision was taken out of the registry as the wait ended: it counts.
    // Its sender is about to send or close, so this wait is short.
    std::unique_lock g(state->mu);
    state->cond.wait(g, [&]() VELMOR_REQUIRES(state->mu) { return state->value.has_value() || state->closed; });
    // If the sender closed without a value, the reason falls through to the cancellation or
    // timeout below.
    if (state->value) return *state->value ? ApprovalOutcome{true, {}} : ApprovalOutcome{false, std::string(kApprovalRejected)};
  }
  if (status == core::WaitStatus::Cancelled) return {false, std::string(kApprovalCancelled)};
  return {false, std::string(kApprovalTimedOut)};
}

}  // namespace velmor::chat_kestrun
