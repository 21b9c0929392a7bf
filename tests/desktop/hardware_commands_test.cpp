// The hardware capability commands through the dispatcher, over fixed
// measurements and once over the real machine.

#include "commands/commands.h"
#include "core/task_pool.h"
#include "ipc/dispatcher.h"
#include "ipc_support.h"
#include "support/fake_app.h"
#include "support/temp_home.h"
#include "system_info/feature_check.h"

#include <gtest/gtest.h>

#include <atomic>

namespace ipc = velmor::ipc;
namespace si = velmor::system_info;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Runs the hardware commands through a real dispatcher with one worker. A test calls measure first
// to fix what the commands see; without it they measure the machine itself. dispatcher_ is built
// from registry_, app_ and pool_ and must stay declared after them.
class HardwareCommandsTest : public ::testing::Test {
 protected:
  HardwareCommandsTest()
      : pool_(velmor::core::TaskPoolOptions{.workers = 1}), dispatcher_(registry_, app_.managed, pool_) {
    velmor::commands::register_hardware_commands(registry_);
  }
  // Every command measures through this probe from now on.
  void measure(si::SystemCapabilities caps) {
    // caps is captured by value because the probe outlives this call. The captured this serves the
    // counter, with which the tests tell how often a command has measured.
    app_.managed.manage(std::make_shared<si::CapabilityProbeState>(si::CapabilityProbeState{[this, caps] {
      ++measurements_;
      return caps;
    }}));
  }
  velmor::testing::IpcAnswer call(std::string name, json payload = json::object()) {
    return velmor::testing::call_command(dispatcher_, std::move(name), std::move(payload), &app_);
  }

  velmor::testing::TempHome home_;
  velmor::testing::FakeApp app_;
  ipc::CommandRegistry registry_;
  velmor::core::TaskPool pool_;
  ipc::Dispatcher dispatcher_;
  // Atomic, because the probe may run on the pool's thread while the test reads the count.
  std::atomic<int> measurements_{0};
};

// Half the memory counts as available, and a GPU is present exactly when video memory is given.
// machine(16.0, 8, 1536) is thus 16 GB with 8 GB available, 8 cores and a GPU without a name that
// has 1536 MB.
si::SystemCapabilities machine(double ram_gb, std::uint64_t cores, std::optional<std::uint64_t> vram_mb) {
  return {ram_gb, ram_gb / 2, cores, vram_mb.has_value(), std::nullopt, vram_mb, "linux"};
}

struct Check {
  bool can_run;
  std::vector<std::string> warnings;
  std::vector<std::string> missing;
};

// requirements_met repeats can_run. The ordered type keeps the keys in this order, which matters
// because the answers are compared as text.
ordered_json answer(const Check& c) {
  return {{"can_run", c.can_run}, {"warnings", c.warnings}, {"requirements_met", c.can_run},
          {"missing_requirements", c.missing}};
}

TEST_F(HardwareCommandsTest, FeatureChecksOverMeasurements) {
  const std::string vram = "VRAM de GPU insuficiente: 1536 MB disponible, 4096 MB recomendado";
  struct Case {
    const char* name;
    si::SystemCapabilities caps;
    const char* feature;
    Check expected;
  };
  // Limits are inclusive: 8.0 GB and 4 cores are enough for phi3_vision. The check uses the exact
  // value while the message rounds to one decimal, so 3.99 GB falls short of 4 and is still
  // printed as 4.0. Low video memory gives a warning and never blocks a feature, and the warning
  // is dropped once a requirement is missing.
  const std::vector<Case> cases = {
      {"exactly the minimum", machine(8.0, 4, std::nullopt), "phi3_vision", {true, {}, {}}},
      {"7.9 GiB", machine(7.9, 4, std::nullopt), "phi3_vision",
       {false, {}, {"RAM insuficiente: tu sistema tiene 7.9 GB, se requieren 8.0 GB"}}},
      {"4096 MB video memory", machine(8.0, 4, 4096), "phi3_vision", {true, {}, {}}},
      {"1536 MB video memory", machine(16.0, 8, 1536), "phi3_vision", {true, {vram}, {}}},
      {"1536 MB is no concern of mobilenet", machine(16.0, 8, 1536), "mobilenet", {true, {}, {}}},
      {"1536 MB is no concern of fastembed", machine(16.0, 8, 1536), "fastembed", {true, {}, {}}},
      {"unknown video memory never warns", machine(16.0, 8, std::nullopt), "phi3_vision", {true, {}, {}}},
      {"both short: memory first, warnings dropped", machine(3.5, 1, 1536), "phi3_vision",
       {false,
        {},
        {"RAM insuficiente: tu sistema tiene 3.5 GB, se requieren 8.0 GB",
         "CPU cores insuficientes: tienes 1 cores, se requieren 4"}}},
      {"fastembed needs 4 GiB", machine(3.99, 2, std::nullopt), "fastembed",
       {false, {}, {"RAM insuficiente: tu sistema tiene 4.0 GB, se requieren 4.0 GB"}}},
      {"mobilenet needs 2 processors", machine(2.0, 1, std::nullopt), "mobilenet",
       {false, {}, {"CPU cores insuficientes: tienes 1 cores, se requieren 2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new app and dispatcher for each case, so that each has a probe of its own. The registered
    // commands and the pool are shared.
    velmor::testing::FakeApp app;
    ipc::Dispatcher dispatcher(registry_, app.managed, pool_);
    app.managed.manage(std::make_shared<si::CapabilityProbeState>(si::CapabilityProbeState{[caps = c.caps] { return caps; }}));
    auto r = velmor::testing::call_command(dispatcher, "check_feature_capability", json{{"featureName", c.feature}}, &app);
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value.dump(), answer(c.expected).dump());
  }
}

TEST_F(HardwareCommandsTest, UnknownFeatureIsMeasuredFirst) {
  measure(machine(16.0, 8, std::nullopt));
  for (const char* name : {"MobileNet", "Phi3_Vision", ""}) {
    SCOPED_TRACE(name);
    // Read anew for each name, so the check below asks for exactly one more measurement per call.
    // Names are matched with their case: MobileNet is unknown although mobilenet exists.
    const int before = measurements_;
    auto r = call("check_feature_capability", {{"featureName", name}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value, std::string("Unknown feature: ") + name);
    EXPECT_EQ(measurements_, before + 1);
  }
}

TEST_F(HardwareCommandsTest, CapabilitiesAndFeatureList) {
  // Written out and not made with machine(), since 3.25 is not half of 7.9: an answer that derived
  // one figure from the other, or swapped them, would not match.
  measure({7.9, 3.25, 4, false, std::nullopt, std::nullopt, "linux"});
  auto caps = call("get_hardware_capabilities");
  ASSERT_TRUE(caps.ok);
  EXPECT_EQ(caps.value.dump(), R"({"total_ram_gb":7.9,"available_ram_gb":3.25,"cpu_cores":4,"gpu_available":false,)"
                               R"("gpu_name":null,"gpu_vram_mb":null,"platform":"linux"})");
  // Nothing is cached: each call measures again.
  ASSERT_TRUE(call("get_hardware_capabilities").ok);
  EXPECT_EQ(measurements_, 2);

  auto list = call("get_all_feature_requirements");
  ASSERT_TRUE(list.ok);
  // An array comparison, so the order of the three names counts as well.
  EXPECT_EQ(list.value, (ordered_json{"mobilenet", "phi3_vision", "fastembed"}));
}

TEST_F(HardwareCommandsTest, RealMachine) {
  // No probe was set with measure, so this reads the machine that runs the test.
  auto caps = call("get_hardware_capabilities");
  ASSERT_TRUE(caps.ok);
  EXPECT_EQ(caps.value["platform"], "linux");
  EXPECT_EQ(caps.value["gpu_available"], false);
  EXPECT_TRUE(caps.value["gpu_name"].is_null());
  EXPECT_TRUE(caps.value["gpu_vram_mb"].is_null());
  // Memory and cores differ from one machine to the next, so only lower bounds can be checked.
  EXPECT_GT(caps.value["total_ram_gb"].get<double>(), 0.0);
  EXPECT_GE(caps.value["cpu_cores"].get<std::uint64_t>(), 1u);

  auto check = call("check_feature_capability", {{"featureName", "mobilenet"}});
  ASSERT_TRUE(check.ok);
  // Whatever this machine has, the answer agrees with itself.
  EXPECT_EQ(check.value["can_run"], check.value["requirements_met"]);
  // can_run holds exactly when nothing is missing. Warnings play no part in this: 1536 MB of video
  // memory gives a warning and still can_run.
  EXPECT_EQ(check.value["can_run"].get<bool>(), check.value["missing_requirements"].empty());
}

}  // namespace
