// Gets the HOME of an end-to-end run ready for local embeddings: the tests'
// small model in the program's model cache and the first-run marker (not
// with "--no-marker", for a run that goes through the first-run setup). Run
// with that run's HOME and XDG folders in the environment.

#include "config/markers.h"
#include "embeddings/model_cache.h"
#include "model_fixture.h"


#include <iostream>
#include <string_view>

int main(int argc, char** argv) {
  auto cache = velmor::embeddings::fastembed_cache_dir();
  if (!cache.ok()) {
    std::cerr << cache.error().full_message() << std::endl;
    return 1;
  }
  velmor::testing::install_fixture_model(*cache);
  if (argc > 1 && std::string_view(argv[1]) == "--no-marker") return 0;
  auto marked = velmor::config::write_setup_marker();
  if (!marked.ok()) {
    std::cerr << marked.error().full_message() << std::endl;
    return 1;
  }
  return 0;
}
