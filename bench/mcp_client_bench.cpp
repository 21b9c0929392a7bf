// tools/call round trips to the published "everything" server's echo tool
// through our client, beside the protocol SDK's node client making the same
// calls, in one run.

#include "bench_support.h"
#include "core/process.h"
#include "mcp_servers/external/server_manager.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <vector>

namespace external = velmor::mcp_servers::external;

// Our client makes its calls one after another, and the node client starts only after ours has
// disconnected, in its own process, against the same server script and with the same call count. A
// failed registration, a wrong echo or unusable node output ends the run with 1.
int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::string modules = std::string(VELMOR_DEPS_DIR) + "/npm/node_modules/@modelcontextprotocol";
  const std::string server = modules + "/server-everything/dist/index.js";
  const velmor::bench::ScratchDir scratch{velmor::bench::make_scratch_dir("velmor-mcp-bench-")};
  const std::filesystem::path& dir = scratch.dir;

  external::ExternalServerManager registry({dir / "external_servers.json"});
  external::ExternalServerConfig config;
  config.name = "everything";
  config.command = VELMOR_NODE;
  config.args = {server, "stdio"};
  config.enabled = true;
  config.auto_connect = true;
  // Registered before the clock starts, so the cost of this step stays out of the figures.
  if (auto added = registry.add_external_server(config); !added.ok()) {
    std::cerr << added.error().message() << "\n";
    return 1;
  }
  const nlohmann::json args = {{"message", "hola"}};
  std::vector<double> times;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string answer = registry.call_tool("ext_everything_echo", args, velmor::core::CancellationToken::none());
    // The time is taken before the answer is checked, so the comparison counts in the total but
    // not in this call's latency.
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (answer != "Echo: hola") {
      std::cerr << "unexpected answer: " << answer << "\n";
      return 1;
    }
  }
  // Read before the disconnect, which therefore adds nothing to the total.
  const double total = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  registry.disconnect_all_external_servers();
  std::sort(times.begin(), times.end());
  // Needs the sorted times. With 2000 calls, 0.5 picks index 1000 and 0.99 index 1980; the min
  // keeps a quantile of 1 on the last element.
  auto at = [&](double q) { return times[std::min(times.size() - 1, static_cast<std::size_t>(q * times.size()))]; };
  fmt::print("ours     : {} calls in {:.1f} ms, {:.0f} calls/s, p50 {:.0f} us, p99 {:.0f} us\n", calls, total,
             calls / (total / 1000), at(0.5), at(0.99));

  velmor::core::ProcessOptions node;
  node.program = VELMOR_NODE;
  node.args = {NODE_BENCH_SCRIPT, modules + "/sdk/dist/esm", server, std::to_string(calls)};
  auto ran = velmor::core::run_process(node);
  if (!ran.ok() || !ran->success()) {
    std::cerr << "node client failed: " << (ran.ok() ? ran->stderr_text : ran.error().message()) << "\n";
    return 1;
  }
  // The false turns exceptions off, so output that isn't JSON comes back as a discarded value and
  // can be printed below.
  const auto peer = nlohmann::json::parse(ran->stdout_text, nullptr, false);
  if (peer.is_discarded()) {
    std::cerr << "node client printed: " << ran->stdout_text << "\n";
    return 1;
  }
  // The script has to report its total in milliseconds and its percentiles in microseconds, the
  // units used for ours.
  const double node_total = peer["total_ms"];
  fmt::print("node sdk : {} calls in {:.1f} ms, {:.0f} calls/s, p50 {:.0f} us, p99 {:.0f} us\n", calls, node_total,
             calls / (node_total / 1000), peer["p50_us"].get<double>(), peer["p99_us"].get<double>());
  return 0;
}
