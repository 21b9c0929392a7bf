/*
 * Gathers the machine's memory, core count and architecture from Linux and POSIX sources, and
 * holds the text parsers for memory and display reports. Measuring reads /proc/meminfo into a
 * string, passes it to the memory parser and scales the byte counts to GiB. The parsers work only
 * on the text they are given, so they can run on fixed samples. Input they cannot read leaves
 * defaults, an empty optional or a generic GPU name instead of an error.
 */
#include "system_info/system_capabilities.h"

#include "core/text.h"

#include <nlohmann/json.hpp>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace velmor::system_info {
namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// The whole word must be a decimal number that fits 64 bits. One leading plus is stripped because
// from_chars does not accept it, so "+512" gives 512, while "12x", "-1" and an empty word give
// nothing.
std::optional<std::uint64_t> parse_u64(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  if (ec != std::errc() || end != word.data() + word.size() || word.empty()) return std::nullopt;
  return v;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The returned views point into s, so the text behind it must outlive them.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    // Trailing blanks leave start equal to i, and the test keeps an empty word out of the list.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// "1536 MB" gives 1536; a figure in GB is converted to megabytes.
std::optional<std::uint64_t> parse_vram(std::string_view text) {
  const auto w = words(text);
  if (w.empty()) return std::nullopt;
  auto n = parse_u64(w[0]);
  // "8 GB" gives 8192. The unit must be a word of its own: "8GB" fails as a number and gives
  // nothing.
  if (n && w.size() > 1 && (w[1] == "GB" || w[1] == "gb")) *n *= 1024;
  return n;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const SystemCapabilities& caps) {
  j = nlohmann::ordered_json::object();
  j["total_ram_gb"] = caps.total_ram_gb;
  j["available_ram_gb"] = caps.available_ram_gb;
  j["cpu_cores"] = caps.cpu_cores;
  j["gpu_available"] = caps.gpu_available;
  j["gpu_name"] = caps.gpu_name ? nlohmann::ordered_json(*caps.gpu_name) : nlohmann::ordered_json(nullptr);
  j["gpu_vram_mb"] = caps.gpu_vram_mb ? nlohmann::ordered_json(*caps.gpu_vram_mb) : nlohmann::ordered_json(nullptr);
  j["platform"] = caps.platform;
}

// Lines without a colon, a value or a readable number are skipped, and a key that never appears
// leaves its field at the default. "MemTotal: 2048 kB" splits into the key and the words "2048"
// and "kB", giving 2097152 bytes.
MemoryInfo parse_meminfo(std::string_view text) {
  MemoryInfo info;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    // A last line without a newline is still read; pos then passes the end of the text and the
    // loop stops.
    if (eol == std::string_view::npos) eol = text.size();
    const std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    const auto w = words(line.substr(colon + 1));
    if (w.empty()) continue;
    const auto value = parse_u64(w[0]);
    if (!value) continue;
    // Figures are in kB (really KiB) unless no unit is given.
    const std::uint64_t bytes = (w.size() > 1 && w[1] == "kB") ? *value * 1024 : *value;
    if (key == "MemTotal") info.total_bytes = bytes;
    else if (key == "MemAvailable") info.available_bytes = bytes;
  }
  return info;
}

// Only the first display entry is used. Each level's type is checked before it is read, and a
// mismatch answers the generic name without a memory figure.
GpuReport parse_display_report(std::string_view report, std::uint64_t total_memory_bytes) {
  GpuReport fallback{"Integrated Graphics", std::nullopt};
  // Invalid UTF-8 is replaced before parsing, and exceptions are off, so broken JSON shows up as a
  // discarded value.
  const auto doc = nlohmann::json::parse(core::utf8_lossy(report), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fallback;
  const auto displays = doc.find("SPDisplaysDataType");
  if (displays == doc.end() || !displays->is_array() || displays->empty()) return fallback;
  const auto& first = displays->front();
  if (!first.is_object()) return fallback;
  const auto model = first.find("sppci_model");
  if (model == first.end() || !model->is_string()) return fallback;

  GpuReport out{model->get<std::string>(), std::nullopt};
  // An Apple model takes its figure from total_memory_bytes and its own video memory entry is not
  // consulted. Dividing by 2097152 halves and converts in one step: 17179869184 bytes (16 GiB)
  // gives 8192.
  if (out.name.find("Apple") != std::string::npos) {
    // Unified memory: half of the installed memory, in MiB.
    out.vram_mb = total_memory_bytes / 2097152;
  } else if (const auto vram = first.find("sppci_vram"); vram != first.end() && vram->is_string()) {
    out.vram_mb = parse_vram(vram->get_ref<const std::string&>());
  }
  return out;
}

SystemCapabilities detect_gpu_info() {
  std::ifstream in("/proc/meminfo");
  std::ostringstream text;
  // If the file cannot be opened, nothing is copied, the text stays empty and the memory fields
  // keep their defaults.
  text << in.rdbuf();
  const MemoryInfo mem = parse_meminfo(text.str());

  SystemCapabilities caps;
  caps.total_ram_gb = static_cast<double>(mem.total_bytes) / kGiB;
  caps.available_ram_gb = static_cast<double>(mem.available_bytes) / kGiB;
  // Counts the processors online now, not those configured. sysconf answers -1 on failure, which
  // the cast would turn into a huge count, so anything not positive becomes 0.
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  caps.cpu_cores = cores > 0 ? static_cast<std::uint64_t>(cores) : 0;
  // No display report off macOS: the GPU facts stay unknown.
  caps.gpu_available = false;
  caps.platform = "linux";
  return caps;
}

std::string machine_architecture() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  return u.machine;
}

}  // namespace velmor::system_info
