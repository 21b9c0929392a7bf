/*
 * Creates the shared services of the application state, picks the graph base address and lets
 * threads wait for a model client to become ready. A waiter in wait_for_ready_client() looks at
 * the slot again on each wake, so whoever changes the slot must do so before calling
 * notify_ready().
 */
#include "state/app_state.h"

#include "auth/settings.h"

#include "chat/cancellation_map.h"
#include "chat_kestrun/approvals.h"
#include "mcp/mcp_manager.h"
#include "mcp_servers/catalog/catalog.h"
#include "python_runtime/slot.h"
#include "mcp_servers/internal/router.h"
#include "sync_v2/files/pending_queue.h"
#include "sync_v2/files/watchers.h"

namespace velmor::state {

std::shared_ptr<mcp::McpManager> make_tool_router() {
  return mcp_servers::build_internal_tool_catalog(mcp_servers::CatalogServices{}, mcp_servers::EnabledFeatures{});
}

// Each call makes a separate registry, so code that must see the same approvals has to share one
// pointer.
std::shared_ptr<chat_kestrun::ApprovalRegistry> make_approval_registry() {
  return std::make_shared<chat_kestrun::ApprovalRegistry>();
}

std::shared_ptr<python_runtime::PythonRuntimeSlot> make_python_slot() {
  return std::make_shared<python_runtime::PythonRuntimeSlot>();
}

std::shared_ptr<chat::ChatCancellationMap> make_chat_cancellation_map() {
  return std::make_shared<chat::ChatCancellationMap>();
}

std::shared_ptr<sync_v2::files::PendingQueue> make_pending_queue() {
  return std::make_shared<sync_v2::files::PendingQueue>();
}

std::shared_ptr<sync_v2::files::WatcherRegistry> make_watcher_registry() {
  return std::make_shared<sync_v2::files::WatcherRegistry>();
}

// A null state and an empty setting both fall back to the default address.
std::string graph_base_of(const AppState* state) {
  if (state && !state->graph_base.empty()) return state->graph_base;
  return auth::default_auth_settings().graph_base;
}

void ModelReadySignal::notify_ready() {
  // Taking the lock orders this wake after any waiter's look at the slot.
  { std::lock_guard lock(mu_); }
  // Wakes every waiter, since each has its own slot, token and deadline to check.
  cond_.notify_all();
}

core::Result<llm_client::LlmClientPtr> ModelReadySignal::wait_for_ready_client(
    const llm_client::ActiveClientSlot& slot, const core::CancellationToken& token, core::Clock::time_point deadline) {
  llm_client::LlmClientPtr client;
  std::unique_lock lock(mu_);
  const core::WaitStatus status = clock_.wait_until(cond_, lock, deadline, token, [&] {
    // Keeps the very client that was tested: reading the slot again after the wait could return
    // another one that is not ready.
    client = slot.get();
    return client && client->is_ready();
  });
  if (status == core::WaitStatus::Cancelled) return core::cancelled_error();
  if (status == core::WaitStatus::TimedOut) return core::timeout_error();
  return client;
}

}  // namespace velmor::state
