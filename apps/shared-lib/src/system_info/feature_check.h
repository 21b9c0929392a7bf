#pragma once
// Whether the machine can run the optional local models: fixed minimum
// requirements per feature, compared with a fresh measurement on every call.

#include "core/result.h"
#include "system_info/system_capabilities.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::system_info {

inline constexpr std::string_view kCapabilitiesLogModule = "system_capabilities";

// Takes the machine's figures; the program's probe is detect_gpu_info,
// tests hand in fixed figures.
using CapabilityProbe = std::function<SystemCapabilities()>;

struct FeatureRequirements {
  std::string_view key;
  double min_ram_gb;
  std::uint64_t min_cpu_cores;
  std::optional<std::uint64_t> recommended_vram_mb;
};

// "mobilenet", "phi3_vision", "fastembed", in that order.
const std::vector<FeatureRequirements>& feature_requirements();

struct FeatureCheckResult {
  bool can_run = false;
  std::vector<std::string> warnings;
  bool requirements_met = false;
  std::vector<std::string> missing_requirements;
};

// Members in the order the commands send them.
void to_json(nlohmann::ordered_json& j, const FeatureCheckResult& result);

// Measures and logs the figures.
SystemCapabilities get_hardware_capabilities(const CapabilityProbe& probe);

// Measures first, then looks the name up (exact, case-sensitive): "Unknown
// feature: {}" for a name that is not in the table.
core::Result<FeatureCheckResult> check_feature_capability(std::string_view feature_name,
                                                          const CapabilityProbe& probe);

// The keys of every feature that can be checked.
std::vector<std::string> get_all_feature_requirements();

}  // namespace velmor::system_info

namespace velmor::system_info {

// A managed state that replaces the measurement (tests); without it the
// commands measure the machine with detect_gpu_info.
struct CapabilityProbeState {
  CapabilityProbe probe;
};

}  // namespace velmor::system_info
