/*
 * Checks hashes against fixed vectors, and random values by their shape and by not repeating.
 * SHA-256 and SipHash are each run in one call and through an incremental hasher, which must agree
 * however the input is cut. Further tests cover the text form of SipHash, version 4 UUIDs and
 * secure random bytes.
 */
#include "core/hash.h"

#include "core/random.h"
#include "core/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace velmor::core {
namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // These 56 bytes no longer fit in one 64-byte block with the padding and length, so the digest
  // takes a second block.
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  const Sha256Digest raw = sha256("abc");
  EXPECT_EQ(raw[0], 0xba);
  EXPECT_EQ(raw[31], 0xad);
}

TEST(Sha256, PiecesGiveTheSameDigestAndTheHasherResets) {
  Sha256 h;
  h.update("ab");
  h.update("");
  h.update("c");
  EXPECT_EQ(h.finish_hex(), sha256_hex("abc"));
  // Nothing is called between finish_hex() and this update, so finishing alone must bring the
  // hasher back to its starting state.
  h.update("abc");
  EXPECT_EQ(h.finish(), sha256("abc"));
}

// Key 00 01 .. 0f as (k0, k1), little-endian halves.
constexpr std::uint64_t kK0 = 0x0706050403020100ULL;
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

// The first byte is zero, so callers must pass the string with its size and not as a C string.
std::string counting(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST(SipHash, RoundStructureMatchesPublishedSipHash24Vectors) {
  // The reference paper's vectors: key 00..0f, message 00..len-1.
  EXPECT_EQ(detail::siphash(2, 4, kK0, kK1, ""), 0x726fdb47dd0e0e31ULL);
  // Fifteen bytes make one full 8-byte word and a tail of seven, so both paths through the message
  // are covered.
  EXPECT_EQ(detail::siphash(2, 4, kK0, kK1, counting(15)), 0xa129ca6149be45e5ULL);
}

TEST(SipHash, SipHash13Vectors) {
  struct Case {
    std::uint64_t k0, k1;
    std::string message;
    std::uint64_t want;
  };
  // SipHash reads 8-byte words, so the lengths sit on both sides of a word's end: 7, 8 and 9, then
  // 15 and 16. Length 63 is seven words and a tail of seven.
  const Case cases[] = {
      {kK0, kK1, counting(0), 0xabac0158050fc4dcULL},
      {kK0, kK1, counting(1), 0xc9f49bf37d57ca93ULL},
      {kK0, kK1, counting(7), 0xd3927d989bb11140ULL},
      {kK0, kK1, counting(8), 0x369095118d299a8eULL},
      {kK0, kK1, counting(9), 0x25a48eb36c063de4ULL},
      {kK0, kK1, counting(15), 0xd320d86d2a519956ULL},
      {kK0, kK1, counting(16), 0xcc4fdd1a7d908b66ULL},
      {kK0, kK1, counting(63), 0x9d199062b7bbb3a8ULL},
      {0, 0, "", 0xd1fba762150c532cULL},
      {0, 0, "hello", 0xe2e77b41cb4e1f9eULL},
      {0, 0, "abcdefgh", 0x3f7b849c0b8e35eaULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(siphash13(c.k0, c.k1, c.message), c.want) << c.message.size();
    SipHasher13 h(c.k0, c.k1);
    h.write(c.message);
    EXPECT_EQ(h.finish(), c.want) << c.message.size();
  }
}

TEST(SipHash, WritesInPiecesEqualOneWrite) {
  const std::string msg = counting(63);
  const std::uint64_t whole = siphash13(kK0, kK1, msg);
  // The cuts mostly fall inside a word: 5 and 12 give pieces of 5, 7 and 51 bytes, so the hasher
  // must carry partial words over. Where both cuts are equal the middle piece is empty and must
  // change nothing.
  for (std::size_t cut1 = 0; cut1 <= msg.size(); cut1 += 5) {
    for (std::size_t cut2 = cut1; cut2 <= msg.size(); cut2 += 7) {
      SipHasher13 h(kK0, kK1);
      h.write(std::string_view(msg).substr(0, cut1));
      h.write(std::string_view(msg).substr(cut1, cut2 - cut1));
      h.write(std::string_view(msg).substr(cut2));
      ASSERT_EQ(h.finish(), whole) << cut1 << "," << cut2;
    }
  }
}

TEST(SipHash, TextFormAppendsFF) {
  EXPECT_EQ(siphash13_text(""), 3476900567878811119ULL);
  EXPECT_EQ(siphash13_text("hello"), 16156531084128653017ULL);
  // The FF byte is hashed as part of the message, so "hello" is hashed as six bytes.
  EXPECT_EQ(siphash13_text("hello"), siphash13(0, 0, "hello\xFF"));
}

TEST(Uuid, RandomVersion4LowerCaseText) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string id = uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(id[k], '-') << id;
      } else {
        EXPECT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    // Index 14 holds the version digit. Index 19 holds the variant, whose top two bits are 10,
    // which leaves only 8, 9, a and b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a size below 20 would mean a repeated id.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(SecureRandom, GivesTheRequestedNumberOfBytes) {
  auto a = secure_random_bytes(32);
  auto b = secure_random_bytes(32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  // Two equal draws of 32 random bytes are too unlikely to make this check flaky.
  EXPECT_NE(*a, *b);
  auto none = secure_random_bytes(0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace velmor::core
