#pragma once
// Hashes: SHA-256 (OpenSSL) and SipHash-1-3, the keyed 64-bit hash used for
// stable ids and fingerprints.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace velmor::core {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);
// Lower-case hex, 64 characters.
std::string sha256_hex(std::string_view bytes);

// Incremental SHA-256, for data that arrives in pieces (downloads, files).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // Ends the hash; the object is reset and can be used again.
  Sha256Digest finish();
  std::string finish_hex();

 private:
  evp_md_ctx_st* ctx_;
};

// SipHash-1-3 with the key (k0, k1): one compression round per 8-byte word,
// three finalization rounds. Writing in pieces gives the same result as one
// write of the concatenation.
class SipHasher13 {
 public:
  explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);
  void write(std::string_view bytes);
  void write_u8(std::uint8_t byte);
  // Does not change the state; more writes may follow.
  std::uint64_t finish() const;

 private:
  std::array<std::uint64_t, 4> v_;
  std::uint64_t tail_ = 0;  // pending bytes, little-endian
  std::size_t ntail_ = 0;
  std::uint64_t length_ = 0;
};

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

// The hash of a text as hashed for keys and fingerprints: zero keys, the
// text's bytes followed by the byte 0xFF.
std::uint64_t siphash13_text(std::string_view text);

namespace detail {
// SipHash-c-d of a whole message, for checking against published vectors.
std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::string_view bytes);
}  // namespace detail

}  // namespace velmor::core
