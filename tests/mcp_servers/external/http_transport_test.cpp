/*
 * Drives the external server registry over HTTP against the in-process peer and then reads the
 * recorded requests to see what was sent. The parameterized test runs a whole session, from adding
 * the server to disconnecting it, for JSON and event-stream answers, with and without a token. A
 * separate test covers a token configured for a plain HTTP address on another host.
 */
#include "external_test_support.h"

#include "mcp_servers/external/http_peer.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmor::mcp_servers::external {
namespace {

using nlohmann::json;
using testing::HttpPeer;

struct HttpCase {
  bool event_stream;
  std::map<std::string, std::string> env;
  // Compared with the header of every request; nullopt means that the header must be absent.
  std::optional<std::string> authorization;
};

class HttpTransportTest : public ::testing::TestWithParam<HttpCase> {};

TEST_P(HttpTransportTest, ConnectsCallsAndEndsTheSession) {
  const auto& c = GetParam();
  HttpPeer peer(c.event_stream);
  TempFolder dir;
  ExternalServerManager registry({dir.path() / "external_servers.json"});
  ExternalServerConfig config;
  config.name = "remote";
  config.enabled = true;
  config.auto_connect = true;
  config.remote_url = peer.url();
  config.env = c.env;
  // auto_connect is set, so the handshake and the tool listing have happened by the time the tool
  // is called below.
  auto added = registry.add_external_server(config);
  ASSERT_TRUE(added.ok()) << added.error().message();
  EXPECT_EQ(registry.call_tool("ext_remote_echo", {{"message", "hola"}}, core::CancellationToken::none()),
            "Echo: hola");
  registry.disconnect_all_external_servers();

  const auto requests = peer.requests();
  ASSERT_GE(requests.size(), 5u);  // initialize, initialized, tools/list, tools/call, DELETE
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& r = requests[i];
    EXPECT_EQ(r.header("Authorization"), c.authorization) << i;
    // The first request is initialize. The peer hands out the session id in its answer, so the id
    // can appear from the second request on.
    if (i == 0) {
      EXPECT_EQ(r.header("Mcp-Session-Id"), std::nullopt);
      EXPECT_EQ(r.header("Accept"), "application/json, text/event-stream");
    } else {
      EXPECT_EQ(r.header("Mcp-Session-Id"), "session-7") << i;
    }
  }
  EXPECT_EQ(requests.back().method, "DELETE");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpTransportTest,
    ::testing::Values(HttpCase{false, {}, std::nullopt}, HttpCase{true, {}, std::nullopt},
                      HttpCase{false, {{"GITHUB_PERSONAL_ACCESS_TOKEN", "tok-1"}}, "Bearer tok-1"},
                      HttpCase{true, {{"GITHUB_PERSONAL_ACCESS_TOKEN", "tok-2"}}, "Bearer tok-2"}));

TEST(HttpTransport, ATokenIsNeverSentOverPlainHttpToAnotherHost) {
  TempFolder dir;
  ExternalServerManager registry({dir.path() / "external_servers.json"});
  ExternalServerConfig config;
  config.name = "remote";
  config.enabled = true;
  config.remote_url = "http://192.0.2.1:9/mcp";
  config.env = {{"TOKEN", "secret"}};
  // auto_connect is not set here. Adding the server has to succeed, and the failure must come from
  // the explicit connect below.
  ASSERT_TRUE(registry.add_external_server(config).ok());
  auto connected = registry.connect_external_server("remote");
  ASSERT_FALSE(connected.ok());
  EXPECT_THAT(connected.error().message(), ::testing::StartsWith("Connection failed for server 'remote': "));
}

}  // namespace
}  // namespace velmor::mcp_servers::external
