/*
 * Checks how facts about the machine are gathered and reported, with fixed text where the result
 * must be exact and the live machine where it can only be bounded. Memory text in the meminfo
 * format is turned into bytes, and live detection must give a GPU-less Linux result that fits the
 * kernel's own answers. The capabilities struct is then written as JSON with a fixed member order.
 * A table of display reports drives the GPU parser, which falls back to a generic name when no
 * model can be read.
 */
#include "system_info/system_capabilities.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/utsname.h>

namespace system_info = velmor::system_info;

namespace {

// The unsigned 64-bit type matters: 8 * kGiB and 16 * kGiB do not fit in 32 bits.
constexpr std::uint64_t kGiB = 1ull << 30;

TEST(SystemCapabilities, MeminfoGivesBytes) {
  const auto info = system_info::parse_meminfo(
      "MemTotal:       16315248 kB\nMemFree:         1000000 kB\nMemAvailable:    8157624 kB\nBuffers: 1 kB\n");
  EXPECT_EQ(info.total_bytes, 16315248ull * 1024);
  EXPECT_EQ(info.available_bytes, 8157624ull * 1024);
  // A line without a colon and a value that is not a number are both skipped without an error, so
  // the total stays 0.
  EXPECT_EQ(system_info::parse_meminfo("garbage\nMemTotal: x kB\n").total_bytes, 0u);
}

TEST(SystemCapabilities, DetectsThisLinuxMachine) {
  const auto caps = system_info::detect_gpu_info();
  EXPECT_EQ(caps.platform, "linux");
  EXPECT_FALSE(caps.gpu_available);
  EXPECT_FALSE(caps.gpu_name.has_value());
  EXPECT_FALSE(caps.gpu_vram_mb.has_value());
  EXPECT_GE(caps.cpu_cores, 1u);
  EXPECT_GT(caps.total_ram_gb, 0.0);
  // The real figures vary from run to run, so only their relation can be checked.
  EXPECT_LE(caps.available_ram_gb, caps.total_ram_gb);

  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(system_info::machine_architecture(), u.machine);
}

TEST(SystemCapabilities, JsonMembersInOrder) {
  system_info::SystemCapabilities caps{16.0, 7.5, 8, false, std::nullopt, std::nullopt, "linux"};
  // ordered_json keeps insertion order, where plain json would sort the members by name. Absent
  // GPU values are written as null, not left out.
  EXPECT_EQ(nlohmann::ordered_json(caps).dump(),
            R"({"total_ram_gb":16.0,"available_ram_gb":7.5,"cpu_cores":8,"gpu_available":false,)"
            R"("gpu_name":null,"gpu_vram_mb":null,"platform":"linux"})");
  caps.gpu_available = true;
  caps.gpu_name = "Apple Chip-2";
  caps.gpu_vram_mb = 8192;
  const auto j = nlohmann::ordered_json(caps);
  EXPECT_EQ(j["gpu_name"], "Apple Chip-2");
  EXPECT_EQ(j["gpu_vram_mb"], 8192);
}

TEST(SystemCapabilities, DisplayReport) {
  struct Case {
    const char* name;
    std::string report;
    std::uint64_t total_memory;
    std::string gpu_name;
    std::optional<std::uint64_t> vram_mb;
  };
  // For an Apple model the video memory is half of total memory, whatever the report says: 16 GiB
  // gives 8192 although the entry claims "1 MB". For other models it comes from the text, with "4
  // GB" becoming 4096, and text that gives no number leaves it empty. The lone 0xFF byte turns
  // into the three bytes of U+FFFD.
  const std::vector<Case> cases = {
      {"Apple silicon: half the memory", R"({"SPDisplaysDataType":[{"sppci_model":"Apple Chip-1"}]})", 8 * kGiB,
       "Apple Chip-1", 4096},
      {"16 GiB Apple", R"({"SPDisplaysDataType":[{"sppci_model":"Apple Chip-2 Pro","sppci_vram":"1 MB"}]})", 16 * kGiB,
       "Apple Chip-2 Pro", 8192},
      {"first adapter only",
       R"({"SPDisplaysDataType":[{"sppci_model":"Tarjeta Prueba 5500","sppci_vram":"1536 MB"},)"
       R"({"sppci_model":"Gráfica Integrada Prueba 630","sppci_vram":"128 MB"}]})",
       16 * kGiB, "Tarjeta Prueba 5500", 1536},
      {"vram in GB", R"({"SPDisplaysDataType":[{"sppci_model":"Tarjeta Prueba","sppci_vram":"4 GB"}]})", kGiB, "Tarjeta Prueba", 4096},
      {"no vram member", R"({"SPDisplaysDataType":[{"sppci_model":"Gráfica Prueba Sin Memoria"}]})", kGiB, "Gráfica Prueba Sin Memoria", std::nullopt},
      {"vram not a number", R"({"SPDisplaysDataType":[{"sppci_model":"X","sppci_vram":"lots"}]})", kGiB, "X",
       std::nullopt},
      {"empty vram", R"({"SPDisplaysDataType":[{"sppci_model":"X","sppci_vram":""}]})", kGiB, "X", std::nullopt},
      {"invalid UTF-8 is replaced, not fatal", "{\"SPDisplaysDataType\":[{\"sppci_model\":\"G\xFF\"}]}", kGiB,
       "G\xEF\xBF\xBD", std::nullopt},
      {"not JSON", "system_profiler: error", kGiB, "Integrated Graphics", std::nullopt},
      {"empty list", R"({"SPDisplaysDataType":[]})", kGiB, "Integrated Graphics", std::nullopt},
      {"no list", R"({"Other":[]})", kGiB, "Integrated Graphics", std::nullopt},
      {"model not text", R"({"SPDisplaysDataType":[{"sppci_model":5}]})", kGiB, "Integrated Graphics", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto gpu = system_info::parse_display_report(c.report, c.total_memory);
    EXPECT_EQ(gpu.name, c.gpu_name) << c.name;
    EXPECT_EQ(gpu.vram_mb, c.vram_mb) << c.name;
  }
}

}  // namespace
