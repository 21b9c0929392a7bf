#pragma once
// What the built-in tool servers are made from: the shared services each
// server's factory takes. The catalogue that installs them all into one
// Router is mcp_servers/catalog.

#include "mcp_servers/internal/tool_server.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>

namespace velmor::store {
class Store;
}
namespace velmor::config {
class ConfigAccess;
}
namespace velmor::embeddings {
class EmbeddingsManager;
}
namespace velmor::search {
class HybridSearch;
}
namespace velmor::auth {
class TokenManager;
}
namespace velmor::llm_client {
class LlmClient;
class TokenProvider;
}
namespace velmor::python_runtime {
class PythonRuntimeSlot;
}
namespace velmor::core {
class HttpClient;
}
namespace velmor::secrets {
class SecretStore;
}
namespace velmor::mcp_servers::websearch {
class WebSearch;
}
namespace velmor::calendar {
class CacheAccountGuard;
class GraphRateLimiter;
}
namespace velmor::graph_client {
class PeopleTokenSlot;
}
namespace velmor::mcp_servers::integrations {
class SyncSlot;
}

namespace velmor::mcp_servers {

// Progress of a long tool call (name, payload) for the window.
using ToolProgressCallback = std::function<void(const std::string& tool, const nlohmann::json& progress)>;

// What the servers are built with. Every member may be empty; a server
// whose service is missing answers its tools with its own error.
using FileWrittenCallback = std::function<void(const std::filesystem::path&)>;

struct CatalogServices {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<config::ConfigAccess> config;
  std::shared_ptr<embeddings::EmbeddingsManager> embeddings;
  std::shared_ptr<search::HybridSearch> hybrid_search;
  std::shared_ptr<llm_client::LlmClient> azure_client;
  std::shared_ptr<auth::TokenManager> token_manager;
  // The same holder as the model clients see it (cloud vision through the back end).
  std::shared_ptr<llm_client::TokenProvider> tokens;
  std::shared_ptr<core::HttpClient> http_client;
  std::shared_ptr<python_runtime::PythonRuntimeSlot> python;
  std::filesystem::path data_dir;
  ToolProgressCallback tool_progress;
  // The web tools' state, kept by the caller to hand it the search key.
  std::shared_ptr<websearch::WebSearch> web_search;
  // Where the media endpoint's key is read.
  std::shared_ptr<secrets::SecretStore> secrets;
  // The Graph service root, for the OneDrive resolver and the integration tools.
  std::string graph_base;
  // The Teams web client, for the links of the Teams tools.
  std::string teams_web_base;
  // The calendar's response cache, behind the guard of its account, and
  // the request limiter.
  std::shared_ptr<calendar::CacheAccountGuard> calendar_account;
  std::shared_ptr<calendar::GraphRateLimiter> graph_limiter;
  // The people tools' token, kept current by the token manager.
  std::shared_ptr<graph_client::PeopleTokenSlot> people;
  // Where the application installs the sync trigger.
  std::shared_ptr<integrations::SyncSlot> sync;
  // Told of each file a writing tool created or changed (after the user let
  // the call run), so the user may open it like a file chosen by hand.
  FileWrittenCallback file_written;
};

}  // namespace velmor::mcp_servers
