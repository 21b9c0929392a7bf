#pragma once
// 128-bit identifiers of runs and steps.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A random (version 4) id.
  static Uuid new_v4();
  // Reads the 36-character hyphenated form; none when malformed.
  static std::optional<Uuid> parse(std::string_view text);

  // 36 characters, lower-case hex, hyphens after digits 8, 12, 16 and 20.
  std::string to_string() const;
  bool is_nil() const;

  auto operator<=>(const Uuid&) const = default;
};

}  // namespace kestrun

template <>
struct std::hash<kestrun::Uuid> {
  std::size_t operator()(const kestrun::Uuid& id) const noexcept;
};
