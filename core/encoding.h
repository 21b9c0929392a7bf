#pragma once
// Byte-to-text encodings: URL percent-encoding, base64 and hex.

#include "core/result.h"

#include <string>
#include <string_view>

namespace velmor::core {

// ---- Percent-encoding ----------------------------------------------------

// Keeps A-Z a-z 0-9 "-" "." "_" "~" and the bytes of `also_keep`; every
// other byte becomes "%XX" (upper case). The form of one path segment and of
// one query value.
std::string percent_encode(std::string_view bytes, std::string_view also_keep = {});

// application/x-www-form-urlencoded: keeps A-Z a-z 0-9 "*" "-" "." "_", a
// space becomes "+", every other byte "%XX".
std::string form_urlencode(std::string_view bytes);

// "%" with two hex digits becomes that byte; any other "%" stays as it is;
// "+" is not changed. The result is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text);

// The form-urlencoded reading: "+" is a space, then percent_decode, then
// ill-formed UTF-8 becomes U+FFFD.
std::string form_urldecode(std::string_view text);

// ---- Base64 --------------------------------------------------------------

// Standard alphabet, with "=" padding.
std::string base64_encode(std::string_view bytes);
// Strict: standard alphabet, canonical padding, no white space, unused bits of
// the last character zero. Errors (Parse) "Invalid symbol {byte}, offset {i}.",
// "Invalid input length.", "Invalid padding.", "Invalid last symbol {byte},
// offset {i}.".
Result<std::string> base64_decode(std::string_view text);

// URL-safe alphabet ("-" and "_"), no padding (PKCE, JWT parts).
std::string base64url_encode(std::string_view bytes);
// Strict like base64_decode, URL-safe alphabet, padding refused.
Result<std::string> base64url_decode(std::string_view text);

// ---- Hex -----------------------------------------------------------------

// Lower-case, two digits per byte.
std::string hex_encode(std::string_view bytes);

}  // namespace velmor::core
