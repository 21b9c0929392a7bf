/*
 * Checks the reading of JSON into typed values along two routes: from_text works on the text
 * itself, while from_value works on a document that parse has already built. Most tests are tables
 * of inputs with the exact message expected, run through two helpers that turn a result into a
 * string. The routes share much of their wording, but only text errors carry a line and column,
 * and the two can stop at different keys of the same document. The remaining tests read valid
 * input and compare the fields, covering defaults, aliases, unions, number limits and nesting.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_test_records.h"

namespace velmor::core::json::testing {
namespace {

// One table row: a JSON document and the whole message it must give.
struct Case {
  const char* input;
  const char* message;
};

// Returns the error message, or `<read>` on success, so a document that is wrongly accepted shows
// up as an ordinary mismatch. It also checks that a failure has the Parse kind.
template <class T>
std::string text_error(const std::string& input) {
  auto r = from_text<T>(input);
  if (r.ok()) return "<read>";
  EXPECT_TRUE(r.error().is(ErrorKind::Parse));
  return r.error().message();
}

// Takes the second route, by parsing and then reading the value. A document that does not even
// parse gets its own marker, so a syntax error cannot pass for a record error.
template <class T>
std::string value_error(const std::string& input) {
  auto parsed = parse(input);
  if (!parsed.ok()) return "<not parsed: " + parsed.error().message() + ">";
  auto r = from_value<T>(*parsed);
  return r.ok() ? "<read>" : r.error().message();
}

// These documents are well-formed up to the point of failure but do not fit the record. An integer
// outside the field's range is an invalid value; anything of another kind, `5.0` for a u32
// included, is an invalid type.
TEST(JsonRead, RecordErrorsFromText) {
  // A scalar of the wrong type is reported one column past its end: in `{"id":5}` the 5 is at
  // column 7 and the error at 8. If the input ends there, the last column is used, so `"x"` gives
  // 3. A wrong array or object is reported at its opening bracket, as with `{}` for items at 19. A
  // repeated key is reported at the colon after it, which is why one space before each colon moves
  // the error from 15 to 17.
  const std::vector<Case> cases = {
      {R"({})", "missing field `id` at line 1 column 2"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 15"},
      {R"({"id" :"a","id" :"b"})", "duplicate field `id` at line 1 column 17"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"({"id":"a","count":"5"})", "invalid type: string \"5\", expected u32 at line 1 column 22"},
      {R"({"id":"a","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 21"},
      {R"({"id":"a","count":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
      {R"({"id":"a","count":5.0})",
       "invalid type: floating point `5.0`, expected u32 at line 1 column 22"},
      {R"({"id":"a","count":1e2})",
       "invalid type: floating point `100.0`, expected u32 at line 1 column 22"},
      {R"({"id":"a","count":-0})",
       "invalid type: floating point `-0.0`, expected u32 at line 1 column 21"},
      {R"({"id":"a","count":null})", "invalid type: null, expected u32 at line 1 column 23"},
      {R"({"id":"a","items":{}})", "invalid type: map, expected a sequence at line 1 column 19"},
      {R"({"id":"a","items":[1]})",
       "invalid type: integer `1`, expected struct Inner at line 1 column 21"},
      {R"({"id":"a","totals":[]})", "invalid type: sequence, expected a map at line 1 column 20"},
      {R"({"id":"a","color":"pink"})",
       "unknown variant `pink`, expected one of `red`, `green`, `blue` at line 1 column 25"},
      {R"({"id":"a","color":1})", "expected value at line 1 column 19"},
      {R"({"id":"a","note":null,"flag":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 36"},
      {R"({"id":"a","items":[{"size":1}]})", "missing field `name` at line 1 column 30"},
      {R"({"id":"a","items":[{"name":"x","name":"y"}]})",
       "duplicate field `name` at line 1 column 38"},
      {R"({"id":"a","score":1e400})", "number out of range at line 1 column 23"},
      {"{\n  \"id\": 5 }", "invalid type: integer `5`, expected a string at line 2 column 10"},
      {R"("x")", "invalid type: string \"x\", expected struct Outer at line 1 column 3"},
      {R"([1])", "invalid type: sequence, expected struct Outer at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Outer>(c.input), c.message) << c.input;
}

// These inputs break JSON itself, so the messages do not depend on the record's fields.
TEST(JsonRead, SyntaxErrors) {
  // The column depends on the kind of error. A trailing comma is reported at the bracket after it,
  // so `{"id":"a",}` gives 11 and not 10. Blanks before trailing characters are skipped, which
  // puts the `x` at 12. An escape that starts a surrogate pair but is followed by the closing
  // quote fails at that quote, 14, while a low surrogate on its own fails at its last hex digit,
  // 13.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"x", "expected value at line 1 column 1"},
      {R"({"id":"a"} x)", "trailing characters at line 1 column 12"},
      {R"({"id":"a"})"
       "{}",
       "trailing characters at line 1 column 11"},
      {R"({"id":"a")", "EOF while parsing an object at line 1 column 9"},
      {R"({"id":"a",})", "trailing comma at line 1 column 11"},
      {R"({"id" "a"})", "expected `:` at line 1 column 7"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"id":"a" "b":1})", "expected `,` or `}` at line 1 column 11"},
      {"{\"id\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {R"({"id":"\x"})", "invalid escape at line 1 column 9"},
      {R"({"id":"\ud800"})", "unexpected end of hex escape at line 1 column 14"},
      {R"({"id":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"({"id":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 19"},
      {R"({"id":"\u12"})", "invalid escape at line 1 column 12"},
      {"{\"id\":\"\xff\"}", "invalid unicode code point at line 1 column 9"},
      {R"({"id":"a","count":01})", "invalid number at line 1 column 20"},
      {R"({"id":"a","count":-})", "invalid number at line 1 column 20"},
      {R"({"id":"a","count":1.})", "invalid number at line 1 column 21"},
      {R"({"id":"a","count":nul})", "expected ident at line 1 column 22"},
      // Skipped values are checked too.
      {R"({"id":"a","junk":[1 2]})", "expected `,` or `]` at line 1 column 21"},
      {R"({"id":"a","junk":{"k":tru}})", "expected ident at line 1 column 26"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Outer>(c.input), c.message) << c.input;
}

// The parsed value no longer knows where it came from, so these messages end without a position.
// Wording can differ as well: a number for `color` is `expected value` from text, but an invalid
// type here.
TEST(JsonRead, RecordErrorsFromValueHaveNoPosition) {
  const std::vector<Case> cases = {
      {R"({})", "missing field `id`"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"a","count":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":"a","count":5.0})", "invalid type: floating point `5.0`, expected u32"},
      {R"({"id":"a","items":null})", "invalid type: null, expected a sequence"},
      {R"({"id":"a","color":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"id":"a","color":"pink"})",
       "unknown variant `pink`, expected one of `red`, `green`, `blue`"},
      {R"([1])", "invalid type: sequence, expected struct Outer"},
      // Keys come sorted, so `count` is read before `id`.
      {R"({"id":5,"count":"x"})", "invalid type: string \"x\", expected u32"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<Outer>(c.input), c.message) << c.input;
  // From text the same document fails at `id`, the first key in it.
  EXPECT_EQ(text_error<Outer>(R"({"id":5,"count":"x"})"),
            "invalid type: integer `5`, expected a string at line 1 column 8");
}

// A record whose removed form carries only its id and the removal mark.
struct Removable {
  std::string id;
  std::string name;
  // Holds free JSON, so an empty object counts as present.
  std::optional<nlohmann::json> removed;
  // Ties each key to the member it fills. As a static inside the function, the table is built on
  // the first call and then shared by later ones.
  static const Record<Removable>& json_table() {
    static const auto table = Record<Removable>("Removable")
                                  .required("id", &Removable::id)
                                  .required("name", &Removable::name, {.unless_present = "removed"})
                                  .optional("removed", &Removable::removed);
    return table;
  }
};

// The excuse covers `name` alone. With `removed` present a record without a name is read, but one
// without an id still fails, and without `removed` the name is required as usual.
TEST(JsonRead, ARequiredFieldMayBeExcusedByAnother) {
  const std::vector<Case> cases = {
      {R"({"id":"a"})", "missing field `name` at line 1 column 10"},
      {R"({"removed":{}})", "missing field `id` at line 1 column 14"},
      {R"({"id":"a","removed":{}})", "<read>"},
      {R"({"id":"a","name":"n"})", "<read>"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Removable>(c.input), c.message) << c.input;
}

TEST(JsonRead, FullRecordWithDefaults) {
  // The unknown key holds a nested value that has to be skipped whole and must leave no trace in
  // the record.
  auto r = from_text<Outer>(R"({"id":"a","@odata.context":{"x":[1,{"y":null}]}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  Outer expected;
  expected.id = "a";
  // Comparing with a fresh Outer shows that absent keys leave the member defaults in place, such
  // as 7 for the count.
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(r->count, 7u);

  // Sets the fields to values other than their defaults, among them the largest u32, and includes
  // line breaks and blanks around the document.
  r = from_text<Outer>(R"( {"id":"b","count":4294967295,"note":"n","items":[{"name":"x","size":-3},
      {"name":"y","size":null}],"color":"blue","extra":{"k":1,"k":2},"totals":{"t":-9},
      "score":0.5,"flag":false} )");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->count, 4294967295u);
  EXPECT_EQ(r->note, "n");
  EXPECT_EQ(r->items, (std::vector<Inner>{{"x", -3}, {"y", std::nullopt}}));
  EXPECT_EQ(r->color, Color::Blue);
  EXPECT_EQ(r->extra, nlohmann::json({{"k", 2}}));  // a free value keeps the last of a repeated key
  EXPECT_EQ(r->totals.at("t"), -9);
  // 0.5 has an exact binary form, so plain equality holds for a float.
  EXPECT_EQ(r->score, 0.5f);
  EXPECT_EQ(r->flag, false);
}

TEST(JsonRead, StringsAreDecoded) {
  auto r = from_text<std::string>(R"("\ud83d\ude00 \u00e9\n\t\"\\\/ é")");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "\xF0\x9F\x98\x80 \xC3\xA9\n\t\"\\/ \xC3\xA9");
}

// The type name in each message follows the C++ type asked for. The limits themselves must be
// read, and one step beyond them must fail.
TEST(JsonRead, IntegerWidths) {
  EXPECT_EQ(value_error<std::uint8_t>("300"), "invalid value: integer `300`, expected u8");
  EXPECT_EQ(value_error<std::int8_t>("-129"), "invalid value: integer `-129`, expected i8");
  EXPECT_EQ(value_error<std::int32_t>("3000000000"),
            "invalid value: integer `3000000000`, expected i32");
  EXPECT_EQ(value_error<std::int32_t>("3.5"), "invalid type: floating point `3.5`, expected i32");
  // This is 2^63, one more than an i64 holds. It still fits an unsigned 64-bit integer, so it is
  // reported as an integer out of range.
  EXPECT_EQ(text_error<std::int64_t>("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  // 2^64 fits no 64-bit integer and is read as floating point, so the error is about the type and
  // not the value.
  EXPECT_EQ(text_error<std::uint64_t>("18446744073709551616"),
            "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20");
  EXPECT_EQ(text_error<std::uint64_t>("1e20"),
            "invalid type: floating point `1e20`, expected u64 at line 1 column 4");
  EXPECT_EQ(text_error<std::int32_t>("\"5\""),
            "invalid type: string \"5\", expected i32 at line 1 column 3");
  EXPECT_EQ(*from_text<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*from_text<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(*from_text<std::int16_t>("-32768"), -32768);
  // The reverse direction is allowed: an integer is accepted where a double is wanted.
  EXPECT_EQ(*from_value<double>(nlohmann::json(7)), 7.0);
}

TEST(JsonRead, FloatsAtTheEdgesOfTheRange) {
  // Too close to zero reads as zero (keeping the sign); too large is an error.
  struct Edge {
    std::string text;
    double want;
  };
  // Digits and exponent have to be judged together. A 1 with 400 zeros and `e-500` is 10^(400-500)
  // = 1e-100, and `0.001e310` is 1e307, though each has a part that looks out of range. `10e-325`
  // is 1e-324, less than half the smallest double above zero, so it becomes zero, while `4.9e-324`
  // survives.
  const Edge reads[] = {
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"10e-325", 0.0},
      {"0." + std::string(400, '0') + "1", 0.0},
      {"4.9e-324", 4.9e-324},
      {"1" + std::string(400, '0') + "e-500", 1e-100},
      {"0.001e310", 1e307},
  };
  for (const auto& c : reads) {
    auto r = from_text<double>(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.text;
    // Needed beside the comparison above, because -0.0 equals 0.0 and a lost sign would otherwise
    // go unnoticed.
    EXPECT_EQ(std::signbit(*r), std::signbit(c.want)) << c.text;
  }
  // `0.1e310` is 1e309, above the largest double of about 1.8e308. Only the start of the message
  // is compared, since the column varies with the length of the text.
  for (const std::string& text : {std::string("0.1e310"), std::string("-1e309"), "1" + std::string(310, '0')})
    EXPECT_TRUE(text_error<double>(text).starts_with("number out of range")) << text;
}

// These records can be read from an array, with elements matched to fields by position. A null is
// fine for a nullable field, but leaving the element out is a length error.
TEST(JsonRead, ArrayForm) {
  auto r = from_text<Pair>(R"(["a", 3])");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, (Pair{"a", 3}));
  r = from_text<Pair>(R"(["a", null])");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->level, std::nullopt);

  EXPECT_EQ(text_error<Pair>(R"(["a"])"),
            "invalid length 1, expected struct Pair with 2 elements at line 1 column 5");
  EXPECT_EQ(text_error<One>(R"([])"),
            "invalid length 0, expected struct One with 1 element at line 1 column 2");
  // From text, the extra element is met only after the record is complete, so it counts as
  // trailing characters at column 6. A parsed array knows its length, so the next check expects
  // `invalid length 2` for the same input.
  EXPECT_EQ(text_error<One>(R"(["a","b"])"), "trailing characters at line 1 column 6");
  EXPECT_EQ(value_error<One>(R"(["a","b"])"), "invalid length 2, expected fewer elements in array");
  EXPECT_EQ(value_error<One>(R"([])"), "invalid length 0, expected struct One with 1 element");
  EXPECT_EQ(text_error<Pair>(R"(["a", 300])"),
            "invalid value: integer `300`, expected u8 at line 1 column 10");
  EXPECT_EQ(value_error<Pair>(R"(true)"), "invalid type: boolean `true`, expected struct Pair");
}

// Tells apart the ways a key may be missing or null. `source` is accepted as another name for
// `integration`, and `region` falls back to its default when absent.
TEST(JsonRead, PresencesAndAlias) {
  auto r = from_text<Settings>(R"({"source":"email","owner":null})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->integration, "email");
  EXPECT_EQ(r->owner, std::nullopt);
  EXPECT_EQ(r->region, "eastus");
  // Both names fill one field, so using both is a duplicate. The message gives the main name even
  // though `source` is the key that repeats it, with its colon at column 40.
  EXPECT_EQ(text_error<Settings>(R"({"integration":"a","owner":"o","source":"b"})"),
            "duplicate field `integration` at line 1 column 40");
  // A nullable key must still be present.
  EXPECT_EQ(value_error<Settings>(R"({"integration":"a"})"), "missing field `owner`");
  // Optional: absent and null are both no value; defaulted: null fails.
  EXPECT_EQ(from_text<Outer>(R"({"id":"a","note":null})")->note, std::nullopt);
  EXPECT_EQ(value_error<Outer>(R"({"id":"a","score":null})"), "invalid type: null, expected f32");
}

TEST(JsonRead, TaggedUnion) {
  // The tag `type` comes after `url` here, so the reader must not depend on the tag being first.
  // The variant can be settled only once the tag is found.
  auto r = from_text<Message>(R"({"source":{"url":"u","type":"url"},"role":"user"})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->source, ImageSource(UrlSource{"u"}));
  auto v = from_value<ImageSource>(nlohmann::json{{"type", "base64"}, {"media_type", "m"}, {"data", "d"}});
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(*v, ImageSource(Base64Source{"m", "d"}));

  // With two variants the message joins them with `or`, where the three colours above are listed
  // after `one of`. The tag is checked like a field, so it can be missing, repeated or of the
  // wrong type, and the fields of the chosen variant are then required as usual.
  const std::vector<Case> cases = {
      {R"({"data":"x"})", "missing field `type` at line 1 column 12"},
      {R"({"type":"file","x":1})",
       "unknown variant `file`, expected `base64` or `url` at line 1 column 15"},
      {R"({"type":"base64","data":"x"})", "missing field `media_type` at line 1 column 28"},
      {R"({"type":"url","type":"url"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 10"},
      {R"("x")", "invalid type: string \"x\", expected internally tagged enum ImageSource at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<ImageSource>(c.input), c.message) << c.input;
  EXPECT_EQ(value_error<ImageSource>(R"({"data":"x"})"), "missing field `type`");
}

TEST(JsonRead, GenericEnvelope) {
  // A null next link reads as no value, whereas a null `value` below is an error, since the list
  // itself is not nullable.
  auto page = from_text<Page<Inner>>(R"({"value":[],"@odata.nextLink":null,"@odata.count":0})");
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_TRUE(page->value.empty());
  EXPECT_EQ(page->next_link, std::nullopt);
  EXPECT_EQ(text_error<Page<Inner>>(R"({"value":null})"),
            "invalid type: null, expected a sequence at line 1 column 14");
  // One bad item fails the whole page.
  EXPECT_EQ(value_error<Page<Inner>>(R"({"value":[{"name":"a"},{}]})"), "missing field `name`");
}

// Gives balanced empty arrays, so `nested(3)` is `[[[]]]`, and the bracket that opens level n
// stands at column n.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// From text, 127 levels are accepted and the bracket that opens the 128th is where the error is
// reported.
TEST(JsonRead, NestingLimit) {
  EXPECT_TRUE(parse(nested(127)).ok());
  auto deep = parse(nested(128));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 128");

  // The record counts as the first level.
  const std::string head = R"({"id":"a","extra":)";
  EXPECT_TRUE(from_text<Outer>(head + nested(126) + "}").ok());
  EXPECT_EQ(text_error<Outer>(head + nested(127) + "}"),
            "recursion limit exceeded at line 1 column 145");
  // Values of skipped keys may nest at any depth.
  auto skipped = from_text<Outer>(R"({"id":"a","junk":)" + nested(200) + "}");
  EXPECT_TRUE(skipped.ok()) << skipped.error().message();
  // A parsed value has no limit.
  nlohmann::json value = {{"id", "a"}, {"extra", nlohmann::json::array()}};
  nlohmann::json* leaf = &value["extra"];
  // Each pass puts one empty array inside the previous one and moves down to it. An array gets
  // just this one element, so no later append can move a node that leaf has pointed to. The result
  // is 301 arrays deep.
  for (int i = 0; i < 300; ++i) leaf = &leaf->emplace_back(nlohmann::json::array());
  EXPECT_TRUE(from_value<Outer>(value).ok());
}

// Numbers keep the kind they were written in as long as it can hold them: 2^64 - 1 stays unsigned,
// while one more turns into floating point. A repeated key keeps its last value.
TEST(JsonRead, ParseKeepsNumberKinds) {
  auto r = parse(R"({"u":18446744073709551615,"i":-5,"f":2.5,"big":18446744073709551616,"k":1,"k":2})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE((*r)["u"].is_number_unsigned());
  EXPECT_TRUE((*r)["i"].is_number_integer());
  EXPECT_TRUE((*r)["f"].is_number_float());
  EXPECT_TRUE((*r)["big"].is_number_float());
  EXPECT_EQ((*r)["k"], 2);
  EXPECT_EQ(parse("[1,2").error().message(), "EOF while parsing a list at line 1 column 4");
  EXPECT_EQ(parse("[1,]").error().message(), "trailing comma at line 1 column 4");
  // The input ends inside the word, so this is an early end of input; `nul` followed by a brace is
  // reported as `expected ident` instead.
  EXPECT_EQ(parse("nul").error().message(), "EOF while parsing a value at line 1 column 3");
}

}  // namespace
}  // namespace velmor::core::json::testing
