/*
 * Decides whether a feature's fixed minimums are met by the figures a caller-supplied probe
 * measures. The check finds the feature's row in a constant table, collects unmet minimums and
 * softer warnings separately, and lets only the unmet minimums block the feature. Nothing measured
 * is kept between calls, so two checks in a row may see different figures.
 */
#include "system_info/feature_check.h"

#include "logger/logger.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmor::system_info {

const std::vector<FeatureRequirements>& feature_requirements() {
  // Built once on the first call and then constant, so references and pointers to its rows stay
  // valid for the rest of the program. A row without a recommended video memory figure can give no
  // warning.
  static const std::vector<FeatureRequirements> table = {
      {"mobilenet", 2.0, 2, std::nullopt},
      {"phi3_vision", 8.0, 4, 4096},
      {"fastembed", 4.0, 2, std::nullopt},
  };
  return table;
}

void to_json(nlohmann::ordered_json& j, const FeatureCheckResult& result) {
  // Drops whatever j held before. The ordered type keeps insertion order, so the order of these
  // lines is the order of the output.
  j = nlohmann::ordered_json::object();
  j["can_run"] = result.can_run;
  j["warnings"] = result.warnings;
  j["requirements_met"] = result.requirements_met;
  j["missing_requirements"] = result.missing_requirements;
}

SystemCapabilities get_hardware_capabilities(const CapabilityProbe& probe) {
  logger::info(kCapabilitiesLogModule, "Getting system hardware capabilities");
  SystemCapabilities caps = probe();
  // The log entry carries a subset of the figures; the GPU name and video memory are left out of
  // it but remain in the returned value.
  nlohmann::json data = {{"total_ram_gb", caps.total_ram_gb},
                         {"available_ram_gb", caps.available_ram_gb},
                         {"cpu_cores", caps.cpu_cores},
                         {"gpu_available", caps.gpu_available},
                         {"platform", caps.platform}};
  logger::write_log_entry(logger::kInfo, kCapabilitiesLogModule, "System capabilities detected", data);
  return caps;
}

core::Result<FeatureCheckResult> check_feature_capability(std::string_view feature_name,
                                                          const CapabilityProbe& probe) {
  logger::info(kCapabilitiesLogModule, fmt::format("Checking capability for feature: {}", feature_name));
  // The probe must hold a callable: an empty std::function throws std::bad_function_call here.
  const SystemCapabilities caps = probe();

  const FeatureRequirements* req = nullptr;
  for (const auto& row : feature_requirements())
    if (row.key == feature_name) req = &row;
  if (req == nullptr) return core::Error(fmt::format("Unknown feature: {}", feature_name));

  // Both flags start as false, so the blocked path below can return without setting them.
  FeatureCheckResult out;
  // The minimum itself is enough: for phi3_vision 8.0 GB passes and 7.5 GB adds an entry. Cores
  // are tested separately, so a machine short of both gets both entries.
  if (caps.total_ram_gb < req->min_ram_gb)
    out.missing_requirements.push_back(fmt::format("RAM insuficiente: tu sistema tiene {:.1f} GB, se requieren {:.1f} GB",
                                                   caps.total_ram_gb, req->min_ram_gb));
  if (caps.cpu_cores < req->min_cpu_cores)
    out.missing_requirements.push_back(fmt::format("CPU cores insuficientes: tienes {} cores, se requieren {}",
                                                   caps.cpu_cores, req->min_cpu_cores));
  // An unknown amount of video memory is no reason to warn.
  if (req->recommended_vram_mb && caps.gpu_vram_mb && *caps.gpu_vram_mb < *req->recommended_vram_mb)
    out.warnings.push_back(fmt::format("VRAM de GPU insuficiente: {} MB disponible, {} MB recomendado",
                                       *caps.gpu_vram_mb, *req->recommended_vram_mb));

  // A blocked feature reports only what blocks it. With 6 GB of memory, 8 cores and 2048 MB of
  // video memory, phi3_vision ends with one missing requirement, and its video memory warning is
  // cleared.
  if (!out.missing_requirements.empty()) {
    out.warnings.clear();
    logger::write_log_entry(logger::kInfo, kCapabilitiesLogModule,
                            fmt::format("Feature '{}' CANNOT run on this system", feature_name),
                            nlohmann::json{{"missing_requirements", out.missing_requirements}});
    return out;
  }
  // Warnings do not block: with enough memory and cores, 2048 MB of video memory against the
  // recommended 4096 still gives true, plus one warning.
  out.can_run = out.requirements_met = true;
  logger::write_log_entry(logger::kInfo, kCapabilitiesLogModule,
                          fmt::format("Feature '{}' can run on this system", feature_name),
                          nlohmann::json{{"warnings", out.warnings}});
  return out;
}

std::vector<std::string> get_all_feature_requirements() {
  logger::info(kCapabilitiesLogModule, "Getting all available features");
  std::vector<std::string> keys;
  for (const auto& row : feature_requirements()) keys.emplace_back(row.key);
  return keys;
}

}  // namespace velmor::system_info
