/*
 * Fetches a JSON document from the back end, decodes it and applies it to the configuration and
 * the shared state. fetch_remote_config leads the way: it checks the address, gets a token, sends
 * the request with the stored entity tag and turns each received model into a configuration entry.
 * Models, speech credentials, search key, flags and tag are then applied inside one write to the
 * configuration. A 304 or an error before that point leaves all of these as they were. The tag and
 * the flags live in RemoteConfigState, each behind its own mutex.
 */
#include "remote_config/remote_config.h"

#include "auth/secure_endpoint.h"
#include "config/app_config.h"
#include "core/http_client.h"
#include "core/json_record.h"
#include "core/text.h"
#include "llm_client/provider_factory.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <limits>

namespace velmor::remote_config {

const core::json::Record<ModelInfo>& json_table(core::json::Tag<ModelInfo>) {
  using T = ModelInfo;
  // Built once on first use and shared by later calls; the language makes this initialisation
  // thread-safe.
  static const auto table = core::json::Record<T>("ModelInfo")
                                .required("id", &T::id)
                                .required("name", &T::name)
                                .defaulted("supports_reasoning", &T::supports_reasoning)
                                .defaulted("supports_vision", &T::supports_vision)
                                .defaulted("supports_tools", &T::supports_tools)
                                .optional("max_context_window", &T::max_context_window)
                                .optional("max_output_tokens", &T::max_output_tokens)
                                .optional("provider", &T::provider)
                                .defaulted("vip_only", &T::vip_only);
  return table;
}

const core::json::Record<RateLimitConfig>& json_table(core::json::Tag<RateLimitConfig>) {
  using T = RateLimitConfig;
  static const auto table = core::json::Record<T>("RateLimitConfig")
                                .required("daily_token_budget", &T::daily_token_budget)
                                .defaulted("vip_user_ids", &T::vip_user_ids);
  return table;
}

const core::json::Record<RemoteConfig>& json_table(core::json::Tag<RemoteConfig>) {
  using T = RemoteConfig;
  static const auto table = core::json::Record<T>("RemoteConfig")
                                .required("models", &T::models)
                                .required("feature_flags", &T::feature_flags)
                                .required("rate_limits", &T::rate_limits)
                                .defaulted("api_keys", &T::api_keys)
                                .required("min_app_version", &T::min_app_version)
                                .optional("version", &T::version);
  return table;
}

namespace {

void log_remote(std::string_view level, std::string_view message) {
  logger::write_log_entry(level, kLogModule, message);
}

// 128000 passes through unchanged. 4294967296 is one above the 32-bit maximum and gives none,
// where a bare cast would wrap it to 0.
std::optional<std::uint32_t> capability_limit(const std::optional<std::uint64_t>& value) {
  // A limit the capabilities cannot hold is treated as unknown.
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// "base//" becomes "base", so appending "/v1/config" leaves a single slash at the join. Text made
// only of slashes becomes empty.
std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// A header value that is plain visible text (and spaces or tabs).
bool is_visible_text(std::string_view value) {
  // Control characters, 0x7f and bytes from 0x80 up are refused, so a value with "é" in it fails.
  // An empty value passes.
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return false;
  return true;
}

// When not_modified is set, document and etag hold only their defaults, so a caller must test it
// before using them.
struct Fetched {
  bool not_modified = false;
  RemoteConfig document;
  std::optional<std::string> etag;
};

// Steps of the request; errors carry the inner message of the fetch failure.
core::Result<Fetched> request_document(const RemoteConfigHandles& h, const std::string& base,
                                       const std::string& token, const std::optional<std::string>& etag,
                                       const core::CancellationToken& cancel) {
  const std::string url = base + "/v1/config";
  log_remote(logger::kDebug, fmt::format("Fetching config from {}", url));
  core::HttpClientOptions options;
  options.connect_timeout = h.connect_timeout;
  options.timeout = h.request_timeout;
  core::HttpClient http(options);
  core::HttpRequest request("GET", url);
  request.headers.set("Authorization", fmt::format("Bearer {}", token));
  // With no stored tag the header is left out, and the server has no basis for answering 304.
  if (etag) request.headers.set("If-None-Match", *etag);
  request.follow_redirects = false;  // the token goes to the configured host only

  auto response = http.send(std::move(request), cancel);
  if (!response.ok()) {
    // A cancel is passed on as it is and not logged as an error; the failures below are rebuilt as
    // new errors from their text.
    if (response.error().is(core::ErrorKind::Cancelled)) return std::move(response).error();
    const std::string cause = response.error().full_message();
    log_remote(logger::kError, fmt::format("Failed to fetch config: {}", cause));
    return core::Error(fmt::format("Remote config fetch failed: {}", cause));
  }
  Fetched out;
  // Tested before is_success(), because 304 is not a success status and would otherwise be
  // reported as a failed fetch.
  if (response->status == 304) {
    log_remote(logger::kDebug, "Config not modified (304)");
    out.not_modified = true;
    return out;
  }
  if (!response->is_success()) {
    const std::string status = core::http_status_text(response->status);
    log_remote(logger::kError, fmt::format("Config fetch failed ({}): {}", status, response->body));
    return core::Error(fmt::format("Remote config error ({}): {}", status, response->body));
  }
  // The tag goes back out as a request header on the next fetch. One that is not plain text is
  // dropped, which makes that fetch unconditional.
  if (auto tag = response->headers.get("etag"); tag && is_visible_text(*tag)) out.etag = std::string(*tag);
  // A document that does not parse ends here, before anything is applied. The previously stored
  // tag stays, so the next request still refers to the last document that was applied.
  auto parsed = parse_remote_config(response->body);
  if (!parsed.ok()) {
    const std::string cause = parsed.error().full_message();
    log_remote(logger::kError, fmt::format("Failed to parse config: {}", cause));
    return core::Error(fmt::format("Failed to parse remote config: {}", cause));
  }
  out.document = std::move(parsed).value();
  log_remote(logger::kInfo, fmt::format("Fetched remote config: {} models, {} flags", out.document.models.size(),
                                        out.document.feature_flags.size()));
  return out;
}

// With the configuration locked: the selection's fallback and the client.
void apply_models(const RemoteConfigHandles& h, config::AppConfig& cfg, std::vector<config::AIModelEntry> entries) {
  config::AIModelsConfig& models = cfg.ai_models;
  // The list is replaced as a whole: a system model that the new document lacks disappears here.
  models.system_models = std::move(entries);
  config::ActiveModelSelection& selection = models.active_selection;
  // A selection that is not a system model is unaffected by the new list, so its client is left
  // alone.
  if (!selection.is_system) return;

  bool published = false;
  for (const auto& e : models.system_models) published = published || e.id == selection.model_entry_id;
  // The fallback is the first entry marked as default, else the first of the list. With "system-a"
  // selected and "system-b" and "system-gpt-4o" received, the choice is "system-gpt-4o". An empty
  // list leaves the selection as it is, and the lookup below decides whether there is a client to
  // build.
  if (!published && !models.system_models.empty()) {
    const config::AIModelEntry* chosen = &models.system_models.front();
    for (const auto& e : models.system_models) {
      if (e.is_default) {
        chosen = &e;
        break;
      }
    }
    log_remote(logger::kWarn, fmt::format("Active model '{}' no longer available, falling back to '{}'",
                                          selection.model_entry_id, chosen->id));
    selection.model_entry_id = chosen->id;
  }

  // Runs for an unchanged selection too: the entry behind the same id was just rebuilt and may
  // carry other settings.
  const config::AIModelEntry* entry = config::find_model_entry(models, selection.model_entry_id);
  if (!entry) return;
  // A factory in the handles takes precedence over the standard one; both get the same entry, back
  // end address and token manager.
  auto client = h.make_backend_client ? h.make_backend_client(*entry, cfg.backend_url, h.tokens)
                                      : llm_client::create_backend_routed_client(*entry, cfg.backend_url, h.tokens);
  if (!client.ok()) {
    log_remote(logger::kError,
               fmt::format("Failed to rebuild LLM client for '{}': {}", entry->id, client.error().full_message()));
    // The client installed earlier stays in place, while the new model list and selection are
    // kept.
    return;
  }
  // Installed before the notification, so that whoever reacts to it finds the new client.
  if (h.clients) h.clients->install(std::move(client).value());
  if (h.notify_client_ready) h.notify_client_ready();
  log_remote(logger::kInfo, fmt::format("LLM client rebuilt for model: {}", entry->id));
}

}  // namespace

core::Result<RemoteConfig> parse_remote_config(std::string_view body) {
  return core::json::from_text<RemoteConfig>(body);
}

config::AIModelEntry model_entry_from(const ModelInfo& model) {
  config::AIModelEntry entry;
  // The model "gpt-4o" gets the entry id "system-gpt-4o", while model_id keeps the bare name. The
  // active selection is matched against the prefixed id, so a change of prefix would make a stored
  // selection look unpublished and trigger the fallback.
  entry.id = "system-" + model.id;
  entry.name = model.name;
  entry.model_id = model.id;
  // The comparison is exact. A missing provider or any other name takes the Azure branch, with the
  // model's id as deployment name.
  if (model.provider && *model.provider == "anthropic") {
    config::AnthropicProvider kind;
    // The entry carries no address or key of its own; apply_models builds the client from the back
    // end's address and the token manager.
    kind.base_url.clear();
    kind.api_key.clear();
    kind.anthropic_version = std::string(config::kAnthropicVersion);
    entry.provider_config.kind = kind;
  } else {
    config::AzureOpenAIProvider kind;
    kind.api_version.clear();
    kind.deployment_name = model.id;
    entry.provider_config.kind = kind;
  }
  entry.is_system = true;
  // Marks the entry that apply_models prefers when the selected model is gone.
  entry.is_default = model.id == "gpt-4o";
  entry.created_at = 0;
  entry.capabilities.supports_reasoning = model.supports_reasoning;
  entry.capabilities.max_context_window = capability_limit(model.max_context_window);
  entry.capabilities.max_output_tokens = capability_limit(model.max_output_tokens);
  return entry;
}

std::optional<std::string> RemoteConfigState::etag() const {
  std::lock_guard lock(etag_mu_);
  return etag_;
}

void RemoteConfigState::set_etag(std::optional<std::string> tag) {
  std::lock_guard lock(etag_mu_);
  etag_ = std::move(tag);
}

// Returns a copy made under the lock, so the caller can go through it while another thread
// replaces the flags.
std::map<std::string, bool> RemoteConfigState::feature_flags() const {
  std::lock_guard lock(flags_mu_);
  return flags_;
}

void RemoteConfigState::set_feature_flags(std::map<std::string, bool> flags) {
  std::lock_guard lock(flags_mu_);
  flags_ = std::move(flags);
}

// True means a new document was applied, false that the server reported no change.
core::Result<bool> fetch_remote_config(const RemoteConfigHandles& h, const core::CancellationToken& cancel) {
  if (!h.config || !h.state) return core::Error("Remote configuration is not set up");
  std::string backend_url;
  // The address is copied out, so the configuration is not held for reading during the network
  // request.
  h.config->read([&](const config::AppConfig& cfg) { backend_url = cfg.backend_url; });
  if (backend_url.empty()) return core::Error("Backend routing not enabled");
  const std::string base = without_trailing_slashes(backend_url);
  // The bearer token goes only to an https back end (loopback excepted).
  if (auto st = auth::check_credential_url(base + "/v1/config"); !st.ok())
    return st.error().outermost().prefixed("Failed to fetch remote config");

  // A missing token manager becomes an ordinary error and takes the same way out as a failed token
  // request.
  auto token = h.tokens ? h.tokens->get_access_token() : core::Result<std::string>(core::Error("no token manager"));
  if (!token.ok()) return token.error().outermost().prefixed("No token available");

  auto fetched = request_document(h, base, *token, h.state->etag(), cancel);
  if (!fetched.ok())
    return fetched.error().outermost().prefixed("Failed to fetch remote config");
  if (fetched->not_modified) {
    log_remote(logger::kDebug, "Config not modified (304)");
    return false;
  }

  RemoteConfig& doc = fetched->document;
  std::vector<config::AIModelEntry> entries;
  entries.reserve(doc.models.size());
  for (const auto& m : doc.models) entries.push_back(model_entry_from(m));
  log_remote(logger::kInfo, fmt::format("Received {} models from backend", entries.size()));

  // Everything is applied within this one write, so readers of the configuration do not meet new
  // models beside old speech credentials. The callbacks called from here run while the write is
  // still in progress.
  h.config->write([&](config::AppConfig& cfg) {
    apply_models(h, cfg, std::move(entries));

    // The speech credentials stay in memory: the configuration file is
    // never written with them.
    if (auto key = doc.api_keys.find("azure_speech_key"); key != doc.api_keys.end() && !key->second.empty()) {
      // Reached only with a non-empty key; otherwise the key and region already held stay as they
      // are.
      cfg.advanced.api_endpoints.azure_speech_key = key->second;
      if (auto region = doc.api_keys.find("azure_speech_region"); region != doc.api_keys.end())
        cfg.advanced.api_endpoints.azure_speech_region = region->second;
    }
    // A failed save is only logged: the new values still hold in memory and the fetch still counts
    // as successful.
    if (auto saved = h.config->save(cfg); !saved.ok())
      log_remote(logger::kError,
                 fmt::format("Failed to save config after model update: {}", saved.error().full_message()));

    // Unlike the speech key, this one is handed over as received, even when empty.
    if (auto search = doc.api_keys.find("brave_search_key"); search != doc.api_keys.end() && h.set_web_search_key) {
      h.set_web_search_key(search->second);
      log_remote(logger::kInfo, "Brave Search API key updated");
    }
    h.state->set_feature_flags(std::move(doc.feature_flags));
    // Stored last, so that a later 304 refers to a document already applied. An answer without a
    // usable tag clears the old one, and the next fetch asks for the full document.
    h.state->set_etag(std::move(fetched->etag));
  });
  return true;
}

}  // namespace velmor::remote_config
