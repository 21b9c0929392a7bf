#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/json_test_records.h"

namespace velmor::core::json::testing {
namespace {

Outer sample() {
  Outer o;
  o.id = "a\xC3\xA9";
  o.items = {{"x", 3}, {"y", std::nullopt}};
  o.color = Color::Green;
  o.extra = {{"b", 1}, {"a", {true, nullptr}}};
  o.totals = {{"z", 1}, {"k", -5}};
  o.score = 0.7f;
  return o;
}

TEST(JsonWrite, FieldsInTableOrder) {
  EXPECT_EQ(to_text(sample()),
            "{\"id\":\"a\xC3\xA9\",\"count\":7,\"note\":null,\"items\":[{\"name\":\"x\",\"size\":3},"
            "{\"name\":\"y\",\"size\":null}],\"color\":\"green\",\"extra\":{\"a\":[true,null],\"b\":1},"
            "\"totals\":{\"k\":-5,\"z\":1},\"score\":0.7}");
  Outer with_flag = sample();
  with_flag.flag = true;
  EXPECT_EQ(to_value(with_flag).back(), true);
}

TEST(JsonWrite, RoundTrip) {
  Outer o = sample();
  o.note = "n";
  o.flag = false;
  auto back = from_text<Outer>(to_text(o, 2));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, o);
  auto pair = from_value<Pair>(nlohmann::json(to_value(Pair{"p", 9})));
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(*pair, (Pair{"p", 9}));
}

TEST(JsonWrite, Floats) {
  EXPECT_EQ(dump(f32_value(0.7f)), "0.7");
  EXPECT_EQ(dump(f32_value(1e-7f)), "1e-07");
  EXPECT_EQ(dump(f32_value(3.0f)), "3.0");
  EXPECT_EQ(dump(f32_value(std::numeric_limits<float>::quiet_NaN())), "null");
  EXPECT_EQ(dump(f64_value(-std::numeric_limits<double>::infinity())), "null");
  Outer o = sample();
  o.score = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(to_value(o)["score"].is_null());
}

TEST(JsonWrite, TaggedUnionWritesTagFirst) {
  EXPECT_EQ(to_text(ImageSource(Base64Source{"image/png", "AA=="})),
            R"({"type":"base64","media_type":"image/png","data":"AA=="})");
}

TEST(JsonWrite, DumpHelpers) {
  nlohmann::ordered_json o = {{"b", 1}, {"a", {{"d", 2}, {"c", "\xC3\xA9"}}}};
  EXPECT_EQ(dump(o), "{\"b\":1,\"a\":{\"d\":2,\"c\":\"\xC3\xA9\"}}");
  EXPECT_EQ(dump_sorted(o), "{\"a\":{\"c\":\"\xC3\xA9\",\"d\":2},\"b\":1}");
  EXPECT_EQ(dump(nlohmann::json{{"k", nlohmann::json::array()}, {"e", nlohmann::json::object()}}, 2),
            "{\n  \"e\": {},\n  \"k\": []\n}");
  // Invalid UTF-8 does not make dumping fail.
  EXPECT_EQ(dump(nlohmann::json("a\xFF")), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace velmor::core::json::testing
