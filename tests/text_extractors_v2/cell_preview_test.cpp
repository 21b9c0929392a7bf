// Spreadsheet cells as the file view's preview shows them.

#include "text_extractors_v2/document_preview.h"

#include <gtest/gtest.h>

namespace tx = velmor::text_extractors_v2;

namespace {

// Builds a Float cell; the preview decides from the value alone whether it shows a whole number,
// two decimals or an exponent.
tx::Cell number(double v) {
  tx::Cell c;
  c.kind = tx::CellKind::Float;
  c.number = v;
  return c;
}
// Builds a cell of the given kind. Int and Bool cells get their value set afterwards, and a Bool
// left alone is expected to show as false.
tx::Cell kind(tx::CellKind k, std::string text = {}) {
  tx::Cell c;
  c.kind = k;
  c.text = std::move(text);
  return c;
}

TEST(CellToString, EachKind) {
  tx::Cell integer = kind(tx::CellKind::Int);
  integer.integer = -42;
  tx::Cell yes = kind(tx::CellKind::Bool);
  yes.boolean = true;
  const std::string sixty(60, 'x');
  // The ñ occupies bytes 46 and 47, so the usual cut after 47 bytes would fall inside it.
  const std::string accents = std::string(46, 'a') + "ñandú con más texto detrás";
  struct Case {
    tx::Cell cell;
    std::string text;
  };
  // Whole numbers lose their decimals, and others get two; 0.005 and 1234567.891 switch to an
  // exponent, while 999999.994 is still written out. Text of 50 characters stays whole, and 60
  // become 47 plus three dots, again 50. A date drops its time of day, but a duration such as
  // "26:30:00" has no date and stays. An error cell hides its own text.
  const std::vector<Case> cases = {
      {number(0.005), "5.00e-3"},
      {number(-0.001), "-1.00e-3"},
      {number(2.5), "2.50"},
      {number(7.0), "7"},
      {number(-3.0), "-3"},
      {number(1234567.891), "1.23e6"},
      {number(999999.994), "999999.99"},
      {integer, "-42"},
      {kind(tx::CellKind::Text, std::string(50, 'y')), std::string(50, 'y')},
      {kind(tx::CellKind::Text, sixty), std::string(47, 'x') + "..."},
      {kind(tx::CellKind::Text, accents), std::string(46, 'a') + "..."},  // 47 bytes would split the ñ
      {yes, "✓"},
      {kind(tx::CellKind::Bool), "✗"},
      {kind(tx::CellKind::DateTime, "2024-03-15 10:30:00"), "2024-03-15"},
      {kind(tx::CellKind::DateTime, "2024-03-15"), "2024-03-15"},
      {kind(tx::CellKind::DateTime, "26:30:00"), "26:30:00"},
      {kind(tx::CellKind::Error, "DIV/0"), "#ERROR"},
      {kind(tx::CellKind::Empty), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(tx::cell_to_string(c.cell), c.text);
}

}  // namespace
