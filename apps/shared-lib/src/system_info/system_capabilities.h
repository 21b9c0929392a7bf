#pragma once
// What the machine offers before memory- or GPU-hungry features are offered:
// memory, processors, platform and the display adapter.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::system_info {

struct SystemCapabilities {
  double total_ram_gb = 0;
  double available_ram_gb = 0;
  std::uint64_t cpu_cores = 0;
  bool gpu_available = false;
  std::optional<std::string> gpu_name;
  std::optional<std::uint64_t> gpu_vram_mb;
  std::string platform;
};

// Members in the order the capability commands send them.
void to_json(nlohmann::ordered_json& j, const SystemCapabilities& caps);

// Reads /proc/meminfo and the processor count. Never fails: unreadable facts
// are reported as 0.
SystemCapabilities detect_gpu_info();

// The machine's architecture as the kernel names it ("x86_64", "aarch64").
std::string machine_architecture();

// Memory figures of a /proc/meminfo text, in bytes; 0 when a line is missing.
struct MemoryInfo {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};
MemoryInfo parse_meminfo(std::string_view text);

// The display adapter as a macOS display report (the JSON printed by
// `system_profiler SPDisplaysDataType -json`) describes it. Output that cannot
// be read gives "Integrated Graphics" without a memory figure.
struct GpuReport {
  std::string name;
  std::optional<std::uint64_t> vram_mb;
};
GpuReport parse_display_report(std::string_view report, std::uint64_t total_memory_bytes);

}  // namespace velmor::system_info
