// The match expression handed to FTS5: what survives, what splits, what joins.

#include "search/fts_match_query.h"

#include <gtest/gtest.h>

#include <string>

namespace velmor::search {
namespace {

struct Case {
  const char* query;
  const char* expected;
};

TEST(BuildFtsMatchQuery, Cases) {
  const Case cases[] = {
      {"¿Cuál es el presupuesto 2024 del proyecto?", "presupuesto OR 2024 OR proyecto"},
      {"the budget and the plan", "budget OR plan"},
      // Operators never reach FTS5: AND/NOT are stop words, OR is too short.
      {"budget AND plan NOT draft OR NEAR", "budget OR plan OR draft OR NEAR"},
      {"TI IA 5G él", ""},
      {"e-mail", "mail"},
      {"co-op", ""},
      {"de la que", ""},
      {"?!\"'()*:", ""},
      {"©®😀", ""},
      // A dropped symbol neither splits nor joins.
      {"a©b", ""},
      {"pre©supuesto", "presupuesto"},
      {"informe😀final", "informefinal"},
      {"teléfono Cómo CÓMO", "teléfono"},
      {"datos datos", "datos OR datos"},
      {"Informe Anual", "Informe OR Anual"},
      // Quotes, column filters and prefix stars are separators.
      {"\"informe\" title:ventas pres*", "informe OR title OR ventas OR pres"},
      {"«ventas»—‘datos’…", "ventas OR datos"},
      {"tab\tnew\nline\u00a0nbsp", "tab OR new OR line OR nbsp"},
      {"abc²def", "abcdef"},
      {"snake_case_word", "snake_case_word"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(build_fts_match_query(c.query), c.expected) << c.query;
}

TEST(BuildFtsMatchQuery, CurlyDoubleQuotesAreDroppedNotSplit) {
  EXPECT_EQ(build_fts_match_query("“ventas” de “marzo”"), "ventas OR marzo");
  EXPECT_EQ(build_fts_match_query("a“bc”"), "abc");
}

TEST(BuildFtsMatchQuery, MalformedUtf8IsDropped) {
  EXPECT_EQ(build_fts_match_query(std::string("pres\xff" "upuesto")), "presupuesto");
}

}  // namespace
}  // namespace velmor::search
