// The local vision model on the small graphs of make_onnx_graphs.py: their
// decoder names where the image features were merged in its first id, then
// gives a fixed sequence and the end token (or never ends).

#include "support/onnx_graphs.h"
#include "support/phi3_tokenizer.h"
#include "support/temp_home.h"
#include "vision/describe.h"
#include "vision/phi3_vision.h"
#include "vision/test_images.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <fstream>

namespace vision = velmor::vision;
using nlohmann::json;

namespace {

// A models folder with the graphs of `variant` and, unless left out, a tokenizer.
std::filesystem::path models_dir(const velmor::testing::TempHome& home, const std::string& variant,
                                 bool image_marker = true, bool with_tokenizer = true,
                                 std::string_view leave_out = {}) {
  const auto dir = home.root() / ("models-" + variant + (image_marker ? "" : "-plain"));
  std::filesystem::create_directories(dir);
  for (std::string_view f : {vision::kPhi3VisionFile, vision::kPhi3EmbeddingFile, vision::kPhi3TextFile})
    if (f != leave_out)
      std::filesystem::copy_file(velmor::testing::onnx_graphs_dir() / variant / std::string(f), dir / std::string(f),
                                 std::filesystem::copy_options::overwrite_existing);
  if (with_tokenizer) std::ofstream(dir / "tokenizer.json") << velmor::testing::phi3_tokenizer_json(image_marker);
  return dir;
}

vision::Image white(std::uint32_t w, std::uint32_t h) {
  return vision::Image{w, h, vision::PixelLayout::Rgb8, std::vector<std::uint8_t>(std::size_t(w) * h * 3, 255)};
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Phi3Vision, CaptionsThroughTheThreeGraphs) {
  velmor::testing::TempHome home;
  const struct {
    const char* what;
    std::string variant;
    bool image_marker;
    vision::Image image;
    std::string caption;
  } cases[] = {
      // <s> <|user|> ▁ \n <|image_1|>: the features go in at 4.
      {"end token", "phi3", true, white(1920, 1080), "P4 a b"},
      {"portrait", "phi3", true, white(300, 500), "P4 a b"},
      {"no image marker", "phi3", false, white(336, 336), "P0 a b"},
      {"never ends", "phi3_endless", true, white(336, 336), "P4 a" + repeat(" b", 998)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto executor = vision::phi3_load_models(models_dir(home, c.variant, c.image_marker));
    ASSERT_TRUE(executor.ok()) << executor.error().full_message();
    auto caption = vision::phi3_caption_request(**executor, c.image, "What is shown in this image?");
    ASSERT_TRUE(caption.ok()) << caption.error().full_message();
    EXPECT_EQ(*caption, c.caption);
    // The executor serves another request after the first.
    auto again = vision::phi3_caption_request(**executor, c.image, "Again?");
    ASSERT_TRUE(again.ok()) << again.error().full_message();
    vision::phi3_drop_models(std::move(executor).value());
  }
}

TEST(Phi3Vision, LoadNamesTheFirstMissingFile) {
  velmor::testing::TempHome home;
  const auto no_tokenizer = models_dir(home, "phi3", true, false);
  auto loaded = vision::phi3_load_models(no_tokenizer);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), "Required file not found: " + (no_tokenizer / "tokenizer.json").string());

  velmor::testing::TempHome other;
  const auto no_text = models_dir(other, "phi3", true, false, vision::kPhi3TextFile);
  loaded = vision::phi3_load_models(no_text);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(),
            "Required file not found: " + (no_text / std::string(vision::kPhi3TextFile)).string());

  // A graph that is not a model fails its own load step.
  std::ofstream(no_text / std::string(vision::kPhi3TextFile)) << "not a model";
  std::ofstream(no_text / "tokenizer.json") << velmor::testing::phi3_tokenizer_json(true);
  loaded = vision::phi3_load_models(no_text);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), "Failed to load Phi-3-Vision generation model");
}

// Described through the selection: a caption from the models folder, and the
// Basic document while the folder lacks the models.
TEST(Phi3Vision, DescriptionUsesTheModelsFolder) {
  for (bool installed : {true, false}) {
    velmor::testing::TempHome home;
    const auto dir = home.data_dir() / "models";
    if (installed) {
      std::filesystem::create_directories(home.data_dir());
      std::filesystem::rename(models_dir(home, "phi3"), dir);
    }
    auto doc = vision::generate_image_description(velmor::testing::test_images() / "rgb8.png",
                                                  vision::ImageCaptioningProvider::Phi3Vision, false, nullptr,
                                                  std::nullopt);
    ASSERT_TRUE(doc.ok()) << doc.error().full_message();
    if (installed) {
      EXPECT_NE(doc->find("method=\"Phi3Vision\""), std::string::npos) << *doc;
      EXPECT_NE(doc->find("## Descripción Automática\n\nP4 a b\n"), std::string::npos) << *doc;
    } else {
      EXPECT_NE(doc->find("method=\"Basic\""), std::string::npos) << *doc;
    }
  }
}

}  // namespace
