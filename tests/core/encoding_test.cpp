/*
 * Pins the text encodings to exact outputs: percent and form encoding, both Base64 alphabets and
 * hex. Percent decoding is lenient and passes broken escapes through, while Base64 decoding is
 * strict and names the offending symbol and its offset. Most valid cases are run in both
 * directions.
 */
#include "core/encoding.h"

#include "core/hash.h"

#include <gtest/gtest.h>

namespace velmor::core {
namespace {

TEST(PercentEncoding, EncodesAllButUnreserved) {
  // The case with a zero byte gives its length, because a plain literal would end at that byte.
  const std::pair<std::string, std::string> cases[] = {
      {"abcXYZ019-._~", "abcXYZ019-._~"},
      {"a b/c?d#e", "a%20b%2Fc%3Fd%23e"},
      {"user@example.com", "user%40example.com"},
      {"id+/=", "id%2B%2F%3D"},
      {"r\xC3\xA9sum\xC3\xA9", "r%C3%A9sum%C3%A9"},
      {std::string("\0\xFF", 2), "%00%FF"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(percent_encode(in), want);
    EXPECT_EQ(percent_decode(want), in);
  }
}

TEST(PercentEncoding, FormEncodingUsesPlusForSpaces) {
  EXPECT_EQ(form_urlencode("openid profile offline_access"), "openid+profile+offline_access");
  EXPECT_EQ(form_urlencode("a*b~c@d+e"), "a*b%7Ec%40d%2Be");
  EXPECT_EQ(form_urldecode("a+b%20c%2B"), "a b c+");
  // A lone FF byte is not valid UTF-8, so form decoding puts U+FFFD (EF BF BD) in its place,
  // whereas percent_decode() returns raw bytes. The literal is split because the "b" of "byte"
  // would otherwise be read as part of the hex escape.
  EXPECT_EQ(form_urldecode("bad%FFbyte"), "bad\xEF\xBF\xBD" "byte");
}

// A "%" without two hex digits stays as it is and decoding goes on after it: in "%zz%41" only the
// second escape becomes "A".
TEST(PercentEncoding, DecodingLeavesMalformedEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz%41", "%zzA"},
      {"%4a%4A", "JJ"},
      {"a+b", "a+b"},  // plain percent-decoding keeps "+"
      {"https%3A%2F%2Fx.org%2F%3Fq%3D1", "https://x.org/?q=1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(percent_decode(in), want) << in;
}

TEST(Base64, RoundTripsTheStandardVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/"},
  };
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(base64_encode(raw), text);
    auto back = base64_decode(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().message();
    EXPECT_EQ(*back, raw);
  }
}

TEST(Base64, StrictDecodingRejects) {
  // Messages give the symbol as its decimal byte value. In "Zh==" the "h" stands for 33, binary
  // 100001, but one output byte needs only its top two bits; the low four are 0001 and must be
  // zero. So symbol 104 at offset 1 is refused.
  const std::pair<std::string, std::string> cases[] = {
      {"Zg", "Invalid padding."},                       // padding missing
      {"Zg=", "Invalid padding."},
      {"Zg===", "Invalid padding."},
      {"Zm9v=", "Invalid padding."},
      {"Z", "Invalid input length."},
      {"Zh==", "Invalid last symbol 104, offset 1."},   // non-zero unused bits
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9v YmFy", "Invalid symbol 32, offset 4."},    // white space
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},     // padding in the middle
      {"-_8=", "Invalid symbol 45, offset 0."},         // URL-safe alphabet
  };
  for (const auto& [text, want] : cases) {
    auto r = base64_decode(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message(), want) << text;
    EXPECT_TRUE(r.error().is(ErrorKind::Parse));
  }
}

TEST(Base64Url, UnpaddedUrlSafeAlphabet) {
  EXPECT_EQ(base64url_encode("\xFB\xFF"), "-_8");
  EXPECT_EQ(base64url_encode("f"), "Zg");
  auto back = base64url_decode("-_8");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "\xFB\xFF");
  // The unpadded form is strict too: "=" is refused, as are the standard alphabet's "+" and "/".
  EXPECT_EQ(base64url_decode("Zg==").error().message(), "Invalid padding.");
  EXPECT_EQ(base64url_decode("+/8").error().message(), "Invalid symbol 43, offset 0.");
  EXPECT_EQ(base64url_decode("-_9").error().message(), "Invalid last symbol 57, offset 2.");

  // The PKCE S256 challenge of the published example verifier.
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  // The 32 raw digest bytes are encoded, not their hex text, which gives 43 characters without
  // padding.
  const Sha256Digest d = sha256(verifier);
  EXPECT_EQ(base64url_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(hex_encode(std::string("\x00\x0F\xA0\xFF", 4)), "000fa0ff");
  EXPECT_EQ(hex_encode(""), "");
}

}  // namespace
}  // namespace velmor::core
