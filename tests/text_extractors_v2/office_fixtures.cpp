/*
 * Turns HTML and flat ODF sources into office or PDF files by running soffice, and keeps the
 * results in VELMOR_OFFICE_FIXTURE_DIR from one run to the next. office_fixture reads the saved
 * source back through read_all and converts again only when it differs from the given text or a
 * file is missing. The check and the conversion both run under one flock, which also covers the
 * LibreOffice profile kept in the same folder. A failed conversion is reported as a gtest
 * expectation and the path is still returned, so it may name a file that does not exist.
 */
#include "text_extractors_v2/office_fixtures.h"

#include "core/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace velmor::testing {

// The page-break-before style puts the second h2 on a new page: the PDF test counts on two pages,
// with "Introducción" on the first and "Segunda página" on the second. It also expects the title
// "Informe anual".
const char* const kReportHtml = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Informe anual</title>
<meta name="author" content="Usuaria Tres"><meta name="keywords" content="ventas, 2024"></head>
<body>
<h1>Introducción</h1>
<p>Primer párrafo con <b>negrita</b> y texto normal.</p>
<ul><li>Elemento uno</li><li>Elemento dos</li></ul>
<h2>Cifras</h2>
<table border="1"><tr><th>Nombre</th><th>Valor</th></tr><tr><td>Alfa</td><td>1</td></tr></table>
<p>Entre tablas.</p>
<table border="1"><tr><td>Solo</td><td>una fila</td></tr></table>
<p><img src="data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAEElEQVR4nGP4z8AARwzEcQCukw/x0F8jngAAAABJRU5ErkJggg==" width="40" height="40"></p>
<h2 style="page-break-before: always">Segunda página</h2>
<h3>Detalle</h3>
<p>Texto de la segunda página.</p>
</body></html>
)";

// The span around "10%" splits one sentence into several runs, which a reader has to join to get
// "Crecer un 10% en ventas". The second slide has no notes, so there are three slides but two
// notes pages.
const char* const kDeckFodp = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:meta="urn:oasis:names:tc:opendocument:xmlns:meta:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:meta><dc:title>Plan de ventas</dc:title><meta:initial-creator>Usuario Cuatro</meta:initial-creator><dc:creator>Usuario Cuatro</dc:creator><dc:subject>Estrategia</dc:subject></office:meta>
 <office:body><office:presentation>
  <draw:page draw:name="s1">
   <draw:frame svg:x="2cm" svg:y="1cm" svg:width="20cm" svg:height="3cm"><draw:text-box><text:p>Objetivos del año</text:p></draw:text-box></draw:frame>
   <draw:frame svg:x="2cm" svg:y="5cm" svg:width="20cm" svg:height="8cm"><draw:text-box><text:p>Crecer un <text:span>10%</text:span> en ventas</text:p><text:p>Abrir dos oficinas</text:p></draw:text-box></draw:frame>
   <presentation:notes><draw:frame svg:x="2cm" svg:y="14cm" svg:width="17cm" svg:height="10cm" presentation:class="notes"><draw:text-box><text:p>Recordar las cifras</text:p></draw:text-box></draw:frame></presentation:notes>
  </draw:page>
  <draw:page draw:name="s2">
   <draw:custom-shape svg:x="2cm" svg:y="2cm" svg:width="6cm" svg:height="6cm"><draw:enhanced-geometry draw:type="ellipse"/></draw:custom-shape>
  </draw:page>
  <draw:page draw:name="s3">
   <draw:frame svg:x="2cm" svg:y="2cm" svg:width="16cm" svg:height="4cm"><table:table><table:table-column table:number-columns-repeated="3"/><table:table-row><table:table-cell><text:p>Región</text:p></table:table-cell><table:table-cell><text:p>Q1</text:p></table:table-cell><table:table-cell><text:p>Q2</text:p></table:table-cell></table:table-row><table:table-row><table:table-cell><text:p>Norte</text:p></table:table-cell><table:table-cell><text:p>10</text:p></table:table-cell><table:table-cell><text:p>12</text:p></table:table-cell></table:table-row></table:table></draw:frame>
   <presentation:notes><draw:frame presentation:class="notes" svg:x="2cm" svg:y="14cm" svg:width="17cm" svg:height="10cm"><draw:text-box><text:p>Datos provisionales</text:p></draw:text-box></draw:frame></presentation:notes>
  </draw:page>
 </office:presentation></office:body></office:document>
)";

namespace {

// Binary mode keeps the bytes as they are, so the comparison with the source text is exact. A file
// that cannot be opened gives an empty string.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// soffice takes "extension:filter name" after --convert-to. The two Office formats name their
// filter; another extension, such as "pdf", goes bare and soffice picks the filter from the kind
// of document loaded.
std::string filter_for(const std::string& target_ext) {
  if (target_ext == "docx") return "docx:MS Word 2007 XML";
  if (target_ext == "pptx") return "pptx:Impress MS PowerPoint 2007 XML";
  return target_ext;
}

}  // namespace

// The target keeps the source's stem: "informe-pdf.html" with "pdf" gives "informe-pdf.pdf". Two
// texts under one source_name would keep replacing each other's files, so each text needs a name
// of its own.
fs::path office_fixture(const std::string& source_name, const std::string& source_text,
                        const std::string& target_ext) {
  const fs::path dir = VELMOR_OFFICE_FIXTURE_DIR;
  fs::create_directories(dir);
  // O_CLOEXEC keeps the descriptor out of the soffice child, which would otherwise share the lock
  // and could go on holding it if this process died.
  const int lock = ::open((dir / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  EXPECT_GE(lock, 0);
  ::flock(lock, LOCK_EX);
  const fs::path source = dir / source_name;
  const fs::path target = fs::path(source).replace_extension(target_ext);
  const bool fresh = fs::exists(target) && fs::exists(source) && read_all(source) == source_text;
  if (!fresh) {
    // The old target goes first: the new source is saved before the conversion, so a leftover
    // target would look fresh on the next call even if this conversion failed.
    fs::remove(target);
    // The stream is a temporary, closed at the end of this statement, so the whole source is on
    // disk before soffice opens it.
    std::ofstream(source, std::ios::binary) << source_text;
    core::ProcessOptions options;
    options.program = "soffice";
    options.args = {"-env:UserInstallation=file://" + (dir / "profile").string(), "--headless", "--norestore"};
    // Without this filter soffice loads HTML as a Writer/Web document, which does not offer the
    // same export filters as a Writer text document.
    if (source.extension() == ".html") {
      options.args.push_back("--infilter=HTML (StarWriter)");
    }
    options.args.insert(options.args.end(), {"--convert-to", filter_for(target_ext), "--outdir", dir.string(),
                                             source.string()});
    options.timeout = std::chrono::minutes(3);
    auto run = core::run_process(options);
    EXPECT_TRUE(run.ok()) << (run.ok() ? "" : run.error().full_message());
    // soffice can exit with 0 without having written a file, so the target's existence is checked
    // as well.
    if (run.ok()) EXPECT_TRUE(run->success() && fs::exists(target)) << run->stderr_text << run->stdout_text;
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return target;
}

}  // namespace velmor::testing
