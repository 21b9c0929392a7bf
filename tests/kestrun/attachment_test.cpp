/*
 * Checks how JSON attachments turn into user message blocks, and how the source inside each one is
 * read. A source is an object whose `type` selects a base64, url or file id form; an attachment
 * adds its own `type`, image or document, around such a source. Reading a list gives either all
 * the blocks or the error of the first bad entry, with its index in front of the source reader's
 * own message. Error texts are compared in full, so their wording is part of what is tested.
 */
#include <gtest/gtest.h>

#include "kestrun/attachment.h"
#include "kestrun/source.h"

namespace kestrun {
namespace {

using nlohmann::json;

TEST(Source, ReadsEachTaggedForm) {
  const std::pair<json, Source> cases[] = {
      {json::parse(R"({"type":"base64","media_type":"image/png","data":"AAA="})"),
       source::Base64{"image/png", "AAA="}},
      {json::parse(R"({"url":"https://x/y.png","type":"url","extra":1})"), source::Url{"https://x/y.png"}},
      {json::parse(R"({"type":"file_id","id":"f1"})"), source::FileId{"f1"}},
  };
  for (const auto& [value, expected] : cases) {
    auto read = source_from_json(value);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, expected);
    // Only the tag is compared after writing back, because the input may hold extra keys that
    // Source has no place for.
    EXPECT_EQ(source_to_json(*read)["type"], value["type"]);
  }
}

TEST(Source, ReaderErrors) {
  // Covers a value that is no object, an absent tag, an unknown tag, a field of the wrong type,
  // and a file_id source that uses the tag's name as its field where `id` is required.
  const std::pair<const char*, std::string> cases[] = {
      {R"("x")", "invalid type: string \"x\", expected internally tagged enum Source"},
      {R"({"url":"x"})", "missing field `type`"},
      {R"({"type":"ftp"})", "unknown variant `ftp`, expected one of `base64`, `url`, `file_id`"},
      {R"({"type":"url","url":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"file_id","file_id":"f1"})", "missing field `id`"},
  };
  for (const auto& [text, message] : cases) {
    auto read = source_from_json(json::parse(text));
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_EQ(read.error(), message) << text;
  }
}

TEST(Attachments, ValidEntriesBecomeImageOrDocumentBlocks) {
  auto blocks = read_attachments(json::parse(R"([
      {"type":"image","source":{"type":"url","url":"x"}},
      {"type":"document","source":{"type":"file_id","id":"f1"}}])"));
  ASSERT_TRUE(blocks.ok()) << blocks.error();
  ASSERT_EQ(blocks->size(), 2u);
  EXPECT_EQ((*blocks)[0], UserBlock(user::Image{source::Url{"x"}}));
  EXPECT_EQ((*blocks)[1], UserBlock(user::Document{source::FileId{"f1"}}));

  // An empty array is valid input and gives an empty list, not an error.
  auto none = read_attachments(json::array());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(Attachments, TheFirstInvalidEntryNamesItsIndex) {
  // The cases fix the order of checks within an entry: `type` must be present as a string, then
  // `source` must be present, then the source must be readable, and last the type must be a known
  // one. So `{}` reports the type although both fields are absent, and a type of 3 counts as
  // absent.
  const std::pair<const char*, std::string> cases[] = {
      {R"([{"type":"image","source":{"type":"base64","data":"AAA="}}])",
       "attachments[0]: invalid `source`: missing field `media_type`"},
      {R"([{"type":"document","source":{"type":"file_id","file_id":"f1"}}])",
       "attachments[0]: invalid `source`: missing field `id`"},
      {R"([{"source":{"type":"url","url":"x"}}])", "attachments[0]: attachment missing required `type` field"},
      {R"([{"type":3,"source":{"type":"url","url":"x"}}])",
       "attachments[0]: attachment missing required `type` field"},
      {R"([{"type":"image"}])", "attachments[0]: attachment missing required `source` field"},
      {R"([{}])", "attachments[0]: attachment missing required `type` field"},
      {R"([{"type":"image","source":{"type":"url","url":"x"}},{"type":"audio","source":{"type":"url","url":"y"}}])",
       "attachments[1]: unknown attachment `type` \"audio\": expected \"image\" or \"document\""},
      // The source is checked before the type.
      {R"([{"type":"video","source":{"type":"url"}}])", "attachments[0]: invalid `source`: missing field `url`"},
      // Later entries are not looked at.
      {R"([{"type":"image"},{"type":"audio"}])", "attachments[0]: attachment missing required `source` field"},
  };
  for (const auto& [text, message] : cases) {
    auto read = read_attachments(json::parse(text));
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_EQ(read.error(), message);
  }
}

}  // namespace
}  // namespace kestrun
