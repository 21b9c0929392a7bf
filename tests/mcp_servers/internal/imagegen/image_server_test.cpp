// The image tools against a fake media endpoint on 127.0.0.1: the request
// bodies and multipart forms, the stored files and the answers' texts.

#include "mcp_servers/internal/imagegen/image_server.h"
#include "mcp_servers/internal/imagegen/multipart.h"

#include "core/encoding.h"
#include "golden_definitions.h"
#include "support/fake_media.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace velmor::mcp_servers::imagegen {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The lengths are explicit because the WebP header contains zero bytes: built from the bare
// literal, the string would stop at the first of them, after "RIFF\x10". 8 and 16 are the full
// header lengths.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
const std::string kWebp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + "data";

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The error_code form gives an empty list for a missing directory where the other form would
// throw. Tests remove the images directory and then expect no file to be stored, so it may well be
// absent. The order of the paths is unspecified.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

struct Part {
  std::string headers;
  std::string body;
};

// The parts of a multipart body, in order.
std::vector<Part> parts_of(const std::string& body, const std::string& boundary) {
  std::vector<Part> out;
  const std::string delimiter = "--" + boundary;
  std::size_t at = body.find(delimiter);
  // For "--B\r\nH\r\n\r\nx\r\n--B--\r\n" the first delimiter ends at 3 and the next "\r\n--B"
  // starts at 11. The part is the 6 bytes from 5 on, "H\r\n\r\nx", which splits into headers "H"
  // and body "x". The scan resumes at 13, past the CRLF, and stops there because "--" follows the
  // boundary. Part bodies must not contain the delimiter themselves.
  while (at != std::string::npos) {
    const std::size_t start = at + delimiter.size();
    if (body.compare(start, 2, "--") == 0) break;
    const std::size_t next = body.find("\r\n" + delimiter, start);
    const std::string part = body.substr(start + 2, next - start - 2);
    const std::size_t split = part.find("\r\n\r\n");
    out.push_back({part.substr(0, split), part.substr(split + 4)});
    at = next == std::string::npos ? next : next + 2;
  }
  return out;
}

// Requests go through the server's call_tool or straight to the shared ImageGen, and both end at
// the same fake endpoint and data directory. media_ must exist before SetUp runs, since its
// address is built into the ImageGen.
class ImageGenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/velmor-imagegen-XXXXXX";
    dir_ = mkdtemp(tmpl);
    images_ = std::make_shared<ImageGen>(MediaEndpoint{media_.base(), "k123"}, dir_ / "data");
    server_ = make_imagegen_server(images_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  json call(const std::string& tool, const json& args) {
    return json::parse(server_->call_tool(tool, args, core::CancellationToken::none()));
  }
  fs::path write_file(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  fs::path images_dir() const { return dir_ / "data" / "generated_images"; }

  velmor::testing::FakeMedia media_;
  fs::path dir_;
  std::shared_ptr<ImageGen> images_;
  std::shared_ptr<ToolServer> server_;
};

TEST_F(ImageGenTest, GenerationBodies) {
  struct Case {
    json args;
    std::string body;
  };
  // The bodies are compared as text, so the order of the fields counts too. Absent or null options
  // are left out, while n and output_format fall back to 1 and png. An n of 9 is cut to 4, but 0
  // is passed on as it is.
  const Case cases[] = {
      {{{"prompt", "a cat"}}, R"({"model":"gpt-image-1.5","prompt":"a cat","n":1,"output_format":"png"})"},
      {{{"prompt", "p"}, {"n", 9}, {"size", "1024x1024"}, {"quality", "low"}, {"background", "transparent"},
        {"output_format", "jpeg"}},
       R"({"model":"gpt-image-1.5","prompt":"p","size":"1024x1024","quality":"low","n":4,"background":"transparent","output_format":"jpeg"})"},
      {{{"prompt", "p"}, {"n", 0}, {"size", nullptr}}, R"({"model":"gpt-image-1.5","prompt":"p","n":0,"output_format":"png"})"},
  };
  for (const auto& c : cases) {
    call("generate_image", c.args);
    // Each call adds one request to the server's log, so the last entry belongs to the case at
    // hand.
    const auto r = media_.server().requests().back();
    EXPECT_EQ(r.path, "/v1/images/generations");
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("api-key"), "k123");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
}

TEST_F(ImageGenTest, ArgumentsThatDoNotReadMakeNoRequest) {
  // A number that can't be read into the field is an error, unlike one that is only too high: 300
  // is refused here, while 9 is read and then cut to 4. A number given as a string is not
  // converted. The request count at the end covers all the calls above it.
  const json cases[] = {{{"prompt", "p"}, {"n", 300}}, {{"prompt", "p"}, {"n", "2"}}, {{"n", 1}}};
  for (const auto& args : cases) {
    const json answer = call("generate_image", args);
    EXPECT_EQ(answer["error"], true) << args.dump();
  }
  EXPECT_EQ(call("generate_image", {{"n", 1}})["message"], "missing field `prompt`");
  EXPECT_EQ(media_.server().request_count(), 0u);
}

TEST_F(ImageGenTest, StoredFilesAndAnswer) {
  struct Case {
    std::optional<std::string> format;
    std::string extension;
  };
  const Case cases[] = {{std::nullopt, ".png"}, {"jpeg", ".jpg"}, {"webp", ".webp"}};
  for (const auto& c : cases) {
    // The directory is removed before each case, so the first write of each pass also has to
    // create it again.
    fs::remove_all(images_dir());
    media_.images_answer(200, velmor::testing::FakeMedia::images_body({core::base64_encode("IMG1"), core::base64_encode("IMG2")}));
    GenerateImageRequest r;
    r.prompt = "p";
    r.output_format = c.format;
    const std::string text = images_->generate_image(r, core::CancellationToken::none());
    const json answer = json::parse(text);
    ASSERT_EQ(answer["count"], 2) << text;
    const fs::path first = answer["image_paths"][0].get<std::string>();
    EXPECT_EQ(first.parent_path(), images_dir());
    EXPECT_EQ(first.extension(), c.extension);
    // 36 characters is the length of a UUID in its usual form with hyphens. The extension follows
    // the requested format, with jpeg stored as .jpg and a missing format as .png.
    EXPECT_EQ(first.stem().string().size(), 36u);
    EXPECT_EQ(read(first), "IMG1");
    EXPECT_EQ(read(answer["image_paths"][1].get<std::string>()), "IMG2");
    // The whole text is compared, with the two generated paths spliced in from the parsed answer,
    // because the names differ on each run. That pins the sorted keys and the two-space indent.
    EXPECT_EQ(text, "{\n  \"count\": 2,\n  \"image_paths\": [\n    " + answer["image_paths"][0].dump() + ",\n    " +
                        answer["image_paths"][1].dump() +
                        "\n  ],\n  \"message\": \"Imagen generada exitosamente. El sistema la incrusta "
                        "automáticamente, no incluyas markdown de imágenes, HTML ni rutas en tu respuesta.\",\n  "
                        "\"success\": true,\n  \"type\": \"image_generation\"\n}");
  }
}

TEST_F(ImageGenTest, GenerationOutcomes) {
  struct Case {
    int status;
    std::string body;
    std::string message;  // empty: success with no image
    std::size_t files;
  };
  // An empty data list is a success with count 0, but a body without data is a parse failure. In
  // the third case the images are handled in order: "ok" is stored, "%%%" does not decode, and the
  // last is not reached. The first file stays on disk although the answer is an error, hence 1
  // file.
  const Case cases[] = {
      {200, R"({"data":[]})", "", 0},
      {401, R"({"error":{"code":"401"}})", R"(Image generation failed: API error (401 Unauthorized): {"error":{"code":"401"}})", 0},
      {200, velmor::testing::FakeMedia::images_body({core::base64_encode("ok"), "%%%", core::base64_encode("never")}),
       "Failed to save image: Failed to decode base64: ", 1},
      {200, R"({"images":[]})", "Image generation failed: Failed to parse response: ", 0},
  };
  for (const auto& c : cases) {
    fs::remove_all(images_dir());
    media_.images_answer(c.status, c.body);
    const json answer = call("generate_image", {{"prompt", "p"}});
    EXPECT_EQ(files_in(images_dir()).size(), c.files) << c.body;
    if (c.message.empty()) {
      EXPECT_EQ(answer["success"], true);
      EXPECT_EQ(answer["count"], 0);
      EXPECT_EQ(answer["image_paths"], json::array());
    } else {
      EXPECT_EQ(answer["error"], true);
      // Only the start is compared, because the end of some messages is the detail of a decoding
      // or parsing error.
      EXPECT_EQ(answer["message"].get<std::string>().substr(0, c.message.size()), c.message) << answer.dump();
    }
  }
}

// An answer whose body broke off after its head reads as a reply that could
// not be read, not as a request that failed.
TEST_F(ImageGenTest, AnAnswerThatBreaksOffIsOneThatCouldNotBeRead) {
  // The head says 200 and one chunk of valid JSON arrives before the connection breaks. The
  // message must therefore carry the "Failed to parse response" wording and not "Request failed",
  // which stands for an endpoint that was not used or not reached.
  velmor::testing::FakeHttpResponse cut = velmor::testing::FakeHttpResponse::json(200, "");
  cut.chunks = {R"({"created":1,"data":[)"};
  cut.break_off = true;
  media_.server().on("POST", "/v1/images/generations", [cut](const velmor::testing::FakeHttpRequest&) { return cut; });
  const json answer = call("generate_image", {{"prompt", "p"}});
  EXPECT_EQ(answer["error"], true);
  EXPECT_TRUE(answer["message"].get<std::string>().starts_with(
      "Image generation failed: Failed to parse response: error reading response body for url ("))
      << answer.dump();
  EXPECT_TRUE(files_in(images_dir()).empty());
}

TEST_F(ImageGenTest, TheKeyGoesOnlyToAnHttpsEndpoint) {
  // Built by hand because the fixture's endpoint is a loopback address, for which plain http is
  // accepted. Any other host needs https, and the refusal comes back as the tool's usual error
  // document. An empty address is refused as well.
  ImageGen plain(MediaEndpoint{"http://media.example.test/v1", "k123"}, dir_ / "data");
  GenerateImageRequest r;
  r.prompt = "p";
  const json answer = json::parse(plain.generate_image(r, core::CancellationToken::none()));
  EXPECT_EQ(answer["message"], "Image generation failed: Request failed: the media endpoint must use https");
  EXPECT_TRUE(check_media_endpoint("https://x.openai.azure.com/openai/v1").ok());
  EXPECT_TRUE(check_media_endpoint("http://127.0.0.1:8080/v1").ok());
  EXPECT_FALSE(check_media_endpoint("").ok());
}

TEST(ImageEditForm, PartsInOrder) {
  struct Case {
    std::optional<std::string> size;
    std::optional<std::string> quality;
    std::optional<std::string> format;
    std::vector<std::pair<std::string, std::string>> rest;  // after image[]
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt,
       {{"prompt", "make it blue"}, {"model", "gpt-image-1.5"}, {"output_format", "png"}}},
      {"1024x1536", "high", "jpeg",
       {{"prompt", "make it blue"}, {"model", "gpt-image-1.5"}, {"size", "1024x1536"}, {"quality", "high"},
        {"output_format", "jpeg"}}},
  };
  for (const auto& c : cases) {
    EditImageRequest r;
    r.prompt = "make it blue";
    r.image_path = "/x/photo.webp";
    r.size = c.size;
    r.quality = c.quality;
    r.output_format = c.format;
    // A fixed boundary makes the body predictable. The file name, media type and bytes are passed
    // in separately, so the form is built without reading /x/photo.webp, and the quote in the
    // given name must come out as %22.
    MultipartForm form("BOUNDARY");
    add_edit_parts(form, r, "ph\"oto.webp", "image/png", kWebp);
    EXPECT_EQ(form.content_type(), "multipart/form-data; boundary=BOUNDARY");
    const std::string body = form.finish();
    // 14 is the length of the closing line: two hyphens, the 8 letters of BOUNDARY, two hyphens
    // and CRLF.
    EXPECT_EQ(body.substr(body.size() - 14), "--BOUNDARY--\r\n");
    const auto parts = parts_of(body, "BOUNDARY");
    // The extra part is image[], which comes first. ASSERT is needed because the loop below
    // indexes parts by position and would run past the end of a shorter list.
    ASSERT_EQ(parts.size(), c.rest.size() + 1);
    EXPECT_EQ(parts[0].headers,
              "Content-Disposition: form-data; name=\"image[]\"; filename=\"ph%22oto.webp\"\r\nContent-Type: image/png");
    EXPECT_EQ(parts[0].body, kWebp);
    for (std::size_t i = 0; i < c.rest.size(); ++i) {
      EXPECT_EQ(parts[i + 1].headers, "Content-Disposition: form-data; name=\"" + c.rest[i].first + "\"");
      EXPECT_EQ(parts[i + 1].body, c.rest[i].second);
    }
  }
}

TEST_F(ImageGenTest, EditUploadsTheFileAndKeepsTheFirstImage) {
  // Two images are offered so that the checks can tell that only the first is stored and answered.
  // The edit answer also has no count, unlike the one for generation.
  media_.images_answer(200, velmor::testing::FakeMedia::images_body({core::base64_encode("E1"), core::base64_encode("E2")}));
  const fs::path photo = write_file("in/photo.webp", kWebp);
  const json answer =
      call("edit_image", {{"prompt", "make it blue"}, {"image_path", photo.string()}, {"quality", "high"}});
  ASSERT_EQ(answer["success"], true) << answer.dump();
  EXPECT_EQ(answer["type"], "image_edit");
  EXPECT_FALSE(answer.contains("count"));
  ASSERT_EQ(answer["image_paths"].size(), 1u);
  EXPECT_EQ(files_in(images_dir()).size(), 1u);
  EXPECT_EQ(read(answer["image_paths"][0].get<std::string>()), "E1");

  const auto r = media_.server().requests().back();
  EXPECT_EQ(r.path, "/v1/images/edits");
  EXPECT_EQ(r.header("api-key"), "k123");
  EXPECT_EQ(r.header("Content-Type").value_or("").rfind("multipart/form-data; boundary=velmor-", 0), 0u);
  EXPECT_TRUE(r.header("Content-Length").has_value());
  // Keyed by name, so the order of the parts plays no role here; PartsInOrder covers that.
  // operator[] gives an empty part for a missing name, which the content checks then report.
  std::map<std::string, velmor::testing::FakeFormPart> by_name;
  for (const auto& p : r.form_parts) by_name[p.name] = p;
  EXPECT_EQ(by_name["image[]"].filename, "photo.webp");
  // A .webp extension is not one of those mapped, so the upload is declared as PNG although its
  // bytes are WebP. The bytes themselves go out unchanged.
  EXPECT_EQ(by_name["image[]"].content_type, "image/png");
  EXPECT_EQ(by_name["image[]"].content, kWebp);
  EXPECT_EQ(by_name["quality"].content, "high");
  EXPECT_FALSE(by_name.count("n"));
  EXPECT_FALSE(by_name.count("background"));
}

TEST_F(ImageGenTest, EditMediaTypeByExactExtension) {
  media_.images_answer(200, velmor::testing::FakeMedia::images_body({core::base64_encode("E")}));
  // The match is case-sensitive: "d.JPG" is not taken for a JPEG and falls back to image/png, as
  // does a name without an extension. The content is the same PNG data each time, so only the name
  // can decide.
  const std::pair<const char*, const char*> cases[] = {
      {"a.png", "image/png"}, {"b.jpg", "image/jpeg"}, {"c.jpeg", "image/jpeg"},
      {"d.JPG", "image/png"}, {"e.PNG", "image/png"},  {"noext", "image/png"}};
  for (const auto& [name, media_type] : cases) {
    call("edit_image", {{"prompt", "p"}, {"image_path", write_file(name, kPng).string()}});
    const auto r = media_.server().requests().back();
    bool found = false;
    for (const auto& p : r.form_parts)
      if (p.name == "image[]") {
        found = true;
        EXPECT_EQ(p.filename, name);
        EXPECT_EQ(p.content_type, media_type) << name;
      }
    // Without this flag a form that lacks image[] would pass, as the checks inside the loop would
    // not run.
    EXPECT_TRUE(found) << name;
  }
}

TEST(ImageLogPreview, CutOnACharacterBoundary) {
  const std::string a99 = std::string(99, 'a');
  // The limit is 100 bytes. The two bytes of é sit at positions 99 and 100, so a plain cut would
  // split the character; the preview stops before it, at 99. Plain ASCII is cut at exactly 100.
  EXPECT_EQ(log_preview(a99 + "é" + std::string(50, 'b')), a99);
  EXPECT_EQ(log_preview(std::string(150, 'c')), std::string(100, 'c'));
  EXPECT_EQ(log_preview("short"), "short");
}

TEST(ImageGenServer, ToolDefinitions) {
  golden::expect_golden_definitions(*make_imagegen_server(std::make_shared<ImageGen>(MediaEndpoint{"https://m.test/v1", "k"}, "/tmp")),
                                    std::filesystem::path(VELMOR_GOLDEN_DIR) / "imagegen.json");
}

}  // namespace
}  // namespace velmor::mcp_servers::imagegen
