/*
 * Pairs a failure kind with a raw detail string; the named factories fill both through the
 * constructor, and the prefixed text is made only when message() or to_string() is called.
 */
#pragma once
// The error of setting up the unified embeddings store.

#include <string>

namespace velmor::embeddings_v2 {

class EmbeddingsInitError {
 public:
  enum class Kind { SchemaMigration, ChunkerInit, MissingDependency, Database };

  // Pass the detail without a prefix: message() adds the one for the kind, so a prefix given here
  // would appear twice.
  EmbeddingsInitError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  static EmbeddingsInitError schema_migration(std::string d) { return {Kind::SchemaMigration, std::move(d)}; }
  static EmbeddingsInitError chunker_init(std::string d) { return {Kind::ChunkerInit, std::move(d)}; }
  static EmbeddingsInitError missing_dependency(std::string d) { return {Kind::MissingDependency, std::move(d)}; }
  static EmbeddingsInitError database(std::string d) { return {Kind::Database, std::move(d)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

  // "Schema migration failed: {}", "Database error: {}", ...
  std::string message() const;
  std::string to_string() const { return message(); }

 private:
  Kind kind_;
  std::string detail_;
};

}  // namespace velmor::embeddings_v2
