/*
 * Follows a local file from its path to the item the index keeps. The free extension tests choose
 * a road, `process_local_file` takes it and names it in `excerpt_method`, and `content()` then
 * decides whether the excerpt counts as words. Files are written into a temporary directory that
 * each test gets anew with its fixture. Failure has two levels: a broken image still yields an
 * item without content, while a missing file yields an error.
 */
#include "store/store_test_support.h"
#include "sync_v2/files/file_types.h"
#include "sync_v2/files/files_provider.h"
#include "sync_v2/files/local_file.h"

#include <gtest/gtest.h>

#include <fstream>

namespace velmor::sync_v2::files {
namespace {
namespace fs = std::filesystem;

void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and a
  // reader called next sees the whole file.
  std::ofstream(p, std::ios::binary) << bytes;
}

// A 1x1 red PNG.
std::string tiny_png() {
  static const unsigned char kBytes[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00,
      0x0c, 0x49, 0x44, 0x41, 0x54, 0x08, 0xd7, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0x18,
      0xdd, 0x8d, 0xb0, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  // The length is passed because the bytes hold zeros, at which a plain C string would end.
  return std::string(reinterpret_cast<const char*>(kBytes), sizeof(kBytes));
}

TEST(FileTypes, ExtensionTests) {
  struct Case {
    const char* ext;
    bool image, markup, listed;
  };
  // Mixed case in `PNG`, `Log` and `DOCX` pins that case does not matter; `zip` and the empty
  // extension belong to none of the three groups.
  const Case cases[] = {
      {"PNG", true, false, false},  {"heic", true, false, false}, {"md", false, true, false},
      {"Log", false, true, false},  {"svelte", false, true, false}, {"DOCX", false, false, true},
      {"odp", false, false, true},  {"zip", false, false, false},  {"", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_image_extension(c.ext), c.image) << c.ext;
    EXPECT_EQ(is_markup_or_log_extension(c.ext), c.markup) << c.ext;
    EXPECT_EQ(is_listed_extension(c.ext), c.listed) << c.ext;
  }
  EXPECT_EQ(lower_extension("/a/Notes.MD"), "md");
  // A leading dot starts a name, not an extension, so `.env` counts as having none, like `README`.
  EXPECT_EQ(lower_extension("/a/.env"), std::nullopt);
  EXPECT_EQ(lower_extension("/a/README"), std::nullopt);
  // The bytes ff and fe never occur in valid UTF-8, so the name cannot be given as text.
  EXPECT_EQ(file_name_or_unknown("/a/\xff\xfe.txt"), "unknown");
}

class LocalFileTest : public ::testing::Test {
 protected:
  LocalFileTest() : provider_(nullptr, nullptr) {}
  fs::path at(const std::string& name) const { return dir_.path() / name; }
  testing::TempDir dir_;
  FilesProvider provider_;
};

TEST_F(LocalFileTest, ItemByRoad) {
  write_bytes(at("README"), "plain readme words");
  write_bytes(at("words.txt"), "plain words");
  write_bytes(at("notes.txt"), "   \n\t ");
  write_bytes(at("zero.md"), "");
  write_bytes(at("pic.png"), tiny_png());
  write_bytes(at("broken.png"), "not an image");
  // With the check off, a readable image gets `vision_basic`; the next test leaves the default and
  // expects no vision method.
  provider_.vision_check = false;
  struct Case {
    const char* name;
    const char* method;
    bool has_content;
  };
  // The extension picks the road before the words are looked at: `README` holds plain text yet is
  // unsupported. Blank text keeps its method but has no content, and a file of zero bytes is
  // reported as empty instead of as markup.
  const Case cases[] = {
      {"README", "unsupported-format", false},
      {"words.txt", "plain-text-v2", true},
      {"notes.txt", "plain-text-v2", false},
      {"zero.md", "empty-file", false},
      {"pic.png", "vision_basic", true},
      {"broken.png", "vision_error", false},
  };
  for (const Case& c : cases) {
    auto item = process_local_file(provider_, at(c.name), "/folder");
    ASSERT_TRUE(item.ok()) << c.name << ": " << item.error().message();
    EXPECT_EQ(item->excerpt_method, c.method) << c.name;
    EXPECT_EQ(item->content().has_value(), c.has_content) << c.name;
    EXPECT_EQ(item->folder, "/folder");
    EXPECT_EQ(item->header().parent, "/folder");
    EXPECT_EQ(item->content_id(), "file:" + at(c.name).string());
    const auto meta = item->metadata();
    EXPECT_EQ(meta["excerpt_method"], item->excerpt_method);
    EXPECT_EQ(meta["name"], c.name);
    EXPECT_TRUE(meta["indexing_time_ms"].is_number());
  }
}

TEST_F(LocalFileTest, ImagesWithoutVisionCheckTakeTheTextRoad) {
  write_bytes(at("pic.png"), tiny_png());
  auto item = process_local_file(provider_, at("pic.png"), "/f");
  ASSERT_TRUE(item.ok());
  EXPECT_FALSE(item->excerpt_method.starts_with("vision"));
  EXPECT_FALSE(item->content().has_value());
}

TEST_F(LocalFileTest, MetadataOnlyTextIsNotContent) {
  LocalFileItem item;
  item.path = "/x/a.pdf";
  // An excerpt with this marker holds only facts about the file, so `content()` is empty although
  // the text is not.
  item.text_excerpt = "<!-- Velmor-data: format=metadata-fallback -->\n# a.pdf";
  EXPECT_FALSE(item.content().has_value());
  item.text_excerpt = "real words";
  EXPECT_EQ(item.content(), "real words");
  item.path = "/x/\xff.txt";
  EXPECT_EQ(item.key(), "");
}

TEST_F(LocalFileTest, MissingFileIsAnError) {
  EXPECT_FALSE(process_local_file(provider_, at("missing.txt"), "/f").ok());
  auto text = extract_file_text(at("missing.txt"));
  ASSERT_FALSE(text.ok());
  EXPECT_NE(text.error().message().find(at("missing.txt").string()), std::string::npos);
}

}  // namespace
}  // namespace velmor::sync_v2::files
