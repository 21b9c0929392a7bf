/*
 * Builds an upload body by appending to one string: each added part writes its delimiter, headers
 * and content at once, and finish writes the closing delimiter. Parts therefore go out in the
 * order of the calls.
 */
#include "mcp_servers/internal/imagegen/multipart.h"

#include "core/encoding.h"
#include "core/random.h"

namespace velmor::mcp_servers::imagegen {
namespace {

// Quotes, CR and LF cannot stand in a quoted parameter; they go percent-encoded.
std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out + "\"";
}

}  // namespace

// 16 random bytes become 32 hex digits, so the boundary has 39 characters, within the 70 that MIME
// allows. Content is not searched for it; randomness keeps the two apart.
core::Result<MultipartForm> MultipartForm::create() {
  VELMOR_ASSIGN_OR_RETURN(std::string random, core::secure_random_bytes(16));
  return MultipartForm("velmor-" + core::hex_encode(random));
}

// Leaves the header line open so that add_file can append a filename; the caller ends the headers
// with a blank line.
void MultipartForm::open_part(std::string_view name) {
  body_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=" + quoted(name);
}

void MultipartForm::add_text(std::string_view name, std::string_view value) {
  open_part(name);
  body_ += "\r\n\r\n";
  body_.append(value);
  body_ += "\r\n";
}

void MultipartForm::add_file(std::string_view name, std::string_view file_name, std::string_view media_type,
                             std::string_view bytes) {
  open_part(name);
  body_ += "; filename=" + quoted(file_name) + "\r\nContent-Type: " + std::string(media_type) + "\r\n\r\n";
  body_.append(bytes);
  body_ += "\r\n";
}

std::string MultipartForm::content_type() const { return "multipart/form-data; boundary=" + boundary_; }

std::string MultipartForm::finish() {
  body_ += "--" + boundary_ + "--\r\n";
  return std::move(body_);
}

}  // namespace velmor::mcp_servers::imagegen
