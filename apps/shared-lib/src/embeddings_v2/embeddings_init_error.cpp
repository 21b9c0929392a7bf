/*
 * Puts the text together on each call from the kind's fixed prefix and the stored detail; a value
 * outside the enum yields the detail alone.
 */
#include "embeddings_v2/embeddings_init_error.h"

namespace velmor::embeddings_v2 {

std::string EmbeddingsInitError::message() const {
  switch (kind_) {
    case Kind::SchemaMigration: return "Schema migration failed: " + detail_;
    case Kind::ChunkerInit: return "Chunker initialization failed: " + detail_;
    case Kind::MissingDependency: return "Missing dependency: " + detail_;
    case Kind::Database: return "Database error: " + detail_;
  }
  return detail_;
}

}  // namespace velmor::embeddings_v2
