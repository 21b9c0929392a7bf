// The decoding rules: which storage class each field kind accepts, what NULL
// becomes, and how named and positional reading find their column.

#include "store/sqlite/database.h"
#include "store/sqlite/decode.h"
#include "store/sqlite/like.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace velmor::store {
namespace {

// Runs a SELECT without a table and returns its row. Returning false from the callback ends the
// query after the first row. The row is moved out because it is read after the query has finished.
Row select_row(Database& db, const std::string& select_list) {
  Row out;
  auto s = db.query("SELECT " + select_list, {}, [&](Row&& row) {
    out = std::move(row);
    return false;
  });
  EXPECT_TRUE(s.ok()) << s.error().full_message();
  return out;
}

// The quotes keep an empty text visible: a NULL read as plain text shows as '' and an optional one
// as "absent".
std::string show(const std::string& v) { return "'" + v + "'"; }
std::string show(std::int64_t v) { return std::to_string(v); }
std::string show(std::int32_t v) { return std::to_string(v); }
std::string show(bool v) { return v ? "true" : "false"; }
// Prints the shortest form, so 1.5 gives "1.5" and a NULL read as a plain real gives "0".
std::string show(double v) { return fmt::format("{}", v); }
// Writes two hex digits for each byte after an "x": the bytes 1 and 2 give "x0102", and no bytes
// give "x" alone.
std::string show(const Bytes& v) {
  std::string out = "x";
  for (auto b : v) out += fmt::format("{:02x}", b);
  return out;
}
template <class T>
std::string show(const std::optional<T>& v) {
  // Hands the inner value to the overload for its type. Those overloads have to stand above this
  // template, because types such as std::int64_t bring no namespace in which a later one would be
  // found.
  return v ? show(*v) : "absent";
}

template <class T>
std::string shown(const core::Result<T>& r) {
  // Turns success and failure into one string, so a single table can hold expected values and
  // expected errors.
  return r.ok() ? show(*r) : "error: " + r.error().message();
}

// Column "c" read as kind T; the decoded value, or "error: " and the message.
template <class T>
std::string read_named_c(const Row& row) {
  // The explicit string_view selects reading by name, as opposed to reading by position.
  return shown(read_column<T>(row, std::string_view("c")));
}

template <class T>
std::function<std::string(const Row&)> read_named(std::string name) {
  // The name is captured by value because the returned function outlives this call.
  return [name](const Row& row) { return shown(read_column<T>(row, std::string_view(name))); };
}

template <class T>
std::function<std::string(const Row&)> read_at(std::size_t index) {
  // The index has type std::size_t, which selects reading by position, counted from 0.
  return [index](const Row& row) { return shown(read_column<T>(row, index)); };
}

// Gives the expression the name that read_named_c looks for: "42" becomes "42 AS c".
std::string as_c(const std::string& expression) { return expression + " AS c"; }

// One row of the table: what to select, how to read it and what should be shown. The kind only
// labels a failure.
struct KindCase {
  std::string select_list;
  std::function<std::string(const Row&)> read;
  const char* kind;
  std::string expected;  // the shown value, or "error: " and the message
};

// Each test opens its own in-memory database, so nothing is left on disk or shared between tests.
class DecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Database::open(":memory:");
    ASSERT_TRUE(db.ok());
    db_ = std::move(db).value();
  }
  std::unique_ptr<Database> db_;
};

TEST_F(DecodeTest, EachKindAcceptsItsStorageClassMapsNullAndFindsItsColumn) {
  using OptText = std::optional<std::string>;
  // Plain kinds turn NULL into an empty or zero value, and optional kinds into "absent". Numbers
  // are not converted between INTEGER and REAL, so 1 fails as a real. Booleans take integers, with
  // 2 being true, and bytes accept TEXT as well as BLOB. 2147483647 is the largest 32-bit value,
  // so 3000000000 is refused and not cut off.
  const std::vector<KindCase> cases = {
      {as_c("'abc'"), read_named_c<std::string>, "text", "'abc'"},
      {as_c("NULL"), read_named_c<std::string>, "text", "''"},
      {as_c("NULL"), read_named_c<OptText>, "optional text", "absent"},
      {as_c("42"), read_named_c<std::string>, "text", "error: error decoding column \"c\" (index 0): expected TEXT, found INTEGER"},
      {as_c("CAST(x'ff' AS TEXT)"), read_named_c<std::string>, "text", "error: error decoding column \"c\" (index 0): text is not valid UTF-8"},
      {as_c("x'61'"), read_named_c<OptText>, "optional text", "error: error decoding column \"c\" (index 0): expected TEXT, found BLOB"},
      {as_c("42"), read_named_c<std::int64_t>, "integer", "42"},
      {as_c("NULL"), read_named_c<std::int64_t>, "integer", "0"},
      {as_c("NULL"), read_named_c<std::optional<std::int64_t>>, "optional integer", "absent"},
      {as_c("1024.5"), read_named_c<std::optional<std::int64_t>>, "optional integer", "error: error decoding column \"c\" (index 0): expected INTEGER, found REAL"},
      {as_c("'42'"), read_named_c<std::int64_t>, "integer", "error: error decoding column \"c\" (index 0): expected INTEGER, found TEXT"},
      {as_c("2147483647"), read_named_c<std::int32_t>, "small integer", "2147483647"},
      {as_c("-2147483648"), read_named_c<std::int32_t>, "small integer", "-2147483648"},
      {as_c("3000000000"), read_named_c<std::optional<std::int32_t>>, "optional small integer", "error: error decoding column \"c\" (index 0): 3000000000 does not fit in a 32-bit integer"},
      {as_c("NULL"), read_named_c<std::int32_t>, "small integer", "0"},
      {as_c("NULL"), read_named_c<std::optional<std::int32_t>>, "optional small integer", "absent"},
      {as_c("2"), read_named_c<bool>, "boolean", "true"},
      {as_c("0"), read_named_c<bool>, "boolean", "false"},
      {as_c("NULL"), read_named_c<bool>, "boolean", "false"},
      {as_c("NULL"), read_named_c<std::optional<bool>>, "optional boolean", "absent"},
      {as_c("'true'"), read_named_c<bool>, "boolean", "error: error decoding column \"c\" (index 0): expected BOOLEAN, found TEXT"},
      {as_c("1.5"), read_named_c<double>, "real", "1.5"},
      {as_c("NULL"), read_named_c<double>, "real", "0"},
      {as_c("1"), read_named_c<double>, "real", "error: error decoding column \"c\" (index 0): expected REAL, found INTEGER"},
      {as_c("(SELECT AVG(x) FROM (SELECT NULL AS x))"), read_named_c<std::optional<double>>, "optional real", "absent"},
      {as_c("x'0102'"), read_named_c<Bytes>, "bytes", "x0102"},
      {as_c("'ab'"), read_named_c<Bytes>, "bytes", "x6162"},
      {as_c("NULL"), read_named_c<Bytes>, "bytes", "x"},
      {as_c("1"), read_named_c<Bytes>, "bytes", "error: error decoding column \"c\" (index 0): expected BLOB, found INTEGER"},
      // Finding the column: by exact name (the later of two wins) or by position.
      {"1 AS id, 'x' AS name, 2 AS id", read_named<std::int64_t>("id"), "named, repeated", "2"},
      {"1 AS id, 'x' AS name, 2 AS id", read_at<std::int64_t>(0), "positional", "1"},
      {"1 AS id, 'x' AS name, 2 AS id", read_at<std::string>(1), "positional", "'x'"},
      {"1 AS id, 'x' AS name", read_named<std::string>("title"), "named, missing",
       "error: no column named \"title\" in the result"},
      {"1 AS id, 'x' AS name", read_named<std::string>("NAME"), "named, other case",
       "error: no column named \"NAME\" in the result"},
      {"1 AS id, 'x' AS name", read_at<std::optional<std::string>>(2), "positional, past the end",
       "error: column index 2 out of bounds: the result has 2 columns"},
  };
  for (const KindCase& c : cases) {
    // The row is selected anew for each case, and the failure message names both the expression
    // and the kind.
    const Row row = select_row(*db_, c.select_list);
    EXPECT_EQ(c.read(row), c.expected) << c.select_list << " as " << c.kind;
  }
}

TEST_F(DecodeTest, TuplesReadByPositionAndFailWhenTheResultIsNarrower) {
  const Row row = select_row(*db_, "7, 'seven', NULL, 'ignored'");
  // Three fields are read from four columns. The spare last column is no error, and the NULL at
  // index 2 becomes an empty optional.
  auto t = decode_tuple<std::int64_t, std::string, std::optional<std::string>>(row);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, std::make_tuple(std::int64_t{7}, std::string("seven"), std::optional<std::string>()));

  // Five fields need index 4, but the last column is 3. The NULL at index 2 reads as an empty
  // string here, so the width is the first thing to fail.
  auto wide = decode_tuple<std::int64_t, std::string, std::string, std::string, std::string>(row);
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error().message(), "column index 4 out of bounds: the result has 4 columns");
}

TEST_F(DecodeTest, TheFirstFailingFieldFailsTheRecordAndLaterFieldsAreNotRead) {
  struct Pair {
    // The starting value -1 occurs in neither column, so it shows whether a field was written.
    std::int64_t a = -1;
    std::int64_t b = -1;
  };
  const Row row = select_row(*db_, "'bad' AS a, 5 AS b");
  Pair p;
  RowReader in(row);
  // The text 'bad' fails as an integer for the first field. The chain still runs on, but the
  // second call leaves its field alone although its column holds a valid 5.
  in.named("a", p.a).named("b", p.b);
  // The reader keeps the failure until here, so the fields can be chained without a check after
  // each one.
  auto r = in.finish(p);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("column \"a\""), std::string::npos);
  EXPECT_EQ(p.b, -1);
}

TEST_F(DecodeTest, DecodeRowPicksRecordTupleOrSingleField) {
  const Row row = select_row(*db_, "'only', 9");
  // A single type reads the first column and ignores the second. The tuple in the next check reads
  // the same row by position.
  EXPECT_EQ(*decode_row<std::string>(row), "only");
  EXPECT_EQ(std::get<1>(*decode_row<std::tuple<std::string, std::int64_t>>(row)), 9);
}

// A folder's name is taken literally by "path LIKE <escaped> || '/%'":
// its "%", "_" and "\" match only themselves.
TEST_F(DecodeTest, EscapedLikePatternMatchesOnlyTheFolderItNames) {
  struct Case {
    std::string folder;
    std::string path;
    bool matches;
  };
  // The false cases are paths that an unescaped folder name would match: "_" would accept the "x"
  // in "/axb/x", and "%" would accept "/500/x" for "/50%". An unescaped backslash would act as the
  // escape sign, so "/b\s" would match "/bs/x".
  const std::vector<Case> cases = {
      {"/docs", "/docs/a.txt", true},   {"/a_b", "/a_b/x", true},
      {"/a_b", "/axb/x", false},        {"/50%", "/50%/x", true},
      {"/50%", "/500/x", false},        {"/50%", "/50 off/x", false},
      {"/b\\s", "/b\\s/x", true},       {"/b\\s", "/bs/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + " / " + c.path);
    // Stays empty if no row arrives, which equals neither 1 nor 0 and so fails the check.
    std::optional<std::int64_t> matched;
    // The first parameter is the path and the second the escaped folder. The "/%" is joined on in
    // SQL, after the escaping, so its "%" keeps its meaning as a wildcard. The doubled backslash
    // in the C++ text is a single one in SQL.
    auto s = db_->query("SELECT ? LIKE ? || '/%' ESCAPE '\\'", {c.path, like_escaped(c.folder)}, [&](Row&& row) {
      matched = read_column<std::int64_t>(row, std::size_t{0}).value();
      return false;
    });
    ASSERT_TRUE(s.ok()) << s.error().full_message();
    // LIKE gives the integer 1 for a match and 0 otherwise.
    EXPECT_EQ(matched, c.matches ? 1 : 0);
  }
}

}  // namespace
}  // namespace velmor::store
