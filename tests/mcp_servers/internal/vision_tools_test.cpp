// pdf_ocr and docx_extract_images against a fake vision server on
// 127.0.0.1: page selection, the rendered page sizes the server receives,
// picture counts and per-page or per-picture failures.
#include "config/app_config.h"
#include "config/config_access.h"
#include "core/encoding.h"
#include "core/process.h"
#include "mcp_servers/catalog/catalog.h"
#include "mcp_servers/internal/pdf_ocr.h"
#include "mcp_servers/internal/tool_error.h"
#include "python_runtime/app_runtime.h"
#include "python_runtime/slot.h"
#include "vision/image.h"
#include "vision/models_dir.h"
#include "vision/phi3_vision.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <gtest/gtest.h>

#include "support/fake_llm_servers.h"
#include "support/onnx_graphs.h"
#include "support/phi3_tokenizer.h"
#include "support/temp_home.h"
#include "text_extractors_v2/office_fixtures.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace velmor::mcp_servers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmor::testing::FakeHttpRequest;
using velmor::testing::FakeHttpResponse;
using velmor::testing::FakeOpenAiServer;

// Calls pdf_ocr and the Word picture tool by name through a router, with JSON arguments in and
// JSON text out. The VisionTools fixture draws a three-page PDF and points the one configured
// model at a local HTTP server whose handler records the prompt and the PNG size of a request. The
// length of that record numbers the replies and picks the request that fails, so tests making
// several calls work from a count taken beforehand. The render size and cancel tests call the OCR
// functions directly and need no server.
TEST(OcrRenderSize, PagesComeOutUprightAtABoundedSize) {
  struct Case {
    double w, h;
    // The expected bitmap size after any turn, so a landscape page lists its short side as the
    // width.
    std::uint32_t width, height;
    // True when the page is wider than tall. Equal sides do not count, as the square case shows.
    bool landscape;
  };
  // The expected sizes fit the page into a 1275x1650 box and then swap the sides of a landscape
  // page. A4 is limited by its height: 1650/842 is about 1.96, and 595 times that rounds to 1166.
  // The landscape page is limited by its width: 1275/792 is about 1.61, 612 times that gives 985,
  // and the turn makes it 985x1275. The 500-point square grows to the box width, so small pages
  // are scaled up too.
  const Case cases[] = {
      {612, 792, 1275, 1650, false},   // Letter
      {595, 842, 1166, 1650, false},   // A4
      {792, 612, 985, 1275, true},     // Letter landscape, turned upright
      {500, 500, 1275, 1275, false},   // square
  };
  for (const auto& c : cases) {
    const RenderSize size = ocr_render_size(c.w, c.h);
    EXPECT_EQ(size.width, c.width) << c.w << "x" << c.h;
    EXPECT_EQ(size.height, c.height) << c.w << "x" << c.h;
    EXPECT_EQ(size.landscape, c.landscape) << c.w << "x" << c.h;
  }
}

// Pages of the given sizes, each with its number written on it.
void write_pages(const fs::path& path, const std::vector<std::pair<double, double>>& sizes) {
  // The list must not be empty, because the first size is read before the loop.
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), sizes[0].first, sizes[0].second);
  cairo_t* cr = cairo_create(surface);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // Cairo takes a new page size only before anything is drawn on that page, so this comes ahead
    // of the text.
    cairo_pdf_surface_set_size(surface, sizes[i].first, sizes[i].second);
    cairo_move_to(cr, 30, 60);
    cairo_show_text(cr, ("pagina " + std::to_string(i + 1)).c_str());
    // Emits the page and starts an empty one. Without it, the texts would all land on one page.
    cairo_show_page(cr);
  }
  // The context holds its own reference to the surface, so both must be released before the PDF is
  // finished on disk and can be read.
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

// Leaves exactly one model to choose from: the system models are cleared and the custom entry is
// the active selection. Its deployment name, vision-dep, is what the OCR headers below show as the
// engine.
std::shared_ptr<config::ConfigAccess> vision_config(const std::string& endpoint) {
  auto c = config::AppConfig::default_config();
  config::AIModelEntry e;
  e.id = "mine";
  e.name = "Mine";
  e.model_id = "modelo-prueba-1";
  e.provider_config.kind = config::AzureOpenAIProvider{endpoint, "azure-key", "vision-dep"};
  c.ai_models.custom_models = {e};
  c.ai_models.system_models.clear();
  c.ai_models.active_selection.model_entry_id = "mine";
  c.backend_url = "";
  // The callback stores nothing and reports success, so a test never writes this configuration
  // anywhere.
  return std::make_shared<config::LockedConfig>(c, [](const config::AppConfig&) { return core::ok(); });
}

// The width and height in a PNG's header.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
  // PNG integers are big-endian: 00 00 04 FB is 4*256 + 251 = 1275. The inner cast to uint8_t
  // matters where char is signed, since FB would otherwise widen with its upper bits set and spoil
  // the sum.
  auto be = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  // An 8-byte signature, a 4-byte chunk length and the 4-byte chunk type come first, so the width
  // is at byte 16 and the height at 20. Fewer than 24 bytes give 0x0, which matches no expected
  // size.
  return png.size() >= 24 ? std::pair{be(16), be(20)} : std::pair{0u, 0u};
}

// Gives each test a fresh PDF, server, router and request record. Requests are counted from the
// start of the test, not from the start of a tool call.
class VisionTools : public ::testing::Test {
 protected:
  void SetUp() override {
    pdf_ = home_.home() / "escaneo.pdf";
    fs::create_directories(pdf_.parent_path());
    // Letter, A4 and landscape Letter render to three different sizes, so a recorded size also
    // tells which page was sent.
    write_pages(pdf_, {{612, 792}, {595, 842}, {792, 612}});
    server_.respond_with([this](const FakeHttpRequest& request) {
      const json body = json::parse(request.body);
      // The prompt is the text of the first message, and the picture is the second content part of
      // the second message, sent as a data URL.
      const std::string url = body["messages"][1]["content"][1]["image_url"]["url"];
      {
        // Only the record is guarded. The lock is released before the picture is decoded and taken
        // again to store its size.
        std::lock_guard lock(mu_);
        prompts_.push_back(body["messages"][0]["content"].get<std::string>());
      }
      // Keeps what follows the comma of the data URL. With no comma, find gives npos, npos + 1
      // wraps to 0 and the whole text is decoded.
      auto png = core::base64_decode(url.substr(url.find(',') + 1));
      std::lock_guard lock(mu_);
      // A picture that cannot be decoded is stored as 0x0, so it still counts as a request.
      sizes_.push_back(png.ok() ? png_size(*png) : std::pair{0u, 0u});
      // Compared after the push, so the number is 1-based and the failing request is itself on
      // record. The default 0 never matches, because the size is at least 1 here.
      if (sizes_.size() == fail_call_) return FakeHttpResponse::text(500, "vision down");
      // The number counts requests, not successes: after a failed second request the third still
      // answers "texto 3".
      return FakeOpenAiServer::completion("texto " + std::to_string(sizes_.size()));
    });
    CatalogServices services;
    services.config = vision_config(server_.url());
    services.python = std::make_shared<python_runtime::PythonRuntimeSlot>();
    services.python->put(std::make_shared<const python_runtime::PythonRuntime>(
        python_runtime::PythonRuntime{"/usr/bin/python3", python_runtime::source_scripts_dir()}));
    router_ = build_internal_tool_catalog(services, EnabledFeatures{});
  }

  // Tool errors are JSON as well, so they parse here like a result and the caller has to look at
  // the fields.
  json ocr(const json& arguments) {
    const std::string answer = router_->call_tool("pdf_ocr", arguments, core::CancellationToken{});
    return json::parse(answer);
  }

  // Declared first, so it is built before the other members and destroyed after them.
  velmor::testing::TempHome home_;
  FakeOpenAiServer server_;
  std::mutex mu_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes_;
  std::vector<std::string> prompts_;
  // The 1-based request that gets a 500, counted over the whole test; 0 lets all of them succeed.
  std::size_t fail_call_ = 0;
  fs::path pdf_;
  std::shared_ptr<Router> router_;
};

TEST_F(VisionTools, PagesChosenByStartAndBudget) {
  struct Case {
    json extra;
    std::string header;
    std::vector<int> pages;
  };
  // With three pages, leaving out max_pages reads them all. A start of 0 is taken as page 1 and a
  // start of 50 is pulled back to the last page. A budget of 0 is not an error: the header reads
  // 1-0 and no page follows.
  const std::vector<Case> cases = {
      {{{"max_pages", 10}}, "*Páginas 1-3 de 3 total (motor: vision-dep Vision)*\n", {1, 2, 3}},
      {json::object(), "*Páginas 1-3 de 3 total (motor: vision-dep Vision)*\n", {1, 2, 3}},
      {{{"start_page", 0}, {"max_pages", 1}}, "*Páginas 1-1 de 3 total (motor: vision-dep Vision)*\n", {1}},
      {{{"start_page", 1}, {"max_pages", 1}}, "*Páginas 1-1 de 3 total (motor: vision-dep Vision)*\n", {1}},
      {{{"start_page", 50}}, "*Páginas 3-3 de 3 total (motor: vision-dep Vision)*\n", {3}},
      {{{"max_pages", 0}}, "*Páginas 1-0 de 3 total (motor: vision-dep Vision)*\n", {}},
  };
  for (const auto& c : cases) {
    json arguments = c.extra;
    arguments["path"] = pdf_.string();
    const json answer = ocr(arguments);
    const std::string content = answer.value("content", "");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(content.rfind("# OCR: escaneo.pdf\n\n" + c.header, 0), 0u) << content;
    for (int n = 1; n <= 3; ++n) {
      // Looks at all three pages, so a page that was not asked for fails the test as surely as a
      // missing one.
      const bool wanted = std::find(c.pages.begin(), c.pages.end(), n) != c.pages.end();
      EXPECT_EQ(content.find("## Página " + std::to_string(n) + "\n") != std::string::npos, wanted)
          << arguments.dump() << "\n" << content;
    }
    EXPECT_EQ(answer["path"], pdf_.string());
    EXPECT_EQ(answer["type"], "pdf_ocr");
  }
}

TEST_F(VisionTools, TheServerReceivesUprightPagesAndAFailedPageKeepsTheOthers) {
  // Each page takes one request, so the second request is page 2.
  fail_call_ = 2;
  const json answer = ocr({{"path", pdf_.string()}});
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {{1275, 1650}, {1166, 1650}, {985, 1275}};
  // Comparing the full list checks the page order and that the failed page was not sent again,
  // since a repeat would add a fourth entry.
  EXPECT_EQ(sizes_, expected);
  const std::string content = answer["content"];
  EXPECT_NE(content.find("\n---\n\n## Página 1\n\ntexto 1\n"), std::string::npos) << content;
  EXPECT_NE(content.find("\n---\n\n## Página 2\n\n*Error al procesar esta página: Vision OCR failed:"),
            std::string::npos)
      << content;
  // The failure on page 2 does not end the run, and this reply is still number 3 because the
  // failed request was counted.
  EXPECT_NE(content.find("\n---\n\n## Página 3\n\ntexto 3\n"), std::string::npos) << content;
  // Indented, members in their order.
  EXPECT_EQ(router_->call_tool("pdf_ocr", {{"path", pdf_.string()}, {"max_pages", 0}}, {}).rfind("{\n  \"content\"", 0),
            0u);
}

TEST_F(VisionTools, TheLocalImageModelReadsThePagesWhenInstalled) {
  auto models = vision::get_models_dir();
  ASSERT_TRUE(models.ok());
  // The local engine is set up by placing its three model graphs and then the tokenizer in the
  // models directory.
  for (std::string_view f : {vision::kPhi3VisionFile, vision::kPhi3EmbeddingFile, vision::kPhi3TextFile})
    fs::copy_file(velmor::testing::onnx_graphs_dir() / "phi3" / std::string(f), *models / std::string(f),
                  fs::copy_options::overwrite_existing);
  // The unnamed stream closes at the end of the statement, so the tokenizer is fully written
  // before the tool runs.
  std::ofstream(*models / "tokenizer.json") << velmor::testing::phi3_tokenizer_json();

  const json answer = ocr({{"path", pdf_.string()}, {"max_pages", 2}});
  const std::string content = answer.value("content", "");
  // The cloud model is still configured, so this header shows that the local model takes
  // precedence over it.
  EXPECT_EQ(content.rfind("# OCR: escaneo.pdf\n\n*Páginas 1-2 de 3 total (motor: Phi-3-Vision)*\n", 0), 0u) << content;
  EXPECT_NE(content.find("## Página 2\n\nP"), std::string::npos) << content;
  EXPECT_TRUE(sizes_.empty());  // nothing went to the cloud
}

TEST_F(VisionTools, ACancelStopsBeforeTheNextPage) {
  core::CancellationToken cancel;
  int pages = 0;
  // Cancels during page 1 yet returns its text as a success, so only the token can stop the run.
  const OcrEngine engine{"test", [&](const vision::Image&) -> core::Result<std::string> {
                           if (++pages == 1) cancel.cancel();
                           return std::string("uno");
                         }};
  PdfOcrRequest request;
  request.path = pdf_.string();
  // The cancel replaces the whole answer: the text already read from page 1 is not returned.
  EXPECT_EQ(ocr_document(request, pdf_, engine, cancel), tool_error_json("OCR cancelled"));
  EXPECT_EQ(pages, 1);
}

TEST_F(VisionTools, FailuresBeforeAnyPage) {
  EXPECT_EQ(router_->call_tool("pdf_ocr", {{"path", (home_.home() / "nada.pdf").string()}}, {}),
            tool_error_json("PDF file not found: " + (home_.home() / "nada.pdf").string()));
  // Has the PDF signature but no usable structure, so the file is found and the failure comes from
  // opening it.
  const fs::path broken = home_.home() / "roto.pdf";
  std::ofstream(broken) << "%PDF-1.4 not really";
  EXPECT_EQ(json::parse(router_->call_tool("pdf_ocr", {{"path", broken.string()}}, {}))["message"].get<std::string>().rfind(
                "Failed to open PDF: ", 0),
            0u);
  // Built without a configuration. The PDF passed next is valid, which leaves the missing client
  // as the only cause of the error.
  auto no_client = build_internal_tool_catalog(CatalogServices{}, EnabledFeatures{});
  EXPECT_EQ(no_client->call_tool("pdf_ocr", {{"path", pdf_.string()}}, {}),
            tool_error_json("No vision client available. Please log in to use cloud OCR."));
  // None of the three failures may cost a vision request.
  EXPECT_TRUE(sizes_.empty());
}

TEST_F(VisionTools, WordPicturesAreCountedByPageAndDescribedUpToTheLimit) {
  // A 2x3 picture, twelve times over two pages.
  vision::Image tiny{2, 3, vision::PixelLayout::Rgb8, std::vector<std::uint8_t>(18, 200)};
  const fs::path png = home_.home() / "p.png";
  std::ofstream(png, std::ios::binary) << *vision::encode_image_png(tiny);
  json content = json::array();
  for (int i = 0; i < 12; ++i) {
    // The break goes in before the fifth picture, leaving four on page 1 and eight on page 2.
    if (i == 4) content.push_back({{"type", "page_break"}});
    content.push_back({{"type", "image"}, {"path", png.string()}, {"width", 0.5}});
  }
  const std::string doc = (home_.home() / "fotos.docx").string();
  ASSERT_EQ(router_->call_tool("docx_create", {{"path", doc}, {"content", content}}, {}).find("\"error\""),
            std::string::npos);

  struct Case {
    json extra;
    std::size_t described;
    std::uint64_t first_page;
  };
  // Without max_images five pictures are described. A request for 50 is cut to 10 although 12
  // exist, and with a page given the limit applies to that page's pictures.
  const std::vector<Case> cases = {
      {json::object(), 5, 1},
      {{{"max_images", 50}}, 10, 1},
      {{{"max_images", 2}, {"page", 2}}, 2, 2},
  };
  for (const auto& c : cases) {
    json arguments = c.extra;
    arguments["path"] = doc;
    // The record keeps growing from case to case, so each one is measured from here.
    const std::size_t before = sizes_.size();
    const json answer = json::parse(router_->call_tool("docx_extract_images", arguments, {}));
    // Counts the pictures of the whole document, even when a page is chosen.
    EXPECT_EQ(answer["images_found"], 12) << answer.dump();
    EXPECT_EQ(answer["images_described"], c.described) << arguments.dump();
    ASSERT_EQ(answer["images"].size(), c.described);
    EXPECT_EQ(answer["images"][0]["page"], c.first_page);
    // For page 2 this is 1 and not 5, so the index does not continue from the pictures on page 1.
    EXPECT_EQ(answer["images"][0]["index"], 1);
    EXPECT_TRUE(answer["images"][0].contains("description"));
    EXPECT_EQ(sizes_.size() - before, c.described);
    // Small pictures go out at their own size, unlike PDF pages, which are scaled up.
    EXPECT_EQ(sizes_.back(), (std::pair<std::uint32_t, std::uint32_t>{2, 3}));
  }
  EXPECT_EQ(prompts_.back().rfind("Describe this image in detail.", 0), 0u);

  // A page without pictures is no error: the list is empty, the total stays 12 and a message
  // explains it.
  const json none = json::parse(router_->call_tool("docx_extract_images", {{"path", doc}, {"page", 3}}, {}));
  EXPECT_EQ(none, json({{"images", json::array()}, {"images_found", 12}, {"message", "No images found on page 3"}}));

  // Targets the next request, whatever the total so far. The cases above made 5 + 10 + 2 = 17, so
  // with none for page 3 this is the 18th.
  fail_call_ = sizes_.size() + 1;
  const json failed = json::parse(router_->call_tool("docx_extract_images", {{"path", doc}, {"max_images", 2}}, {}));
  // A picture whose request failed still counts here; its entry carries an error in place of a
  // description.
  EXPECT_EQ(failed["images_described"], 2);
  EXPECT_EQ(failed["images"][0]["error"].get<std::string>().rfind("Vision API error for ", 0), 0u) << failed.dump();
  EXPECT_TRUE(failed["images"][1].contains("description"));
}

TEST_F(VisionTools, PicturesOfAnUnsupportedFormatAreSkippedAndNotCounted) {
  json content = json::array();
  for (std::uint32_t i = 1; i <= 3; ++i) {
    // Sides of 1, 2 and 3 pixels make three different files, in keeping with the separate image1
    // to image3 names used below. The buffer is side * side * 3 bytes, 27 for the last.
    vision::Image picture{i, i, vision::PixelLayout::Rgb8, std::vector<std::uint8_t>(std::size_t(i) * i * 3, 90)};
    const fs::path png = home_.home() / ("p" + std::to_string(i) + ".png");
    std::ofstream(png, std::ios::binary) << *vision::encode_image_png(picture);
    content.push_back({{"type", "image"}, {"path", png.string()}});
  }
  const fs::path doc = home_.home() / "mixto.docx";
  ASSERT_EQ(router_->call_tool("docx_create", {{"path", doc.string()}, {"content", content}}, {}).find("\"error\""),
            std::string::npos);
  // The first picture becomes an EMF file inside the package.
  core::ProcessOptions rewrite;
  rewrite.program = "/usr/bin/python3";
  // Renames the media file and its entry in the relationships together, so the document still
  // points at it. The bytes stay PNG; only the extension changes. The copy is written beside the
  // document and then moved over it, and the path after the script arrives as sys.argv[1].
  rewrite.args = {"-c", R"(import sys, zipfile
src, dst = sys.argv[1], sys.argv[1] + '.new'
with zipfile.ZipFile(src) as z, zipfile.ZipFile(dst, 'w') as out:
    for item in z.infolist():
        data = z.read(item.filename)
        name = item.filename
        if name == 'word/_rels/document.xml.rels':
            data = data.replace(b'media/image1.png', b'media/image1.emf')
        if name == 'word/media/image1.png':
            name = 'word/media/image1.emf'
        out.writestr(name, data)
import os; os.replace(dst, src)
)", doc.string()};
  auto rewritten = core::run_process(rewrite);
  // The process can fail to start or exit with an error, and stderr exists only in the second
  // case.
  ASSERT_TRUE(rewritten.ok() && rewritten->success()) << (rewritten.ok() ? rewritten->stderr_text : "");

  const json answer = json::parse(router_->call_tool("docx_extract_images", {{"path", doc.string()}, {"max_images", 2}}, {}));
  EXPECT_EQ(answer["images_found"], 3) << answer.dump();
  // The EMF picture is among the three found but uses up none of the limit of two, so both
  // remaining pictures are described.
  EXPECT_EQ(answer["images_described"], 2);
  ASSERT_EQ(answer["images"].size(), 2u);
  EXPECT_EQ(answer["images"][0]["filename"], "image2.png");
  EXPECT_EQ(answer["images"][1]["filename"], "image3.png");
}

TEST_F(VisionTools, WordPicturesWithoutAVisionClient) {
  auto no_client = build_internal_tool_catalog(CatalogServices{}, EnabledFeatures{});
  const fs::path report = velmor::testing::office_fixture("doc_tools_report.html", velmor::testing::kReportHtml, "docx");
  // The report has pictures to describe, so the missing client is an error here.
  EXPECT_EQ(no_client->call_tool("docx_extract_images", {{"path", report.string()}}, {}),
            tool_error_json("No vision client available. Please log in to use image analysis."));
  const std::string plain = (home_.home() / "plain.docx").string();
  ASSERT_EQ(router_->call_tool("docx_create", {{"path", plain}, {"content", json::parse(R"([{"type": "paragraph", "text": "x"}])")}}, {})
                .find("\"error\""),
            std::string::npos);
  // With no pictures there is nothing to send, and the same catalog gives a normal empty answer.
  EXPECT_EQ(json::parse(no_client->call_tool("docx_extract_images", {{"path", plain}}, {})),
            json({{"images", json::array()}, {"images_found", 0}, {"message", "No images found in this document"}}));
  // The missing file is reported ahead of the missing client, so the path is checked first.
  EXPECT_EQ(no_client->call_tool("docx_extract_images", {{"path", "/nope.docx"}}, {}),
            tool_error_json("File not found: /nope.docx"));
}

}  // namespace
}  // namespace velmor::mcp_servers
