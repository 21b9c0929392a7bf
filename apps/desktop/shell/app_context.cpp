/*
 * Gathers the embedded UI, the page policy and the update settings into one AppContext, and can do
 * so on a helper thread whose stack size it sets itself. The caller blocks until that thread has
 * finished, so the result passes through a local variable without a lock. A missing page or a
 * thread that could not start comes back as an error, not as a half-filled context.
 */
#include "shell/app_context.h"

#include "shell/automation_run.h"
#include "updater/updater.h"

#include <pthread.h>

#include <optional>

namespace velmor::shell {
namespace {

// No inline or remote script, no frames, no plugins; the page talks only to
// its own origin. Images may also be data: URLs (generated previews).
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "font-src 'self' data:; media-src 'self' blob:; connect-src 'self'; worker-src 'self' blob:; "
    "object-src 'none'; frame-src 'none'; child-src 'self' blob:; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'none'";

constexpr std::size_t kContextStack = 8u * 1024u * 1024u;

struct ThreadJob {
  std::optional<core::Result<AppContext>> result;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  job->result.emplace(build_app_context());
  return nullptr;
}

}  // namespace

core::Result<AppContext> build_app_context() {
  AppContext context;
  context.assets = embedded_assets();
  context.content_security_policy = std::string(kPolicy);
  const updater::UpdaterSettings updates = updater::build_updater_settings(context.version, automation_run());
  context.updater_endpoint = updates.manifest_url;
  context.updater_public_key = updates.public_key;
  if (find_asset(context.assets, "/index.html") == nullptr)
    return core::Error("the embedded UI has no /index.html");
  return context;
}

core::Result<AppContext> build_app_context_on_own_thread() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return core::Error("unable to create thread with 8MiB stack");
  ThreadJob job;
  pthread_t thread;
  // The && stops at the first failure, so a refused stack size never leads to a thread with the
  // default one.
  const bool started = pthread_attr_setstacksize(&attr, kContextStack) == 0 &&
                       pthread_create(&thread, &attr, context_thread, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return core::Error("unable to create thread with 8MiB stack");
  // The thread writes into job, which lives in this stack frame, so nothing may return before the
  // join; after it, result holds a value.
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

}  // namespace velmor::shell
