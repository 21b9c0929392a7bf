#pragma once
// A desktop full-text indexer over the bench's own texts, as the keyword
// search's outside anchor: recoll (recollindex + recollq), each text one
// file, its configuration in the bench's scratch folder.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace velmor::bench {

class RecollAnchor {
 public:
  // Writes the texts and indexes them; nullopt (with the reason in `why`)
  // when recoll is not installed or the index fails.
  static std::optional<RecollAnchor> build(const std::filesystem::path& dir, const std::vector<std::string>& texts,
                                           std::string& why);

  // The exact number of texts holding `word` (recollq -E), outside the timing.
  std::optional<std::size_t> hits(const std::string& word) const;
  // One whole recollq run for the top `limit` of `word`, start included.
  double run_ms(const std::string& word, std::size_t limit) const;

  const std::filesystem::path& recollq() const { return recollq_; }

  double index_s = 0;
  std::filesystem::path conf;

 private:
  std::filesystem::path recollq_;
};

// recoll's own query library in a Python process of its own (the Debian
// package ships no C++ headers): each query timed inside that process on a
// database opened once, the top `limit` fetched.
class RecollInProcess {
 public:
  static std::optional<RecollInProcess> start(const std::filesystem::path& conf, std::size_t limit);
  RecollInProcess(RecollInProcess&& other) noexcept;
  RecollInProcess& operator=(RecollInProcess&&) = delete;
  ~RecollInProcess();

  struct Answer {
    double ms = 0;
    std::size_t fetched = 0;
  };
  std::optional<Answer> query(const std::string& word);

 private:
  RecollInProcess() = default;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string pending_;
};

}  // namespace velmor::bench
