#pragma once
// A multipart/form-data body (RFC 7578) built in memory, sent through the
// one HTTP client with its Content-Length.

#include "core/result.h"

#include <string>
#include <string_view>

namespace velmor::mcp_servers::imagegen {

class MultipartForm {
 public:
  // A random boundary.
  static core::Result<MultipartForm> create();
  explicit MultipartForm(std::string boundary) : boundary_(std::move(boundary)) {}

  void add_text(std::string_view name, std::string_view value);
  void add_file(std::string_view name, std::string_view file_name, std::string_view media_type,
                std::string_view bytes);

  // "multipart/form-data; boundary=..."
  std::string content_type() const;
  // The body with its closing delimiter; the form is spent.
  std::string finish();

 private:
  void open_part(std::string_view name);
  std::string boundary_;
  std::string body_;
};

}  // namespace velmor::mcp_servers::imagegen
