/*
 * Runs a Python script in a fresh temporary directory to build a small embedding model, then loads
 * the token ids and float tables it leaves there. The sample texts reach the script as JSON. Later
 * calls share one static result. From the loaded tables a test can work out the mean vector to
 * expect, and the model files can be copied into a cache directory for code that looks them up
 * there.
 */
#include "model_fixture.h"

#include "core/process.h"
#include "embeddings/model_cache.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#ifndef VELMOR_MODEL_FIXTURE_SCRIPT
#error "VELMOR_MODEL_FIXTURE_SCRIPT must name make_model_fixture.py"
#endif

namespace velmor::testing {

namespace {

// Takes the bytes as floats in the machine's own order. A file that cannot be opened gives an
// empty vector, and bytes past the last whole float are dropped: 10 bytes give 2 floats.
std::vector<float> read_floats(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

std::string long_text() {
  std::string s;
  for (int i = 0; i < 120; ++i) s += "El informe trimestral de ventas muestra crecimiento. ";
  return s;
}

}  // namespace

const std::vector<std::string>& fixture_texts() {
  static const std::vector<std::string> texts = {
      "Hola mundo",
      "Canción del niño y el pingüino",
      "   espacios    de   más   ",
      "tab\tand\nnew lines\r\n",
      "ﬁnal ① Ｈｅｌｌｏ ＡＢＣ",      // compatibility forms
      "Cafe\xCC\x81 and e\xCC\x81le\xCC\x80ve",  // combining accents
      "☃☃ snow ☃ 你好",              // characters outside the vocabulary
      "Über Änderungen berichtet",
      "",
      long_text(),                      // more than 512 tokens
  };
  return texts;
}

// Averages the table rows of the ids. For ids {2, 5}, element 0 is (table[768] + table[1920]) / 2,
// plus shift[0] when asked. The ids must be non-empty and lie inside the table; neither is checked
// here.
std::vector<float> ModelFixture::expected(const std::vector<std::int64_t>& ids, bool with_types,
                                          bool with_shift) const {
  std::vector<float> sum(384, 0.0f);
  for (std::int64_t id : ids)
    for (std::size_t j = 0; j < 384; ++j) {
      sum[j] += table[static_cast<std::size_t>(id) * 384 + j];
      if (with_shift) sum[j] += shift[j];
      if (with_types) sum[j] += types[j];
    }
  for (float& v : sum) v /= static_cast<float>(ids.size());
  return sum;
}

const ModelFixture& model_fixture() {
  static ModelFixture fixture;
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmor-model-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      failure = "mkdtemp failed";
      return;
    }
    fixture.dir = tmpl;
    // Registered after the static fixture was constructed, so it runs before the fixture's
    // destructor and dir is still valid. The error_code overload keeps a failed removal from
    // throwing during exit.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(fixture.dir, ec);
    });
    {
      // The inner scope closes the stream, so the file is complete before the script reads it.
      std::ofstream out(fixture.dir / "texts.json");
      out << nlohmann::json(fixture_texts()).dump();
    }
    core::ProcessOptions options;
    options.program = "/usr/bin/python3";
    options.args = {VELMOR_MODEL_FIXTURE_SCRIPT, fixture.dir.string(), (fixture.dir / "texts.json").string()};
    auto run = core::run_process(options);
    if (!run.ok() || !run->success()) {
      failure = run.ok() ? run->stderr_text : run.error().full_message();
      return;
    }
    std::ifstream in(fixture.dir / "peer.json");
    nlohmann::json peer = nlohmann::json::parse(in);
    fixture.bos = peer["bos"];
    fixture.eos = peer["eos"];
    fixture.unk = peer["unk"];
    fixture.peer_ids = peer["ids"].get<std::vector<std::vector<std::int64_t>>>();
    fixture.table = read_floats(fixture.dir / "emb.bin");
    fixture.shift = read_floats(fixture.dir / "shift.bin");
    fixture.types = read_floats(fixture.dir / "types.bin");
  });
  // The message outlives the single build attempt, so a later test that asks for the fixture fails
  // as well, without running the script again.
  if (!failure.empty()) ADD_FAILURE() << "model fixture: " << failure;
  return fixture;
}

void install_fixture_model(const std::filesystem::path& cache_dir, const std::string& model_file) {
  const ModelFixture& f = model_fixture();
  auto layout = embeddings::hub_layout(cache_dir, embeddings::kDefaultModelRepo);
  auto snap = layout.snapshot("main");
  std::filesystem::create_directories(snap / "onnx");
  std::filesystem::create_directories(layout.refs_main().parent_path());
  std::filesystem::copy_file(f.dir / model_file, snap / "onnx" / "model.onnx",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(f.tokenizer(), snap / "tokenizer.json", std::filesystem::copy_options::overwrite_existing);
  std::ofstream(layout.refs_main()) << "main";
}

}  // namespace velmor::testing
