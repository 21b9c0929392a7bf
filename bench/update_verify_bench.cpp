// Benchmark (not a test): verifies a signed 100 MB update package with the
// updater's verifier, beside `minisign -V` on the same file and signature in
// the same run, prehashed, and the largest package the legacy form may sign
// (kLegacySignatureLimit) in that form, alternating.

#include "updater/minisign.h"

#include <fmt/format.h>

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, which is
// then left to the parsers in main to judge.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The command goes through the shell, which is why main puts single quotes around each path. Any
// exit status but zero counts as failure.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return 1;
  char pattern[] = "/tmp/velmor-update-bench-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so the pattern has to be a writable
  // array and `dir` can only be built after this call.
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir(pattern);
  const fs::path large = dir / "package.tar.gz";
  const fs::path small = dir / "small.tar.gz";
  // Shifting by 20 turns bytes into whole MiB and rounds down, so the small package cannot exceed
  // the limit.
  constexpr int kLegacyMiB = static_cast<int>(velmor::updater::kLegacySignatureLimit >> 20);
  for (const auto& [file, mib] : {std::pair{large, 100}, std::pair{small, kLegacyMiB}}) {
    std::ofstream out(file, std::ios::binary);
    // The fixed seed starts again for each file, so every run signs and verifies the same bytes.
    // The data is random, not a real archive.
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    for (int i = 0; i < mib; ++i) {
      for (auto& v : block) v = random();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  const std::string q = "'";
  // -W makes a key without a password; otherwise minisign would stop to ask for one here and at
  // each signing.
  if (!run("minisign -G -W -p " + q + (dir / "k.pub").string() + q + " -s " + q + (dir / "k.key").string() + q +
           " >/dev/null"))
    return 1;
  auto key = velmor::updater::parse_public_key_text(read_file(dir / "k.pub"));
  if (!key.ok()) return 1;
  constexpr int kRounds = 5;
  for (const bool legacy : {false, true}) {
    const fs::path& package = legacy ? small : large;
    const double mb = legacy ? kLegacyMiB : 100;
    const fs::path sig = dir / (legacy ? "legacy.minisig" : "prehashed.minisig");
    // -l asks minisign for the legacy signature, made over the file itself rather than over its
    // hash. Signing happens before any clock starts.
    if (!run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + q + (dir / "k.key").string() + q + " -x " +
             q + sig.string() + q + " -m " + q + package.string() + q + " >/dev/null"))
      return 1;
    auto signature = velmor::updater::parse_signature_text(read_file(sig));
    if (!signature.ok()) return 1;
    const std::string tool = "minisign -V -q -p " + q + (dir / "k.pub").string() + q + " -x " + q + sig.string() +
                             q + " -m " + q + package.string() + q;
    std::vector<double> ours, theirs;
    for (int i = 0; i < kRounds; ++i) {
      auto start = Clock::now();
      // A failed verification ends the run, so a quick rejection can never pass for a fast result.
      // Both sides verify in each round, so a slow spell of the machine touches both.
      if (!velmor::updater::verify_file(package, *key, *signature).ok()) return 1;
      ours.push_back(seconds_since(start));
      start = Clock::now();
      // This time includes starting a shell and the minisign process, which the in-process
      // verifier does not pay.
      if (!run(tool)) return 1;
      theirs.push_back(seconds_since(start));
    }
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    // With five sorted rounds, index 5 / 2 = 2 is the third value, the true median.
    fmt::print("{:9} {:.0f} MB: verifier median {:.3f} s ({:.0f} MB/s), minisign -V median {:.3f} s ({:.0f} MB/s)\n",
               legacy ? "legacy" : "prehashed", mb, ours[kRounds / 2], mb / ours[kRounds / 2], theirs[kRounds / 2],
               mb / theirs[kRounds / 2]);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
