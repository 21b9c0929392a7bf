// Gets the HOME of an end-to-end run ready for local embeddings: the tests'
// small model in the program's model cache and the first-run marker (not
// with "--no-marker", for a run that goes through the first-run setup).
// "--hub-sizes" instead lays out files of the model hub's sizes (holes, never
// read), so the setup finds the embedding model installed; a later
// "--no-marker" puts the small model in their place. Run with that run's
// HOME and XDG folders in the environment.

#include "config/markers.h"
#include "embeddings/model_cache.h"
#include "model_fixture.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string_view>

namespace fs = std::filesystem;

namespace {

void lay_out_hub_sizes(const fs::path& cache) {
  const auto layout = velmor::embeddings::hub_layout(cache, velmor::embeddings::kDefaultModelRepo);
  const fs::path snap = layout.snapshot("main");
  for (const auto& file : velmor::embeddings::default_model_files()) {
    const fs::path path = snap / file.name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << (path.extension() == ".json" ? "{}" : "");
    // JSON files stay valid with the spaces; the rest is a hole.
    if (path.extension() == ".json") {
      std::ofstream(path, std::ios::binary | std::ios::app) << std::string(file.size - 2, ' ');
    } else {
      fs::resize_file(path, file.size);
    }
  }
  fs::create_directories(layout.refs_main().parent_path());
  std::ofstream(layout.refs_main()) << "main";
}

}  // namespace

int main(int argc, char** argv) {
  auto cache = velmor::embeddings::fastembed_cache_dir();
  if (!cache.ok()) {
    std::cerr << cache.error().full_message() << std::endl;
    return 1;
  }
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "--hub-sizes") {
    lay_out_hub_sizes(*cache);
    return 0;
  }
  velmor::testing::install_fixture_model(*cache);
  if (mode == "--no-marker") return 0;
  auto marked = velmor::config::write_setup_marker();
  if (!marked.ok()) {
    std::cerr << marked.error().full_message() << std::endl;
    return 1;
  }
  return 0;
}
