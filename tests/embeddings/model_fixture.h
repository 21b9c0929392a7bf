#pragma once
// The small model of the embedding tests, built once per test program by
// make_model_fixture.py with Debian's python3-onnx and python3-sentencepiece:
// a Unigram tokenizer.json, ONNX models over one embedding table, the table,
// and the token ids the trained tokenizer's own encoder gives for texts().

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velmor::testing {

struct ModelFixture {
  std::filesystem::path dir;
  std::vector<std::vector<std::int64_t>> peer_ids;  // one list per text, no special tokens
  std::int64_t bos = 0, eos = 0, unk = 0;
  std::vector<float> table;  // rows of 384
  std::vector<float> shift;  // added to every unmasked position
  std::vector<float> types;  // two rows of 384, indexed by token type

  std::filesystem::path model() const { return dir / "model.onnx"; }
  std::filesystem::path tokenizer() const { return dir / "tokenizer.json"; }
  // The pooled, unnormalised vector the models answer for these ids (with
  // the types row 0 added when `with_types`).
  std::vector<float> expected(const std::vector<std::int64_t>& ids, bool with_types = false,
                              bool with_shift = true) const;
};

// The texts whose peer ids the fixture holds, in order.
const std::vector<std::string>& fixture_texts();

// Builds the fixture on first use; fails the test when it cannot.
const ModelFixture& model_fixture();

// Writes the fixture's model and tokenizer into the hub layout under
// `cache_dir` (refs/main -> "main"), with `model_file` as onnx/model.onnx.
void install_fixture_model(const std::filesystem::path& cache_dir, const std::string& model_file = "model.onnx");

}  // namespace velmor::testing
