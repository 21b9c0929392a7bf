#pragma once
// The errors of the embeddings side, each with its fixed text.

#include "core/result.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::embeddings_v2 {

class EmbeddingError {
 public:
  enum class Kind {
    Database,
    Model,
    Chunking,
    ContentNotFound,
    EmptyContent,
    Cancelled,
    QueueFull,
    InvalidDimension,
    Storage,
    Timeout,
  };

  static EmbeddingError database(std::string_view cause);
  static EmbeddingError model(std::string_view cause);
  static EmbeddingError chunking(std::string_view cause);
  static EmbeddingError content_not_found(std::string_view source_type, std::string_view content_id);
  static EmbeddingError empty_content();
  static EmbeddingError cancelled();
  static EmbeddingError queue_full(std::size_t pending);
  static EmbeddingError invalid_dimension(std::size_t expected, std::size_t got);
  static EmbeddingError storage(std::string_view cause);
  static EmbeddingError timeout(std::string_view what);

  // The failure this one stands for, kept whole (its kind, data and chain).
  EmbeddingError caused_by(core::Error cause) &&;
  const core::Error* cause() const { return cause_ ? &*cause_ : nullptr; }

  Kind kind() const { return kind_; }
  // "Database error: {}", "Processing cancelled", ...
  const std::string& message() const { return message_; }
  // As a project error: the text above; Cancelled, Timeout and
  // ContentNotFound keep their meaning in the error's kind, and the other
  // cases take the kind of their cause (a full disk, an interrupted statement).
  core::Error to_error() const;

 private:
  EmbeddingError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
  std::optional<core::Error> cause_;
};

class StorageError {
 public:
  enum class Kind {
    Database,
    Serialization,
    ContentNotFound,
    DuplicateContent,
    InvalidContent,
    BackendUnavailable,
    MigrationRequired,
  };

  static StorageError database(std::string_view cause);
  static StorageError serialization(std::string_view cause);
  static StorageError content_not_found(std::string_view source_type, std::string_view content_id);
  static StorageError duplicate_content(std::string_view source_type, std::string_view content_id);
  static StorageError invalid_content(std::string_view cause);
  static StorageError backend_unavailable(std::string_view source_type);
  static StorageError migration_required(std::string_view what);

  // The failure this one stands for, kept whole (its kind, data and chain).
  StorageError caused_by(core::Error cause) &&;
  const core::Error* cause() const { return cause_ ? &*cause_ : nullptr; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The text above; a case without a kind of its own takes its cause's.
  core::Error to_error() const;

 private:
  StorageError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
  std::optional<core::Error> cause_;
};

}  // namespace velmor::embeddings_v2
