// The reading rules of Graph answers, as one table of documents run against
// every envelope, plus the field rules of the records inside them.
#include "graph_api/calendar_event.h"
#include "graph_api/calendar_records.h"
#include "graph_api/search_records.h"
#include "graph_client/drive_records.h"
#include "graph_client/graph_response.h"
#include "graph_client/onenote_records.h"
#include "microsoft_search/mail_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velmor::graph_client {
namespace {

using microsoft_search::GraphMessage;
using microsoft_search::MailFoldersResponse;
using microsoft_search::MessagesResponse;

using Reader = std::function<core::Status(std::string_view)>;

// Turns a record type into a plain pass-or-fail check. The parsed value is thrown away and only
// the status survives, so readers of unrelated types fit the one `Reader` signature and can sit in
// the same table. Tests that need the parsed values call `core::json::from_text` directly.
template <class T>
Reader reader() {
  return [](std::string_view text) -> core::Status {
    auto r = core::json::from_text<T>(text);
    if (!r.ok()) return std::move(r).error();
    return {};
  };
}

// Builds `levels` arrays, each inside the one before: 3 gives `[[[]]]`, 0 gives an empty string.
// `levels` must not be negative, because the string constructor takes it as an unsigned length.
std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

struct Envelope {
  const char* name;
  Reader read;
  // Must be an object with `id` and no space after its opening brace: the "id twice" rule cuts off
  // the first character and puts another `id` in front of the rest.
  std::string item;  // one valid item of `value`
  // A document whose read values nest exactly n levels; empty when the
  // envelope has no value it reads that deep.
  std::function<std::string(int)> deep = {};
};

// A row added here is run against every rule in the table of the first test. The name is more than
// a label, since that test compares it with "messages" to pick the expected result. In the `deep`
// builders the subtracted number is the count of levels already open around the arrays: for delta
// at 127, object, `value` and item take 3 and the arrays the other 124.
std::vector<Envelope> envelopes() {
  return {
      {"calendars", reader<GraphResponse<graph_api::Calendar>>(), R"({"id":"c","name":"n"})"},
      {"events", reader<GraphResponse<graph_api::CalendarEvent>>(), R"({"id":"e"})"},
      {"attachments", reader<GraphResponse<graph_api::EventAttachment>>(), R"({"id":"a"})"},
      {"notebooks", reader<GraphResponse<Notebook>>(),
       R"({"id":"n","displayName":"d","createdDateTime":"c","lastModifiedDateTime":"m"})"},
      {"sections", reader<GraphResponse<Section>>(),
       R"({"id":"s","displayName":"d","createdDateTime":"c","lastModifiedDateTime":"m"})"},
      {"pages", reader<GraphResponse<Page>>(),
       R"({"id":"p","title":"t","createdDateTime":"c","lastModifiedDateTime":"m"})"},
      {"children", reader<GraphResponse<DriveItem>>(), R"({"id":"i","name":"f.docx"})"},
      // Object 1, value 2, item 3, `deleted` from 4 on.
      {"delta", reader<DeltaResponse>(), R"({"id":"i","name":"f.docx"})",
       [](int n) { return R"({"value":[{"id":"i","name":"f","deleted":)" + nested_arrays(n - 3) + "}]}"; }},
      {"folders", reader<MailFoldersResponse>(), R"({"id":"f","displayName":"Inbox"})"},
      // Object 1, value 2, the message's arrays from 3 on.
      {"messages", reader<MessagesResponse>(), R"({"id":"m"})",
       [](int n) { return R"({"value":[)" + nested_arrays(n - 2) + "]}"; }},
  };
}

// `extra` goes in front of `value`, so when it is not empty it has to end with its own comma. For
// example `"@odata.count":3,` gives `{"@odata.context":"x","@odata.count":3,"value":[...]}`.
std::string page(const std::string& item, const std::string& extra = "") {
  return R"({"@odata.context":"x",)" + extra + R"("value":[)" + item + "]}";
}

// Runs the full cross product of envelopes and rules. Each rule builds its document from the
// envelope's own valid item, so one rule covers every record type. The checks are EXPECTs, so one
// failing pair does not hide the others.
TEST(ReadingRulesTest, EveryEnvelopeKeepsTheRules) {
  struct Rule {
    const char* name;
    std::function<std::string(const Envelope&)> doc;
    bool ok;
    // Part of the expected message, looked for as a substring. Left empty, any failure satisfies
    // the rule.
    std::string error = {};
  };
  // The nesting rule puts 200 levels under a key the envelopes do not read, and it must pass
  // although read values are refused at 128: the limit counts only what is read. "id twice in an
  // item" turns `{"id":"m"}` into `{"id":"x","id":"m"}`.
  const std::vector<Rule> rules = {
      {"one item", [](const Envelope& e) { return page(e.item); }, true},
      {"empty page, null next link", [](const Envelope&) { return R"({"value":[],"@odata.nextLink":null})"; }, true},
      {"unknown keys of any shape", [](const Envelope& e) { return page(e.item, R"("@odata.count":3,"x":{"y":[{}]},)"); },
       true},
      {"skipped values nest deeper than the limit",
       [](const Envelope& e) { return page(e.item, "\"@x.deep\":" + nested_arrays(200) + ","); }, true},
      {"white space after the body", [](const Envelope& e) { return page(e.item) + " \n\t"; }, true},
      {"no value", [](const Envelope&) { return std::string(R"({"@odata.nextLink":"x"})"); }, false,
       "missing field `value`"},
      {"null value", [](const Envelope&) { return std::string(R"({"value":null})"); }, false},
      {"value twice", [](const Envelope&) { return std::string(R"({"value":[],"value":[]})"); }, false,
       "duplicate field `value`"},
      {"trailing data", [](const Envelope& e) { return page(e.item) + " {}"; }, false},
      {"item without its id", [](const Envelope&) { return page(R"({"name":"n","displayName":"d","title":"t"})"); },
       false},
      {"id twice in an item",
       [](const Envelope& e) { return page("{\"id\":\"x\"," + e.item.substr(1)); }, false},
      {"next link not text", [](const Envelope& e) { return page(e.item, R"("@odata.nextLink":5,)"); }, false},
  };
  for (const Envelope& e : envelopes()) {
    for (const Rule& rule : rules) {
      const std::string doc = rule.doc(e);
      const core::Status st = e.read(doc);
      // The messages envelope keeps its items unread, so item rules do not apply.
      const bool item_rule = std::string(rule.name).find("item") != std::string::npos &&
                             std::string(rule.name) != "one item";
      // The conditional covers the whole `&&`, so for messages an item rule is expected to pass
      // and any other pair uses `rule.ok`. Item rules are recognised by the word "item" in their
      // name, so renaming a rule can change what is expected of messages.
      const bool expect_ok = item_rule && std::string(e.name) == "messages" ? true : rule.ok;
      EXPECT_EQ(st.ok(), expect_ok) << e.name << ": " << rule.name << ": " << doc
                                    << (st.ok() ? "" : " -> " + st.error().full_message());
      // The error is read only after a real failure; an unexpected success has already been
      // reported by the check above.
      if (!st.ok() && !rule.error.empty()) {
        EXPECT_NE(st.error().full_message().find(rule.error), std::string::npos) << e.name << ": " << rule.name;
      }
    }
    // Pins both sides of the depth limit: 127 levels are read, 128 are refused. Envelopes without
    // a `deep` builder skip this.
    if (e.deep) {
      EXPECT_TRUE(e.read(e.deep(127)).ok()) << e.name << " at 127 levels";
      EXPECT_FALSE(e.read(e.deep(128)).ok()) << e.name << " at 128 levels";
    }
  }
}

// Field rules of the records inside the envelopes.
TEST(ReadingRulesTest, RecordFields) {
  const auto folders = reader<MailFoldersResponse>();
  const auto messages = reader<MessagesResponse>();
  const auto message = reader<GraphMessage>();
  const auto pages = reader<GraphResponse<Page>>();
  const auto single_page = reader<Page>();
  const auto delta = reader<DeltaResponse>();
  // Kept without braces so the same keys serve a page inside an envelope and a page standing
  // alone.
  const std::string page_keys = R"("id":"p","title":"t","createdDateTime":"c","lastModifiedDateTime":"m")";
  // In this helper and the two after it, `more` is either empty or starts with a comma, since it
  // is appended to keys already written.
  const auto page_with = [&](const std::string& more) { return page("{" + page_keys + more + "}"); };
  const auto drive_with = [](const std::string& more) { return page(R"({"id":"i","name":"n")" + more + "}"); };
  const auto folder_with = [](const std::string& more) { return page(R"({"id":"f","displayName":"d")" + more + "}"); };
  // Null is decided field by field: a folder accepts it for `sizeInBytes` but not for
  // `unreadItemCount` or `isHidden`. Whole-number fields refuse `3.0` as well as values one past
  // their range, 2147483648 for 32 bits and 9223372036854775808 for 64. A drive item needs its
  // name unless `deleted` is present as an object, so `{"id":"i"}` fails while
  // `{"id":"i","deleted":{}}` passes.
  struct Case {
    const char* name;
    Reader read;
    std::string doc;
    bool ok;
  } cases[] = {
      {"folder defaults", folders, folder_with(""), true},
      {"folder null unread count", folders, folder_with(R"(,"unreadItemCount":null)"), false},
      {"folder total written 3.0", folders, folder_with(R"(,"totalItemCount":3.0)"), false},
      {"folder null size", folders, folder_with(R"(,"sizeInBytes":null)"), true},
      {"folder null hidden", folders, folder_with(R"(,"isHidden":null)"), false},
      {"folder count above i32", folders, folder_with(R"(,"childFolderCount":2147483648)"), false},
      {"folder without name", folders, page(R"({"id":"f"})"), false},
      {"messages count 3.0", messages, R"({"@odata.count":3.0,"value":[]})", false},
      {"messages subject twice inside a value", messages, R"({"value":[{"id":"m","subject":"a","subject":"b"}]})",
       true},
      {"message only id", message, R"({"id":"m"})", true},
      {"message read flag as string", message, R"({"id":"m","isRead":"false"})", false},
      {"message null sender", message, R"({"id":"m","from":null})", true},
      {"message then another object", message, R"({"id":"m"}{"id":"n"})", false},
      {"page level 0", pages, page_with(R"(,"level":0)"), true},
      {"page level 1.5", pages, page_with(R"(,"level":1.5)"), false},
      {"page null links", pages, page_with(R"(,"links":null)"), true},
      {"page link without href", pages, page_with(R"(,"links":{"oneNoteWebUrl":{}})"), false},
      {"page without title", pages, page(R"({"id":"p","createdDateTime":"c","lastModifiedDateTime":"m"})"), false},
      {"single page then data", single_page, "{" + page_keys + "} x", false},
      {"drive size above i64", delta, drive_with(R"(,"size":9223372036854775808)"), false},
      {"drive size fraction", delta, drive_with(R"(,"size":1.0)"), false},
      {"drive deleted object", delta, drive_with(R"(,"deleted":{"state":"deleted"})"), true},
      {"drive folder without count", delta, drive_with(R"(,"folder":{})"), true},
      {"drive item without name", delta, page(R"({"id":"i"})"), false},
      {"deleted drive item with its id alone", delta, page(R"({"id":"i","deleted":{}})"), true},
      {"deleted drive item with its parent", delta, page(R"({"id":"i","deleted":{},"parentReference":{"id":"p"}})"),
       true},
  };
  for (const Case& c : cases) {
    const core::Status st = c.read(c.doc);
    EXPECT_EQ(st.ok(), c.ok) << c.name << ": " << c.doc << (st.ok() ? "" : " -> " + st.error().full_message());
  }
}

// Checks the values themselves, which the readers above discard. Each ASSERT ends the test on a
// failed parse, before the result is dereferenced.
TEST(ReadingRulesTest, ValuesReadAsTheyWereSent) {
  auto folder = core::json::from_text<MailFoldersResponse>(page(R"({"id":"f","displayName":"d"})"));
  ASSERT_TRUE(folder.ok());
  // Neither key is in the document, so these are the defaults; a missing count reads as 0 although
  // an explicit null is refused.
  EXPECT_EQ(folder->value[0].unread_item_count, 0);
  EXPECT_FALSE(folder->value[0].is_hidden);

  auto messages = core::json::from_text<MessagesResponse>(R"({"@odata.count":7,"value":[{"id":"m","subject":"a","subject":"b"}]})");
  ASSERT_TRUE(messages.ok());
  EXPECT_EQ(messages->count, 7);
  EXPECT_EQ(messages->value[0]["subject"], "b") << "an unread value keeps the last of a repeated key";

  auto items = core::json::from_text<DeltaResponse>(
      R"({"value":[{"id":"i","name":"n","deleted":null,"file":{"hashes":{"quickXorHash":"q"}}}],"@odata.deltaLink":"d"})");
  ASSERT_TRUE(items.ok());
  // An explicit null leaves `deleted` unset, so the item does not count as deleted.
  EXPECT_FALSE(items->value[0].deleted.has_value());
  EXPECT_EQ(items->value[0].file->hashes->quick_xor_hash, "q");
  EXPECT_FALSE(items->value[0].file->hashes->sha1_hash.has_value());
  EXPECT_EQ(items->delta_link, "d");

  auto recipients = core::json::from_text<GraphMessage>(R"({"id":"m","toRecipients":[]})");
  ASSERT_TRUE(recipients.ok());
  // An empty list that was sent stays distinct from a list that was not: `toRecipients` is set and
  // empty, `ccRecipients` is not set at all.
  EXPECT_TRUE(recipients->to_recipients.has_value() && recipients->to_recipients->empty());
  EXPECT_FALSE(recipients->cc_recipients.has_value());
}

}  // namespace
}  // namespace velmor::graph_client
