/*
 * Builds the two typed errors of the embeddings side and turns them into the project's general
 * error. A factory fixes the kind and formats the text at once, caused_by() may then attach the
 * underlying failure, and to_error() comes last. That step maps the kind to a general one, falls
 * back on the cause's kind where the mapping gives Other, and carries the typed error as payload.
 * A cause therefore has to be attached before to_error(), or it can't influence the resulting
 * kind.
 */
#include "embeddings_v2/embedding_error.h"

#include <fmt/format.h>

namespace velmor::embeddings_v2 {

EmbeddingError EmbeddingError::database(std::string_view cause) {
  return {Kind::Database, fmt::format("Database error: {}", cause)};
}
EmbeddingError EmbeddingError::model(std::string_view cause) {
  return {Kind::Model, fmt::format("Model error: {}", cause)};
}
EmbeddingError EmbeddingError::chunking(std::string_view cause) {
  return {Kind::Chunking, fmt::format("Chunking error: {}", cause)};
}
EmbeddingError EmbeddingError::content_not_found(std::string_view source_type, std::string_view content_id) {
  return {Kind::ContentNotFound, fmt::format("Content not found: {} {}", source_type, content_id)};
}
EmbeddingError EmbeddingError::empty_content() {
  return {Kind::EmptyContent, "Empty content: cannot generate embeddings"};
}
EmbeddingError EmbeddingError::cancelled() { return {Kind::Cancelled, "Processing cancelled"}; }
EmbeddingError EmbeddingError::queue_full(std::size_t pending) {
  return {Kind::QueueFull, fmt::format("Queue full: {} items pending", pending)};
}
EmbeddingError EmbeddingError::invalid_dimension(std::size_t expected, std::size_t got) {
  return {Kind::InvalidDimension, fmt::format("Invalid embedding dimension: expected {}, got {}", expected, got)};
}
EmbeddingError EmbeddingError::storage(std::string_view cause) {
  return {Kind::Storage, fmt::format("Storage error: {}", cause)};
}
EmbeddingError EmbeddingError::timeout(std::string_view what) {
  return {Kind::Timeout, fmt::format("Timeout processing: {}", what)};
}

namespace {

// Other means "no general meaning of its own" and lets kind_with_cause() look at the cause.
// Database, Model, Chunking, QueueFull and Storage get there through the default, as would a new
// kind until it has its own case.
core::ErrorKind general_kind(EmbeddingError::Kind kind) {
  switch (kind) {
    case EmbeddingError::Kind::Cancelled: return core::ErrorKind::Cancelled;
    case EmbeddingError::Kind::Timeout: return core::ErrorKind::Timeout;
    case EmbeddingError::Kind::ContentNotFound: return core::ErrorKind::NotFound;
    case EmbeddingError::Kind::EmptyContent:
    case EmbeddingError::Kind::InvalidDimension: return core::ErrorKind::InvalidInput;
    default: return core::ErrorKind::Other;
  }
}

// Database, DuplicateContent and MigrationRequired fall to Other here, so their general kind
// depends on the attached cause.
core::ErrorKind general_kind(StorageError::Kind kind) {
  switch (kind) {
    case StorageError::Kind::ContentNotFound: return core::ErrorKind::NotFound;
    case StorageError::Kind::Serialization: return core::ErrorKind::Parse;
    case StorageError::Kind::InvalidContent: return core::ErrorKind::InvalidInput;
    case StorageError::Kind::BackendUnavailable: return core::ErrorKind::Unsupported;
    default: return core::ErrorKind::Other;
  }
}

// A case's own kind first; otherwise the kind of what caused it.
core::ErrorKind kind_with_cause(core::ErrorKind own, const std::optional<core::Error>& cause) {
  // Own Other with a Timeout cause gives Timeout; own NotFound with that same cause stays
  // NotFound; Other without a cause stays Other.
  return own == core::ErrorKind::Other && cause ? cause->kind() : own;
}

}  // namespace

// Callable only on an rvalue, so it chains straight onto a factory call; a named error needs
// std::move first. The text stays as the factory made it, and a second call replaces the earlier
// cause.
EmbeddingError EmbeddingError::caused_by(core::Error cause) && {
  cause_ = std::move(cause);
  return std::move(*this);
}

// The typed error rides along, so a caller can still read its exact case.
core::Error EmbeddingError::to_error() const {
  // Only message_ becomes the text; the cause's own wording is not appended and has to be read
  // through the payload's cause().
  return core::Error(message_, kind_with_cause(general_kind(kind_), cause_)).with_payload(*this);
}

StorageError StorageError::caused_by(core::Error cause) && {
  cause_ = std::move(cause);
  return std::move(*this);
}

StorageError StorageError::database(std::string_view cause) {
  return {Kind::Database, fmt::format("Database error: {}", cause)};
}
StorageError StorageError::serialization(std::string_view cause) {
  return {Kind::Serialization, fmt::format("Serialization error: {}", cause)};
}
StorageError StorageError::content_not_found(std::string_view source_type, std::string_view content_id) {
  return {Kind::ContentNotFound, fmt::format("Content not found: {} {}", source_type, content_id)};
}
StorageError StorageError::duplicate_content(std::string_view source_type, std::string_view content_id) {
  return {Kind::DuplicateContent, fmt::format("Duplicate content: {} {}", source_type, content_id)};
}
StorageError StorageError::invalid_content(std::string_view cause) {
  return {Kind::InvalidContent, fmt::format("Invalid content: {}", cause)};
}
StorageError StorageError::backend_unavailable(std::string_view source_type) {
  return {Kind::BackendUnavailable, fmt::format("Storage backend not available for {}", source_type)};
}
StorageError StorageError::migration_required(std::string_view what) {
  return {Kind::MigrationRequired, fmt::format("Migration required: {}", what)};
}

core::Error StorageError::to_error() const {
  return core::Error(message_, kind_with_cause(general_kind(kind_), cause_)).with_payload(*this);
}

}  // namespace velmor::embeddings_v2
