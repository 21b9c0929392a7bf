// Image descriptions: the metadata documents of every decoded layout, and
// the cloud caption against the fake model server with its fallbacks.

#include "core/encoding.h"
#include "llm_client/api_client.h"
#include "support/fake_llm_servers.h"
#include "logger/logger.h"
#include "support/temp_home.h"
#include "vision/describe.h"
#include "vision/models_dir.h"
#include "vision/test_images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

namespace vision = velmor::vision;
using velmor::testing::FakeHttpResponse;
using velmor::testing::FakeOpenAiServer;
using velmor::testing::test_images;
using vision::ImageCaptioningProvider;

namespace {

// Checks the Markdown documents built for images, from plain metadata to a caption returned by a
// chat model, and the fallbacks between them. The helper runs generate_image_description on a
// fixture file; on an error it records a non-fatal failure and returns an empty string, so the
// caller's own comparisons still run. The caption tests pass it a client pointed at a fake server
// and then inspect the recorded request. The last test reads the log to tie the model file on disk
// to the flag that the helper takes as mobilenet.
std::string describe(const std::string& file, ImageCaptioningProvider provider, bool mobilenet = false,
                     std::shared_ptr<const velmor::llm_client::ApiClient> client = nullptr,
                     std::optional<std::string> model = std::nullopt) {
  auto doc = vision::generate_image_description(test_images() / file, provider, mobilenet, std::move(client),
                                                std::move(model));
  EXPECT_TRUE(doc.ok()) << doc.error().full_message();
  return doc.ok() ? *doc : std::string();
}

TEST(DescribeImage, BasicDocument) {
  EXPECT_EQ(describe("grey_alpha8.png", ImageCaptioningProvider::None),
            "<!-- Velmor-data: type=\"image\" format=\"PNG\" width=\"40\" height=\"30\" method=\"Basic\" -->\n"
            "# Información de la imagen\n"
            "\n"
            "**Archivo:** grey_alpha8.png\n"
            "**Formato:** PNG\n"
            "**Dimensiones:** 40×30 píxeles (4:3)\n"
            "**Tamaño:** 0.5 KB\n"
            "**Modo de color:** Escala de grises con transparencia\n"
            "**Transparencia:** Sí");
}

// The provider and the flag must both ask for MobileNet to get this document. The detected content
// follows from the shape: 300 / 400 = 0.75 is under the 0.8 portrait limit, hence "retrato,
// persona".
TEST(DescribeImage, MobileNetDocument) {
  EXPECT_EQ(describe("rgba8.png", ImageCaptioningProvider::Mobilenet, true),
            "<!-- Velmor-data: type=\"image\" format=\"PNG\" width=\"300\" height=\"400\" method=\"MobileNet\" -->\n"
            "# Información de la imagen\n"
            "\n"
            "**Archivo:** rgba8.png\n"
            "**Formato:** PNG\n"
            "**Dimensiones:** 300×400 píxeles (3:4)\n"
            "**Tamaño:** 1.5 KB\n"
            "**Contenido detectado:** retrato, persona\n"
            "\n"
            "## Análisis MobileNet\n"
            "Esta imagen fue analizada usando el modelo MobileNet V3 para clasificación.");
  // Without a valid model the same mode gives the Basic document.
  EXPECT_NE(describe("rgba8.png", ImageCaptioningProvider::Mobilenet, false).find("method=\"Basic\""),
            std::string::npos);
}

TEST(DescribeImage, LayoutsFormatsAndSizes) {
  struct Case {
    const char* file;
    const char* format;
    const char* dimensions;
    // Null where the size is not compared.
    const char* size;
    const char* mode;
    bool transparency;
  };
  // The format is the upper-cased file extension, not a canonical name: photo.JPG gives JPG while
  // grey.jpeg gives JPEG. The fixtures cover 8 and 16 bits per channel, grey and colour, with and
  // without alpha.
  const Case cases[] = {
      {"grey8.png", "PNG", "40×30 píxeles (4:3)", nullptr, "Escala de grises", false},
      {"grey16.png", "PNG", "64×48 píxeles (4:3)", nullptr, "Escala de grises", false},
      {"grey_alpha16.png", "PNG", "64×48 píxeles (4:3)", nullptr, "Escala de grises con transparencia", true},
      {"rgb8.png", "PNG", "1920×1080 píxeles (16:9)", "1.0 MB", "Color", false},
      {"rgb16.png", "PNG", "12×10 píxeles (6:5)", nullptr, "Color", false},
      {"rgba16.png", "PNG", "12×10 píxeles (6:5)", nullptr, "Color", true},
      {"photo.JPG", "JPG", "1024×768 píxeles (4:3)", nullptr, "Color", false},
      {"grey.jpeg", "JPEG", "64×64 píxeles (1:1)", nullptr, "Escala de grises", false},
      {"banner.gif", "GIF", "1000×300 píxeles (10:3)", nullptr, "Color", true},
      {"pic.webp", "WEBP", "320×240 píxeles (4:3)", nullptr, "Color", false},
      {"scan.tiff", "TIFF", "1080×1920 píxeles (9:16)", nullptr, "Color", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string doc = describe(c.file, ImageCaptioningProvider::None);
    // The format appears twice, as an attribute in the leading HTML comment and as a visible line,
    // and both must agree.
    EXPECT_NE(doc.find(std::string("format=\"") + c.format + "\""), std::string::npos) << doc;
    EXPECT_NE(doc.find(std::string("\n**Formato:** ") + c.format + "\n"), std::string::npos);
    EXPECT_NE(doc.find(std::string("\n**Dimensiones:** ") + c.dimensions + "\n"), std::string::npos) << doc;
    if (c.size) EXPECT_NE(doc.find(std::string("\n**Tamaño:** ") + c.size + "\n"), std::string::npos) << doc;
    const std::string mode_line = std::string("\n**Modo de color:** ") + c.mode;
    // Matching the end of the document also proves absence: an opaque image must stop right after
    // its colour mode, so a stray transparency line fails the test.
    if (c.transparency) {
      EXPECT_TRUE(doc.ends_with(mode_line + "\n**Transparencia:** Sí")) << doc;
    } else {
      EXPECT_TRUE(doc.ends_with(mode_line)) << doc;
    }
  }
}

// The file's extension and content disagree, so decoding fails. That is an error for both
// providers, not a fallback: even the cloud provider, which gives the Basic document when it has
// no client, cannot describe an image that does not open.
TEST(DescribeImage, TheDecoderFollowsTheExtension) {
  const auto path = test_images() / "really_png.jpg";
  for (auto provider : {ImageCaptioningProvider::None, ImageCaptioningProvider::Gpt4oVision}) {
    auto doc = vision::generate_image_description(path, provider, true, nullptr, std::nullopt);
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().message(), "Failed to open image: " + path.string());
    EXPECT_EQ(doc.error().chain().size(), 2u);  // the decoder's error is the cause
  }
}

TEST(DescribeImage, LabelsAndMimeTypes) {
  // Exact ratios are reduced by their common divisor, as 1000×300 to 10:3. 1366×768 reduces only
  // to 683:384, but 1.7786 is close enough to 1.7778 to be labelled 16:9.
  const std::tuple<std::uint32_t, std::uint32_t, const char*> ratios[] = {
      {1920, 1080, "16:9"}, {1000, 300, "10:3"}, {1024, 768, "4:3"},  {1080, 1920, "9:16"},
      {1500, 1000, "3:2"},  {500, 500, "1:1"},   {1366, 768, "16:9"}, {7, 5, "7:5"}};
  for (const auto& [w, h, label] : ratios) EXPECT_EQ(vision::aspect_ratio_label(w, h), label) << w << "x" << h;

  // Both limits on width / height are strict. 1500 / 1000 = 1.5 is still an ordinary scene while
  // 1.501 is a panorama; 800 / 1000 = 0.8 is ordinary while 0.799 is a portrait.
  const std::tuple<std::uint32_t, std::uint32_t, const char*> scenes[] = {
      {300, 400, "retrato, persona"}, {1500, 1000, "objeto, escena"}, {1501, 1000, "paisaje, panorama"},
      {800, 1000, "objeto, escena"},  {799, 1000, "retrato, persona"}};
  for (const auto& [w, h, scene] : scenes) {
    // The dimensions come from the arguments, so a path that cannot be read still gives a
    // document. With no extension the format becomes IMG, and with no file size the size is given
    // as unknown.
    const std::string doc = vision::describe_image_mobilenet(w, h, "/nowhere/x");
    EXPECT_NE(doc.find(std::string("**Contenido detectado:** ") + scene + "\n"), std::string::npos) << w << "x" << h;
    EXPECT_NE(doc.find("format=\"IMG\""), std::string::npos);
    EXPECT_NE(doc.find("**Tamaño:** desconocido\n"), std::string::npos);
  }

  const std::pair<const char*, const char*> mimes[] = {{"photo.JPG", "image/jpeg"}, {"a.jpeg", "image/jpeg"},
                                                       {"a.png", "image/png"},      {"a.gif", "image/gif"},
                                                       {"a.webp", "image/webp"},    {"a.bmp", "image/bmp"}};
  for (const auto& [file, mime] : mimes) EXPECT_EQ(*vision::image_mime_type(file), mime);
  // The extension is lower-cased before the lookup, which is why the message says tiff for
  // scan.TIFF. This error is also what keeps a TIFF from being sent for captioning.
  EXPECT_EQ(vision::image_mime_type("scan.TIFF").error().message(), "Unsupported image format: tiff");
  EXPECT_EQ(vision::image_mime_type("noext").error().message(), "Could not determine file extension");
}

// GoogleTest builds a new fixture for each test, so every test starts with its own server and an
// empty list of requests. The client takes its address from that server.
class CloudCaptionTest : public ::testing::Test {
 protected:
  std::shared_ptr<const velmor::llm_client::ApiClient> client() {
    return velmor::llm_client::ApiClient::create(server_.base_url(), velmor::llm_client::auth::Bearer{"k"}, std::nullopt);
  }
  // Uses a distinctive model name so that the request body can show it was passed through.
  std::string caption(const std::string& file) {
    return describe(file, ImageCaptioningProvider::Gpt4oVision, false, client(), "modelo-vision-1");
  }
  FakeOpenAiServer server_;
};

TEST_F(CloudCaptionTest, CaptionDocumentAndRequest) {
  // The reply has to be set before the caption is requested, because the call inside the helper
  // waits for it. Its line break must reach the document unchanged.
  server_.respond(FakeOpenAiServer::completion("## Descripción General\nUn degradado."));
  // This layout differs from the Basic one for the same file: the name is in backquotes, the
  // dimensions carry no ratio, and the size is 500 bytes instead of 0.5 KB.
  EXPECT_EQ(caption("grey_alpha8.png"),
            "<!-- Velmor-data: type=\"image\" format=\"PNG\" width=\"40\" height=\"30\" method=\"GPT4oVision\" -->\n"
            "# Imagen Analizada con GPT-4o Vision\n"
            "\n"
            "**Archivo:** `grey_alpha8.png`\n"
            "**Formato:** PNG\n"
            "**Dimensiones:** 40×30 píxeles\n"
            "**Tamaño:** 500 bytes\n"
            "\n"
            "---\n"
            "\n"
            "## Descripción General\nUn degradado.\n"
            "\n"
            "---\n"
            "\n"
            "**Procesado con GPT-4o Vision**\n"
            "*Modelo: Azure OpenAI GPT-4o con capacidades multimodales*\n");

  const auto body = server_.last_body();
  EXPECT_EQ(body["model"], "modelo-vision-1");
  // A float written to JSON and read back as a double need not equal the literal 0.3, so the value
  // is compared as a float with a small tolerance.
  EXPECT_FLOAT_EQ(body["temperature"].get<float>(), 0.3f);
  EXPECT_EQ(body["max_completion_tokens"], 1500);
  EXPECT_EQ(body["stream"], false);
  // The token limit must be sent only under the name max_completion_tokens, and a caption request
  // offers no tools.
  EXPECT_FALSE(body.contains("max_tokens"));
  EXPECT_FALSE(body.contains("tools"));
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"], vision::caption_prompt());
  const std::string_view prompt = vision::caption_prompt();
  // Spot checks instead of a full copy of the prompt: 29 line breaks with no final one make 30
  // lines, and the start, one heading and the last line are fixed. A change to the prompt that
  // adds or removes lines must update the count.
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 29);
  EXPECT_TRUE(prompt.starts_with("Eres un asistente experto en análisis de imágenes para el sistema Velmor"));
  EXPECT_NE(prompt.find("\n\n## 💡 Contexto de Uso\n"), std::string_view::npos);
  EXPECT_TRUE(prompt.ends_with("\n- Enfócate en elementos que puedan ser útiles para búsquedas semánticas"));
  const auto& parts = body["messages"][1]["content"];
  EXPECT_EQ(body["messages"][1]["role"], "user");
  // Comparing the whole object also rules out extra keys. The text part has to come before the
  // image part.
  EXPECT_EQ(parts[0], (nlohmann::json{{"type", "text"}, {"text", "Describe esta imagen siguiendo el formato markdown especificado."}}));
  EXPECT_EQ(parts[1]["type"], "image_url");
  // The file's own bytes, not a re-encoding.
  EXPECT_EQ(parts[1]["image_url"]["url"],
            "data:image/png;base64," + velmor::core::base64_encode(velmor::testing::file_bytes(test_images() / "grey_alpha8.png")));
  EXPECT_EQ(parts[1]["image_url"]["detail"], "high");
}

TEST_F(CloudCaptionTest, FailedCaptionsGiveTheBasicDocument) {
  struct Case {
    const char* name;
    const char* file;
    FakeHttpResponse response;
    // How many requests the server must have seen, which tells a refusal before sending (0) from a
    // bad reply (1). One request after the 500 also shows that it is not retried.
    std::size_t requests;
  };
  const Case cases[] = {
      {"TIFF has no MIME type", "scan.tiff", FakeOpenAiServer::completion("never"), 0},
      {"empty caption", "grey8.png", FakeOpenAiServer::completion(""), 1},
      {"server error", "grey8.png", FakeHttpResponse::text(500, "boom"), 1},
      {"no choices", "grey8.png", FakeHttpResponse::json(200, R"({"id":"x","choices":[]})"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate server for each case keeps the request counts apart and leaves the fixture's
    // server_ untouched for the zero check at the end.
    FakeOpenAiServer server;
    server.respond(c.response);
    const std::string doc = describe(c.file, ImageCaptioningProvider::Gpt4oVision, false,
                                     velmor::llm_client::ApiClient::create(server.base_url(), velmor::llm_client::auth::NoAuth{}, std::nullopt),
                                     "m");
    EXPECT_NE(doc.find("method=\"Basic\""), std::string::npos) << doc;
    // The fallback must match the document of the None provider exactly, so nothing about the
    // failed caption may leak into the text.
    EXPECT_EQ(doc, describe(c.file, ImageCaptioningProvider::None));
    EXPECT_EQ(server.requests().size(), c.requests);
  }
  // Without a client or a model name nothing is sent.
  EXPECT_EQ(describe("grey8.png", ImageCaptioningProvider::Gpt4oVision, false, client(), std::nullopt),
            describe("grey8.png", ImageCaptioningProvider::None));
  EXPECT_EQ(describe("grey8.png", ImageCaptioningProvider::Gpt4oVision, false, nullptr, "m"),
            describe("grey8.png", ImageCaptioningProvider::None));
  // Covers the call that had a working client but no model name; the one with a null client could
  // not have reached this server.
  EXPECT_EQ(server_.requests().size(), 0u);
}

// Builds the document from values passed in, so no model and no file at /pics are needed. 1048576
// bytes is 1024 × 1024, shown as 1.0 MB.
TEST(DescribeImage, LocalModelDocument) {
  EXPECT_EQ(vision::phi3_vision_document("/pics/a.png", std::pair<std::uint32_t, std::uint32_t>{1920, 1080}, 1048576,
                                         "A cat."),
            "<!-- Velmor-data: type=\"image\" format=\"PNG\" width=\"1920\" height=\"1080\" method=\"Phi3Vision\" -->\n"
            "# Imagen Analizada con Phi-3-Vision\n"
            "\n"
            "**Archivo:** `a.png`\n"
            "**Formato:** PNG\n"
            "**Dimensiones:** 1920×1080 píxeles\n"
            "**Tamaño:** 1.0 MB\n"
            "\n"
            "## Descripción Automática\n"
            "\n"
            "A cat.\n"
            "\n"
            "## Análisis Detallado\n"
            "\n"
            "### Información Técnica\n"
            "- **Procesado:** Offline con Phi-3-Vision\n"
            "- **Modelo:** Phi-3-vision-128k-instruct (Microsoft)\n"
            "- **Método:** Generación directa con KV-cache optimization\n");
  // Unknown dimensions and size; no extension.
  const std::string doc = vision::phi3_vision_document("/pics/noext", std::nullopt, std::nullopt, "x");
  // Unknown dimensions become 0 in the attributes, which stay numeric, but a word in the visible
  // line. The placeholder for a missing extension is UNKNOWN here, whereas the MobileNet document
  // uses IMG.
  EXPECT_TRUE(doc.starts_with("<!-- Velmor-data: type=\"image\" format=\"UNKNOWN\" width=\"0\" height=\"0\" "));
  EXPECT_NE(doc.find("\n**Dimensiones:** Desconocido\n**Tamaño:** Desconocido\n"), std::string::npos);
  EXPECT_NE(doc.find("\n**Formato:** UNKNOWN\n"), std::string::npos);
}

// Names match only in lower case. GPT4oVision, the spelling used in the document's method
// attribute, is not accepted as a setting and falls back to None, as an unknown name does.
TEST(CaptioningProvider, NamesAndUnknownValues) {
  EXPECT_EQ(vision::captioning_provider_from("mobilenet"), ImageCaptioningProvider::Mobilenet);
  EXPECT_EQ(vision::captioning_provider_from("gpt4ovision"), ImageCaptioningProvider::Gpt4oVision);
  EXPECT_EQ(vision::captioning_provider_from("phi3vision"), ImageCaptioningProvider::Phi3Vision);
  EXPECT_EQ(vision::captioning_provider_from("none"), ImageCaptioningProvider::None);
  EXPECT_EQ(vision::captioning_provider_from("GPT4oVision"), ImageCaptioningProvider::None);
  // A value outside the table describes like `none`.
  EXPECT_EQ(describe("grey8.png", static_cast<ImageCaptioningProvider>(9)), describe("grey8.png", ImageCaptioningProvider::None));
}

}  // namespace

namespace {

// The messages logged under "vision" from construction on.
class VisionLog {
 public:
  // Remembers the current end of the log, so that later reads skip what earlier tests wrote. On an
  // error file_size returns the largest possible value, so the start must be set back to 0 for a
  // log that does not exist yet.
  VisionLog() {
    std::error_code ec;
    start_ = std::filesystem::file_size(log_path(), ec);
    if (ec) start_ = 0;
  }
  // Reads the file again on each call, from the remembered offset to the end, and returns the
  // messages in the order they were written.
  std::vector<std::string> info_lines() const {
    std::ifstream in(log_path());
    in.seekg(static_cast<std::streamoff>(start_));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      // With exceptions turned off, a line that is not valid JSON yields a discarded value. The
      // is_object check must come first, because value() throws on anything but an object.
      const auto entry = nlohmann::json::parse(line, nullptr, false);
      if (entry.is_object() && entry.value("module", "") == "vision" && entry.value("level", "") == "INFO")
        out.push_back(entry.value("message", ""));
    }
    return out;
  }

  // Taken before a test home moves the data folder: the log file stays put.
  static const std::filesystem::path& log_path() {
    // The static is set once, on the first call, and the logger has to be initialised before its
    // path is asked for. Later calls return the same path even after the home folder changes.
    static const std::filesystem::path path = [] {
      velmor::logger::logger_ensure_init();
      return velmor::logger::current_log_path();
    }();
    return path;
  }

 private:
  std::uintmax_t start_ = 0;
};

}  // namespace

// The flag the providers keep comes from the model file, and decides the
// MobileNet document.
TEST(DescribeImage, VisionBackendFlag) {
  // The limit is 9 MiB, or 9437184 bytes: a file one byte shorter does not count as a model, and
  // one of exactly that size does. A missing file is the third case.
  const std::uintmax_t kMiB = 1024 * 1024;
  const struct {
    std::optional<std::uintmax_t> model_bytes;
    bool valid;
  } cases[] = {{std::nullopt, false}, {9 * kMiB - 1, false}, {9 * kMiB, true}};
  (void)VisionLog::log_path();
  for (const auto& c : cases) {
    // A new home for each case, so a model file from one case cannot be found by the next.
    velmor::testing::TempHome home;
    if (c.model_bytes) {
      const auto dir = home.data_dir() / "models";
      std::filesystem::create_directories(dir);
      { std::ofstream(dir / "mobilenet_v3_small.onnx"); }
      // resize_file needs an existing file, hence the empty one created and closed just before.
      // The added bytes read as zeros, so the accepted case passes on size, not on real model
      // content.
      std::filesystem::resize_file(dir / "mobilenet_v3_small.onnx", *c.model_bytes);
    }
    // Must be created before the call below, or the line it logs would lie before the remembered
    // offset and be missed.
    VisionLog log;
    const bool flag = vision::log_vision_backend();
    EXPECT_EQ(flag, c.valid);
    const auto lines = log.info_lines();
    // Exactly one message is expected, and the assertion also guards the access to lines[0].
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.valid ? "MobileNet model found, will be used for image descriptions"
                                : "No vision models found, using basic descriptions");
    // Passes on the flag just computed, as a provider would, so the check runs from the model file
    // through to the kind of document produced.
    const std::string doc = describe("rgb8.png", ImageCaptioningProvider::Mobilenet, flag);
    EXPECT_NE(doc.find(c.valid ? "method=\"MobileNet\"" : "method=\"Basic\""), std::string::npos) << doc;
  }
}
