#pragma once
// Tool approvals: the application-wide registry of calls that wait for the
// user's decision, the per-turn set of tools allowed for the rest of the
// turn, and the wait itself.

#include "chat_kestrun/stream_events.h"
#include "core/cancellation.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "core/result.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace velmor::chat_kestrun {

inline constexpr std::string_view kApprovalRejected = "El usuario rechazó esta operación.";
inline constexpr std::string_view kApprovalClosed = "La confirmación se cerró sin respuesta.";
inline constexpr std::string_view kApprovalCancelled = "Operación cancelada por el usuario.";
inline constexpr std::string_view kApprovalTimedOut = "Tiempo de espera agotado para la confirmación del usuario.";
inline constexpr std::string_view kApprovalChannelClosed =
    "El canal de respuesta al frontend está cerrado; no se puede solicitar confirmación.";
// Refusal when a tool needs confirmation and the turn has no way to ask.
inline constexpr std::string_view kApprovalUnavailable =
    "Esta operación requiere la confirmación del usuario, pero en este turno no se puede solicitar; no se ejecutó.";

inline constexpr std::chrono::seconds kApprovalTimeout{300};

// The tools the user allowed for the rest of one turn.
class TurnAllowList {
 public:
  bool contains(const std::string& tool) const;
  void insert(std::string tool);

 private:
  mutable core::Mutex mu_;
  std::set<std::string> tools_ VELMOR_GUARDED_BY(mu_);
};

namespace detail {
struct ReplyState {
  core::Mutex mu;
  core::Condition cond;
  std::optional<bool> value VELMOR_GUARDED_BY(mu);
  bool closed VELMOR_GUARDED_BY(mu) = false;  // the sender went without a value
};
}  // namespace detail

// The sending half of a one-shot reply; dropping it unsent closes it.
class ApprovalReply {
 public:
  explicit ApprovalReply(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}
  ApprovalReply(ApprovalReply&&) = default;
  ApprovalReply& operator=(ApprovalReply&&) = default;
  ~ApprovalReply();

  void send(bool allowed);

 private:
  std::shared_ptr<detail::ReplyState> state_;
};

struct PendingApproval {
  std::string tool_name;
  std::shared_ptr<TurnAllowList> allow_list;
  ApprovalReply reply;
};

enum class ApprovalDecision { Reject, AllowOnce, AllowTurn };

// "reject", "allow_once", "allow_turn" (exact); any other text fails with
// "Invalid decision value: {}".
core::Result<ApprovalDecision> parse_approval_decision(std::string_view text);

// One per application: approval id -> the waiting call.
class ApprovalRegistry {
 public:
  void insert(std::string approval_id, PendingApproval pending);
  std::optional<PendingApproval> remove(const std::string& approval_id);
  std::size_t size() const;
  std::vector<std::string> ids() const;

  // Delivers the user's decision. An unknown id (answered, expired) is only
  // logged; answers whether the id was pending.
  bool respond(const std::string& approval_id, ApprovalDecision decision, std::string_view decision_text);

 private:
  mutable core::Mutex mu_;
  std::map<std::string, PendingApproval> pending_ VELMOR_GUARDED_BY(mu_);
};

// What a call's approval gate needs of its turn.
struct ApprovalContext {
  ChatStreamSender stream_tx;
  std::shared_ptr<ApprovalRegistry> registry;
  std::shared_ptr<TurnAllowList> allow_list;
  core::Clock* clock = &core::system_clock();
};

struct ApprovalOutcome {
  bool allowed = false;
  std::string reason;  // the refusal, when not allowed
};

// Asks the window about one call and waits for the first of: the decision,
// the reply closing, `cancel`, 300 seconds.
ApprovalOutcome request_tool_approval(const ApprovalContext& context, const std::string& tool_name,
                                      const nlohmann::json& arguments, std::uint64_t iteration,
                                      const core::CancellationToken& cancel);

}  // namespace velmor::chat_kestrun
