// Extracted text is stored, searched and handed to the model: its numbers
// are written in the C form whatever locale the desktop set for the process.

#include "text_extractors_v2/data_files.h"
#include "text_extractors_v2/html.h"
#include "text_extractors_v2/spreadsheet.h"
#include "text_extractors_v2/temp_dir.h"
#include "text_extractors_v2/zip_writer.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace tx = velmor::text_extractors_v2;
using velmor::testing::TempDir;

namespace {

// A one-sheet xlsx package with inline texts and plain numbers.
std::string workbook(const std::string& rows) {
  return velmor::testing::zip_bytes({
      {"xl/workbook.xml",
       "<workbook xmlns:r='http://schemas.openxmlformats.org/officeDocument/2006/relationships'><sheets>"
       "<sheet name='Notas' sheetId='1' r:id='rId1'/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships><Relationship Id='rId1' Target='worksheets/sheet1.xml'/>"
       "<Relationship Id='rS' Target='sharedStrings.xml'/><Relationship Id='rT' Target='/xl/styles.xml'/>"
       "</Relationships>"},
      {"xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + rows + "</sheetData></worksheet>"},
      {"xl/sharedStrings.xml", "<sst></sst>"},
      {"xl/styles.xml", "<styleSheet></styleSheet>"},
  });
}

std::string row(int r, const char* name, const char* a, const char* b) {
  const std::string n = std::to_string(r);
  return "<row r='" + n + "'><c r='A" + n + "' t='inlineStr'><is><t>" + name + "</t></is></c><c r='B" + n +
         "'><v>" + a + "</v></c><c r='C" + n + "'><v>" + b + "</v></c></row>";
}

// Sets the process's locale for one case and puts the C locale back after.
class ProcessLocale {
 public:
  explicit ProcessLocale(const char* name) : ok_(std::setlocale(LC_ALL, name) != nullptr) {}
  ~ProcessLocale() { std::setlocale(LC_ALL, "C"); }
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

class NumbersInTheCForm : public ::testing::TestWithParam<const char*> {};

TEST_P(NumbersInTheCForm, WhateverTheProcessLocale) {
  ProcessLocale locale(GetParam());
  if (!locale.ok()) GTEST_SKIP() << "the locale " << GetParam() << " is not generated here (scripts/setup.sh makes it)";
  // The locale really writes a decimal comma: the case would prove nothing otherwise.
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");

  TempDir dir;
  const auto book = dir.write("notas.xlsx", workbook(row(1, "Ana", "3.14", "0.25") + row(2, "Luis", "1234.5", "1.75") +
                                                     row(3, "Eva", "3", "-2.5")));
  const auto doc = tx::extract_spreadsheet(book, 0);
  ASSERT_TRUE(doc.ok()) << doc.error().full_message();
  EXPECT_NE(doc->content.find("| Ana | 3.14 | 0.25 |\n"), std::string::npos) << doc->content;
  EXPECT_NE(doc->content.find("| Luis | 1234.50 | 1.75 |\n"), std::string::npos) << doc->content;
  EXPECT_NE(doc->content.find("| Eva | 3 | -2.50 |\n"), std::string::npos) << doc->content;

  // Serial dates beyond any calendar are written as the bare number.
  EXPECT_EQ(tx::serial_date_text(12345678.5, tx::SerialKind::DateTime, false), "1.23457e+07");

  // 2,560 bytes are 2.5 KB.
  const std::string page = "<html><body><p>" + std::string(2560 - 33, 'x') + "</p></body></html>";
  ASSERT_EQ(page.size(), 2560u);
  const auto html = tx::html_document(page, "pagina.html", 0);
  const std::string first = html.content.substr(0, html.content.find('\n'));
  EXPECT_TRUE(first.ends_with(", file=\"pagina.html\", size_kb=2.5 -->")) << first;
}

INSTANTIATE_TEST_SUITE_P(Locales, NumbersInTheCForm, ::testing::Values("es_ES.UTF-8", "de_DE.UTF-8"),
                         [](const auto& info) {
                           std::string name = info.param;
                           return name.substr(0, 5);
                         });

}  // namespace
