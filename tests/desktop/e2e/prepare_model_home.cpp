// Gets the HOME of an end-to-end run ready for local embeddings: the tests'
// small model in the program's model cache and the first-run marker. Run
// with that run's HOME and XDG folders in the environment.

#include "config/markers.h"
#include "embeddings/model_cache.h"
#include "model_fixture.h"


#include <iostream>

int main() {
  auto cache = velmor::embeddings::fastembed_cache_dir();
  if (!cache.ok()) {
    std::cerr << cache.error().full_message() << std::endl;
    return 1;
  }
  velmor::testing::install_fixture_model(*cache);
  auto marked = velmor::config::write_setup_marker();
  if (!marked.ok()) {
    std::cerr << marked.error().full_message() << std::endl;
    return 1;
  }
  return 0;
}
