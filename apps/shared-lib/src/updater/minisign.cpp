/*
 * Parses minisign keys and signatures and checks a file against them. Each text is split into
 * lines, its key or signature lines are decoded from base64, and the fields are cut out at fixed
 * offsets; the setting and manifest forms first lose an outer base64 layer. verify_file compares
 * the key ids, builds the signed message from the file (its hash or its contents) and checks two
 * signatures with the same key. signed_version only reads the trusted comment and does no checking
 * of its own.
 */
#include "updater/minisign.h"

#include <fmt/format.h>
#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace velmor::updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The static runs sodium_init once, even with several threads, and keeps its result, so a failure
// lasts for the life of the process. A repeated initialisation answers 1, which is why only
// negative values count as errors.
core::Status ensure_sodium() {
  static const int ready = sodium_init();
  if (ready < 0) return core::Error("The signature library could not be initialised");
  return core::ok();
}

core::Result<std::vector<unsigned char>> decode_base64(std::string_view text, std::string_view what) {
  std::vector<unsigned char> out(text.size());
  std::size_t length = 0;
  // Decoded bytes never outnumber the characters, so text.size() is room enough: a key line of 56
  // characters gives 42 bytes. White space is skipped, and with no end pointer passed, any other
  // leftover character makes the call fail.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return core::Error(fmt::format("Invalid {}: not base64", what));
  out.resize(length);
  return out;
}

// The lines are views into `text`, which must outlive them. Empty lines at the end are dropped,
// but those in between stay and count: "a\r\nb\n\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Reads N bytes without a check, so callers test the decoded size first.
template <std::size_t N>
void copy_into(std::array<unsigned char, N>& out, const unsigned char* from) {
  std::copy(from, from + N, out.begin());
}

core::Result<std::string> base64_text(std::string_view base64, std::string_view what) {
  VELMOR_ASSIGN_OR_RETURN(auto bytes, decode_base64(base64, what));
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// The id is stored least significant byte first, hence the reverse walk: bytes 01 02 03 04 05 06
// 07 08 print as 0807060504030201.
std::string key_id_text(const std::array<unsigned char, 8>& id) {
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

core::Result<MinisignPublicKey> parse_public_key_text(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return core::Error("Invalid public key: expected a comment line and a key line");
  VELMOR_ASSIGN_OR_RETURN(auto bytes, decode_base64(lines[1], "public key"));
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which gives the offsets
  // 2 and 10 below.
  if (bytes.size() != 42 || bytes[0] != 'E' || bytes[1] != 'd')
    return core::Error("Invalid public key: not an Ed25519 minisign key");
  MinisignPublicKey key;
  copy_into(key.key_id, bytes.data() + 2);
  copy_into(key.key, bytes.data() + 10);
  return key;
}

core::Result<MinisignPublicKey> parse_public_key_setting(std::string_view base64_text_value) {
  if (base64_text_value.empty()) return core::Error("No update public key is configured");
  VELMOR_ASSIGN_OR_RETURN(std::string text, base64_text(base64_text_value, "public key"));
  return parse_public_key_text(text);
}

core::Result<MinisignSignature> parse_signature_text(std::string_view text) {
  const auto lines = lines_of(text);
  // The trusted prefix includes its space, so what follows it is exactly the text that the global
  // signature covers.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return core::Error("Invalid signature: expected the four lines of a minisign signature");
  VELMOR_ASSIGN_OR_RETURN(auto sig, decode_base64(lines[1], "signature"));
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. The second letter
  // picks the form, and verify_file hashes the file only for 'D'.
  if (sig.size() != 74 || sig[0] != 'E' || (sig[1] != 'd' && sig[1] != 'D'))
    return core::Error("Invalid signature: unsupported signature algorithm");
  VELMOR_ASSIGN_OR_RETURN(auto global, decode_base64(lines[3], "signature"));
  if (global.size() != 64) return core::Error("Invalid signature: bad global signature");
  MinisignSignature s;
  s.prehashed = sig[1] == 'D';
  copy_into(s.key_id, sig.data() + 2);
  copy_into(s.signature, sig.data() + 10);
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_into(s.global_signature, global.data());
  return s;
}

core::Result<MinisignSignature> parse_signature_base64(std::string_view base64_text_value) {
  VELMOR_ASSIGN_OR_RETURN(std::string text, base64_text(base64_text_value, "signature"));
  return parse_signature_text(text);
}

core::Status verify_file(const std::filesystem::path& file, const MinisignPublicKey& key,
                         const MinisignSignature& signature) {
  VELMOR_TRY(ensure_sodium());
  // The id is only a label: a mismatch gives a clear message early, but the proof is in the two
  // checks further down.
  if (signature.key_id != key.key_id)
    return core::Error(fmt::format("The signature was made with another key (key id {}, expected {})",
                                   key_id_text(signature.key_id), key_id_text(key.key_id)));
  auto unreadable = [&] { return core::Error(fmt::format("Failed to read the update package {}", file.string())); };
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unreadable();
  // Closes the descriptor on every return below.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  struct stat st {};
  // Asks the open descriptor and not the path, so the type and size belong to the very file that
  // is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return unreadable();
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The legacy form signs the whole file at once, so it has to be in memory:
  // only small files may carry it.
  if (!signature.prehashed && size > kLegacySignatureLimit)
    return core::Error(fmt::format(
        "The update package ({} bytes) is too large for a legacy signature (at most {} bytes); it must be signed "
        "prehashed",
        size, kLegacySignatureLimit));

  std::vector<unsigned char> message;
  if (signature.prehashed) {
    crypto_generichash_state state;
    // No key, and the longest output (64 bytes); the final call must ask for the same length.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    // One buffer of 1 MiB is reused, so memory use does not grow with the package.
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
      const ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return unreadable();
      if (got == 0) break;
      crypto_generichash_update(&state, buffer.data(), static_cast<unsigned long long>(got));
    }
    message.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash_final(&state, message.data(), message.size());
  } else {
    message.resize(size);
    std::size_t done = 0;
    // read may give less than asked for, so it repeats until the size from fstat is reached. An
    // end of file before that means the file has shrunk, and is an error.
    while (done < message.size()) {
      const ssize_t got = ::read(fd, message.data() + done, message.size() - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return unreadable();
      done += static_cast<std::size_t>(got);
    }
  }
  // The message is the 64-byte hash or the whole file, depending on the form; libsodium answers 0
  // for a match.
  if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(), key.key.data()) != 0)
    return core::Error("The update package's signature does not verify");
  // The trusted comment is signed together with the signature.
  std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
  // The signature's bytes come first, then the comment: "velmor 1.2.3" makes 64 + 12 = 76 bytes.
  // This ties the comment to this one signature, so it cannot be moved to another.
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return core::Error("The update signature's trusted comment does not verify");
  return core::ok();
}

// The version runs from the prefix to the next space or tab, or to the end: "velmor 1.2.3\tx"
// gives 1.2.3. A second space after the product name leaves an empty version, so the answer is
// none.
std::optional<std::string> signed_version(const MinisignSignature& signature) {
  std::string_view comment = signature.trusted_comment;
  if (!comment.starts_with(kSignedProduct)) return std::nullopt;
  comment.remove_prefix(kSignedProduct.size());
  const auto end = comment.find_first_of(" \t");
  std::string_view version = comment.substr(0, end);
  if (version.empty()) return std::nullopt;
  return std::string(version);
}

}  // namespace velmor::updater
