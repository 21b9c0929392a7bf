/*
 * Wraps libuuid around a plain 16-byte array, copying the bytes across at each call so that its
 * types stay out of the header.
 */
#include "kestrun/uuid.h"

#include <uuid/uuid.h>

#include <cstring>

namespace kestrun {

Uuid Uuid::new_v4() {
  Uuid id;
  uuid_t raw;
  uuid_generate_random(raw);
  std::memcpy(id.bytes.data(), raw, 16);
  return id;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  // uuid_parse reads a C string, and a string_view need not end in a NUL, so the text is copied
  // and terminated.
  char buffer[37];
  std::memcpy(buffer, text.data(), 36);
  buffer[36] = '\0';
  uuid_t raw;
  if (uuid_parse(buffer, raw) != 0) return std::nullopt;
  Uuid id;
  std::memcpy(id.bytes.data(), raw, 16);
  return id;
}

std::string Uuid::to_string() const {
  uuid_t raw;
  std::memcpy(raw, bytes.data(), 16);
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

bool Uuid::is_nil() const {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

}  // namespace kestrun

std::size_t std::hash<kestrun::Uuid>::operator()(const kestrun::Uuid& id) const noexcept {
  std::uint64_t a, b;
  std::memcpy(&a, id.bytes.data(), 8);
  std::memcpy(&b, id.bytes.data() + 8, 8);
  // Without the multiplication, swapped halves would collide and every id with two equal halves
  // would hash to 0.
  return static_cast<std::size_t>(a ^ (b * 0x9e3779b97f4a7c15ULL));
}
