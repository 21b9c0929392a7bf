/*
 * Computes SHA-256 through OpenSSL and SipHash by hand. Sha256 wraps one digest context that
 * finish() resets, and an OpenSSL failure aborts the process. SipHash comes in a one-shot form,
 * with the round counts as parameters, and in the incremental SipHasher13; both run through the
 * same helpers for setup, compression and finalization. The incremental form keeps up to seven
 * pending bytes between calls, so the way input is split does not affect the hash.
 */
#include "core/hash.h"

#include "core/encoding.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

namespace velmor::core {

// ---- SHA-256 -------------------------------------------------------------

namespace {

[[noreturn]] void digest_failed() {
  // EVP only fails here on allocation failure or a broken OpenSSL install;
  // there is no sensible digest to hand back.
  std::abort();
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) digest_failed();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) digest_failed();
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size()) digest_failed();
  // Starts a new message at once, so the same object can take update() again after finish().
  if (EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) digest_failed();
  return out;
}

std::string Sha256::finish_hex() {
  const Sha256Digest d = finish();
  return hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

// ---- SipHash -------------------------------------------------------------

namespace {

using SipState = std::array<std::uint64_t, 4>;

// b must lie between 1 and 63, because a shift by 64 is undefined. The rounds below use 13 to 32.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

SipState sip_init(std::uint64_t k0, std::uint64_t k1) {
  return {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
}

void sip_round(SipState& v) {
  v[0] += v[1]; v[1] = rotl(v[1], 13); v[1] ^= v[0]; v[0] = rotl(v[0], 32);
  v[2] += v[3]; v[3] = rotl(v[3], 16); v[3] ^= v[2];
  v[0] += v[3]; v[3] = rotl(v[3], 21); v[3] ^= v[0];
  v[2] += v[1]; v[1] = rotl(v[1], 17); v[1] ^= v[2]; v[2] = rotl(v[2], 32);
}

void sip_compress(SipState& v, std::uint64_t m, int rounds) {
  v[3] ^= m;
  for (int r = 0; r < rounds; ++r) sip_round(v);
  v[0] ^= m;
}

// The last word holds the pending bytes and, in its top byte, the length.
std::uint64_t sip_finalize(SipState v, std::uint64_t tail, std::uint64_t length, int c_rounds,
                           int d_rounds) {
  // The tail has at most seven bytes, which leaves the top byte free. The shift keeps the length
  // modulo 256: 259 bytes are recorded as 3. v is a copy, so the caller's state stays as it was.
  sip_compress(v, tail | (length << 56), c_rounds);
  v[2] ^= 0xff;
  for (int r = 0; r < d_rounds; ++r) sip_round(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

std::uint64_t load_le64(const char* p) {
  std::uint64_t m = 0;
  // Builds the word from the last byte down, which gives the same value on any host byte order:
  // bytes 01 02 followed by zeros load as 0x0201. p must have 8 readable bytes.
  for (int k = 7; k >= 0; --k) m = (m << 8) | static_cast<unsigned char>(p[k]);
  return m;
}

}  // namespace

std::uint64_t detail::siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                              std::string_view bytes) {
  SipState v = sip_init(k0, k1);
  // For 19 bytes this is 16, leaving three for the tail.
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) sip_compress(v, load_le64(bytes.data() + i), c_rounds);
  std::uint64_t tail = 0;
  // Runs backwards so that the first leftover byte ends up lowest, matching load_le64 and
  // write_u8.
  for (std::size_t i = bytes.size(); i > whole; --i)
    tail = (tail << 8) | static_cast<unsigned char>(bytes[i - 1]);
  return sip_finalize(v, tail, bytes.size(), c_rounds, d_rounds);
}

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1) : v_(sip_init(k0, k1)) {}

void SipHasher13::write_u8(std::uint8_t byte) {
  // The byte goes into the next free slot from the low end: with two bytes pending, the shift is
  // 16. ntail_ is below 8 here because a full word is compressed and cleared straight away.
  tail_ |= static_cast<std::uint64_t>(byte) << (8 * ntail_);
  ++length_;
  if (++ntail_ == 8) {
    sip_compress(v_, tail_, 1);
    tail_ = 0;
    ntail_ = 0;
  }
}

void SipHasher13::write(std::string_view bytes) {
  std::size_t i = 0;
  // Fill the pending word byte by byte, then take whole words at once.
  while (i < bytes.size() && ntail_ != 0) write_u8(static_cast<std::uint8_t>(bytes[i++]));
  // Either no bytes are pending here or the input has run out, so whole words can bypass tail_.
  // length_ must be advanced by hand, as write_u8 is not involved.
  for (; i + 8 <= bytes.size(); i += 8) {
    sip_compress(v_, load_le64(bytes.data() + i), 1);
    length_ += 8;
  }
  while (i < bytes.size()) write_u8(static_cast<std::uint8_t>(bytes[i++]));
}

// Leaves the hasher unchanged, so more bytes can be written afterwards.
std::uint64_t SipHasher13::finish() const { return sip_finalize(v_, tail_, length_, 1, 3); }

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  return detail::siphash(1, 3, k0, k1, bytes);
}

std::uint64_t siphash13_text(std::string_view text) {
  SipHasher13 h;
  h.write(text);
  // The end marker is hashed and counted like any byte: "ab" goes in as three bytes. 0xFF does not
  // occur in well-formed UTF-8, so it can't be mistaken for text.
  h.write_u8(0xFF);
  return h.finish();
}

}  // namespace velmor::core
