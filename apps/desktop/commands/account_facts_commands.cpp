// Synchronous commands about the local account and the institution's mail
// domains; they run inside the dispatcher.

#include "auth/identity_client.h"
#include "auth/settings.h"
#include "commands/command_kit.h"
#include "commands/settings_commands.h"
#include "core/clock.h"
#include "logger/logger.h"
#include "system_info/user_info.h"

#include <fmt/format.h>

namespace velmor::commands {
namespace {

// Answers questions about the local account and mail domains, with no application state and no
// background task. The folder and user facts come from system_info and go out as JSON; a failed
// folder detection goes out as its error. The domain check and the domain list both ask the auth
// library, so the window's list and the verdict on an address come from one place.
constexpr std::string_view kAuthCommands = "auth_commands";

}  // namespace

void register_account_facts_commands(ipc::CommandRegistry& registry) {
  registry.add("detect_onedrive_folders", CommandMode::Inline, []() -> CommandResult {
    VELMOR_ASSIGN_OR_RETURN(auto folders, system_info::detect_onedrive_folders());
    return system_info::to_json(folders);
  });
}

void register_user_info_command(ipc::CommandRegistry& registry) {
  registry.add("get_user_info", CommandMode::Inline,
               []() -> CommandResult { return system_info::to_json(system_info::get_user_info()); });
}

void register_email_domain_commands(ipc::CommandRegistry& registry) {
  registry.add(
      "validate_email_domain", CommandMode::Inline,
      [](std::string email) -> CommandResult {
        logger::debug(kAuthCommands, fmt::format("Validating email domain: {}", email));
        auth::AuthEnv env{auth::default_auth_settings(), nullptr, &core::system_clock()};
        // The client takes no part in the check below. It is built first so that a setup that
        // cannot make one answers with an error, not with true or false.
        auto client = auth::MicrosoftAuthClient::new_default(std::move(env));
        if (!client.ok())
          return client.error().context("Failed to initialize validator");
        const bool allowed = auth::is_allowed_email_domain(email);
        logger::debug(kAuthCommands, fmt::format("Domain validation result: {}", allowed ? "true" : "false"));
        return ordered_json(allowed);
      },
      Arg<std::string>{"email"});

  // The same domains validate_email_domain accepts: both directories, so the
  // window takes the secondary directory's addresses too.
  registry.add("get_allowed_domains", CommandMode::Inline, []() -> CommandResult {
    ordered_json out = ordered_json::array();
    // Each domain goes out with its at sign: "example.org" becomes "@example.org". No domains give
    // an empty array, not null.
    for (const std::string& domain : auth::get_allowed_domains()) out.push_back("@" + domain);
    return out;
  });
}

}  // namespace velmor::commands
