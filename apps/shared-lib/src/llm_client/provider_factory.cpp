/*
 * Turns a configured model entry into a client that can send chats, either straight to the
 * provider or through the back end. Anthropic entries get an AnthropicClient; the other kinds
 * share AzureLlmClient on top of an ApiClient that carries address and credentials.
 * create_llm_client() takes both from the entry, while create_backend_routed_client() ignores the
 * entry's address and key and relies on the given back-end address and token provider. Building a
 * client only fills in settings and writes log lines.
 */
#include "llm_client/provider_factory.h"

#include "config/app_config.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <type_traits>

namespace velmor::llm_client {

namespace {

constexpr std::string_view kProviderFactoryModule = "llm_client_factory";

// Lets callers append a path that starts with a slash without doubling it: "host/api//" becomes
// "host/api", and then "host/api/v1". A text made only of slashes becomes empty.
std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// The default applies only when the entry has no limit; a stored 0 is passed on as 0.
std::uint32_t max_tokens_of(const config::AIModelEntry& entry) {
  return entry.capabilities.max_output_tokens.value_or(kDefaultAnthropicMaxTokens);
}

bool has_control_characters(std::string_view text) {
  // The bytes are read as unsigned because a signed char would make UTF-8 bytes negative: 0xC3
  // would be -61, fall below 0x20 and get an accented letter rejected.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

// The address goes into a request header, where a line break could start another header. An
// address with such a character is therefore dropped with a warning, and the log line leaves its
// text out; the client is still built, just without the address.
std::optional<std::string> saved_user_email_header() {
  auto email = config::load_saved_user_email();
  if (email && has_control_characters(*email)) {
    logger::warn(kProviderFactoryModule, "Saved user e-mail holds control characters; not sent");
    return std::nullopt;
  }
  return email;
}

std::string_view provider_display_name(const config::ProviderConfig& provider) {
  static constexpr std::string_view kNames[] = {"Azure OpenAI", "OpenAI", "Anthropic", "Ollama",
                                                "LM Studio",    "vLLM",   "Custom"};
  // The names must stand in the order of the variant's alternatives, since the index is used
  // without a bounds check. A new provider kind needs its name at the matching position.
  return kNames[provider.kind.index()];
}

// Picks the form of authentication by provider kind at compile time; the API version is set only
// for Azure OpenAI.
std::shared_ptr<ApiClient> provider_client_settings(const config::ProviderConfig& provider) {
  return std::visit(
      [](const auto& p) -> std::shared_ptr<ApiClient> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, config::AzureOpenAIProvider>) {
          // Azure takes the key in its own header form and needs the API version, unlike the
          // bearer token of the OpenAI branch below.
          return ApiClient::create(p.base_url, auth::ApiKey{p.api_key}, p.api_version);
        } else if constexpr (std::is_same_v<P, config::OpenAIProvider>) {
          return ApiClient::create(p.base_url, auth::Bearer{p.api_key}, std::nullopt);
        } else if constexpr (std::is_same_v<P, config::OllamaProvider> ||
                             std::is_same_v<P, config::LMStudioProvider>) {
          // Both are treated as local servers: no key is sent, and they get their own time limit
          // in place of the default one.
          return ApiClient::with_timeout(p.base_url, auth::NoAuth{}, std::nullopt, kLocalServerTimeout);
        } else if constexpr (std::is_same_v<P, config::VLLMProvider>) {
          // The key is optional for this kind; without one the request goes out with no
          // authentication, not with an empty bearer token.
          if (p.api_key) return ApiClient::create(p.base_url, auth::Bearer{*p.api_key}, std::nullopt);
          return ApiClient::create(p.base_url, auth::NoAuth{}, std::nullopt);
        } else if constexpr (std::is_same_v<P, config::CustomProvider>) {
          if (!p.api_key) return ApiClient::create(p.base_url, auth::NoAuth{}, std::nullopt);
          // Header name and prefix fall back separately. With key "k1" and neither set, the header
          // is "Authorization: Bearer k1"; with only the prefix set to "Token", it is
          // "Authorization: Token k1".
          auth::CustomHeader header{p.auth_header.value_or("Authorization"),
                                    fmt::format("{} {}", p.auth_prefix.value_or("Bearer"), *p.api_key)};
          return ApiClient::create(p.base_url, std::move(header), std::nullopt);
        } else {
          // Anthropic entries get their own client; this form is never used.
          return ApiClient::create(p.base_url, auth::NoAuth{}, std::nullopt);
        }
      },
      provider.kind);
}

std::shared_ptr<AzureLlmClient> create_azure_client(std::shared_ptr<const ApiClient> api, std::string model) {
  // Logged first, because `model` is moved from in the next line.
  logger::info("azure_llm_client", fmt::format("Creating Azure LLM client with model: {}", model));
  return std::make_shared<AzureLlmClient>(std::move(model), std::move(api));
}

std::shared_ptr<AnthropicClient> create_anthropic_client(std::string base_url, std::string api_key,
                                                         std::string anthropic_version, std::string model,
                                                         std::uint32_t default_max_tokens) {
  // The log line must come before the moves below, which empty these strings; it names model,
  // version and limit but not the key.
  logger::info("anthropic_client", fmt::format("Creating Anthropic client (model: {}, version: {}, default_max_tokens: {})",
                                               model, anthropic_version, default_max_tokens));
  AnthropicSettings s;
  s.base_url = std::move(base_url);
  s.api_key = std::move(api_key);
  s.anthropic_version = std::move(anthropic_version);
  s.model = std::move(model);
  s.default_max_tokens = default_max_tokens;
  return std::make_shared<AnthropicClient>(std::move(s));
}

core::Result<LlmClientPtr> create_llm_client(const config::AIModelEntry& entry) {
  logger::info(kProviderFactoryModule,
               fmt::format("Creating LLM client from model entry: {} (provider: {}, model_id: {})", entry.name,
                           provider_display_name(entry.provider_config), entry.model_id));
  const auto& kind = entry.provider_config.kind;
  // Anthropic entries leave here, before provider_client_settings(), which has no usable form for
  // them.
  if (const auto* a = std::get_if<config::AnthropicProvider>(&kind)) {
    return LlmClientPtr(
        create_anthropic_client(a->base_url, a->api_key, a->anthropic_version, entry.model_id, max_tokens_of(entry)));
  }
  auto api = provider_client_settings(entry.provider_config);
  if (const auto* azure = std::get_if<config::AzureOpenAIProvider>(&kind)) {
    // Azure addresses a model by its deployment, so the path stands in for the model name:
    // deployment "chat" gives "openai/deployments/chat". The entry's `model_id` is not used for
    // the request here.
    return LlmClientPtr(create_azure_client(std::move(api), fmt::format("openai/deployments/{}", azure->deployment_name)));
  }
  return LlmClientPtr(create_azure_client(std::move(api), entry.model_id));
}

std::shared_ptr<ApiClient> azure_provider_config(std::string base_url, std::string api_key) {
  return ApiClient::create(std::move(base_url), auth::ApiKey{std::move(api_key)}, std::string(config::kAzureApiVersion));
}

std::shared_ptr<ApiClient> build_backend_proxy_client(std::string_view backend_url,
                                                      std::shared_ptr<TokenProvider> tokens) {
  ApiClientSettings s;
  s.base_url = without_trailing_slashes(backend_url) + "/v1";
  // No fixed credential is set, as the token provider supplies the authentication for the back
  // end.
  s.auth = auth::NoAuth{};
  s.token_provider = std::move(tokens);
  // The saved address is read once, now; a client built earlier keeps the value it was given.
  s.user_email = saved_user_email_header();
  return std::make_shared<ApiClient>(std::move(s));
}

// `tokens` is moved into exactly one of the two clients, depending on the provider kind.
core::Result<LlmClientPtr> create_backend_routed_client(const config::AIModelEntry& entry,
                                                        std::string_view backend_url,
                                                        std::shared_ptr<TokenProvider> tokens) {
  logger::info(kProviderFactoryModule,
               fmt::format("Creating backend-routed client for model: {} ({})", entry.name, entry.model_id));
  if (const auto* a = std::get_if<config::AnthropicProvider>(&entry.provider_config.kind)) {
    const std::uint32_t max_tokens = max_tokens_of(entry);
    logger::info("anthropic_client",
                 fmt::format("Creating backend-routed Anthropic client (model: {}, version: {}, default_max_tokens: {})",
                             entry.model_id, a->anthropic_version, max_tokens));
    AnthropicSettings s;
    // The back end serves Anthropic requests under a path of its own, apart from the "/v1" that
    // the proxy client uses.
    s.base_url = without_trailing_slashes(backend_url) + "/anthropic/v1";
    s.anthropic_version = a->anthropic_version;
    s.model = entry.model_id;
    s.default_max_tokens = max_tokens;
    s.token_provider = std::move(tokens);
    // Here the function itself is stored, not its result, so the address is not read while this
    // client is being built.
    s.user_email = saved_user_email_header;
    return LlmClientPtr(std::make_shared<AnthropicClient>(std::move(s)));
  }
  // The plain `model_id` is sent even for Azure entries: the deployment path of
  // create_llm_client() is used only when talking to Azure directly.
  return LlmClientPtr(create_azure_client(build_backend_proxy_client(backend_url, std::move(tokens)), entry.model_id));
}

}  // namespace velmor::llm_client
