#pragma once
// Verification of minisign signatures. The key and signature texts are
// parsed here; the cryptography is libsodium's (Ed25519, BLAKE2b-512 for
// the prehashed form). A signature passes only when its key id is the
// key's, the file's signature verifies and the global signature over the
// signature and its trusted comment verifies too.

#include "core/result.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::updater {

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": over the file's BLAKE2b-512; "Ed": over the file
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// The key file's text: an untrusted comment line and the key line.
core::Result<MinisignPublicKey> parse_public_key_text(std::string_view text);
// The setting's form: the base64 of that text.
core::Result<MinisignPublicKey> parse_public_key_setting(std::string_view base64_text);

// The .minisig file's text (four lines).
core::Result<MinisignSignature> parse_signature_text(std::string_view text);
// The manifest's form: the base64 of that text.
core::Result<MinisignSignature> parse_signature_base64(std::string_view base64_text);

// The legacy form signs the file itself, which must then be read whole:
// larger files are refused unread and need the prehashed form.
inline constexpr std::uint64_t kLegacySignatureLimit = 8u << 20;

// Verifies `file`: streamed for the prehashed form, read whole (up to
// kLegacySignatureLimit) for the legacy one.
core::Status verify_file(const std::filesystem::path& file, const MinisignPublicKey& key,
                         const MinisignSignature& signature);

// The release signs its version into the trusted comment as
// "velmor <version>" (other tab-separated fields may follow).
inline constexpr std::string_view kSignedProduct = "velmor ";

// The version a signature's trusted comment names; none when it names none.
// Only meaningful after verify_file passed (the comment is signed).
std::optional<std::string> signed_version(const MinisignSignature& signature);

// The key id as minisign prints it (upper-case hex, most significant first).
std::string key_id_text(const std::array<unsigned char, 8>& id);

}  // namespace velmor::updater
