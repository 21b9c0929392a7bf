// The answer table's shapes: checked against JSON as the page's TypeScript
// reads them, and one row for every command of the table.

#include "core/json_record.h"
#include "ipc/answer_types.h"
#include "ipc/command_table.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ipc = velmor::ipc;
namespace cj = velmor::core::json;
using nlohmann::json;
using velmor::ipc::Shape;

// check_json_type answers nothing when the value fits, or else one text with the path to the
// fault, where "$" is the value itself, "$.b" a field and "$[2]" an array item counted from zero.
TEST(AnswerTypes, ChecksJsonAgainstTheShape) {
  using namespace velmor::core::json::shape;
  struct Case {
    const char* what;
    Shape type;
    json value;
    std::optional<std::string> fault;  // nothing: the value matches
  };
  // Optional and nullable are separate rules: an optional field may be left out but may not be
  // null, and a nullable one accepts null. A missing or unexpected field is reported at the path
  // of the object that should or should not hold it, while a wrong value is reported at its own
  // path. A closed object refuses extra fields; an open one checks them against a type of their
  // own.
  const Case cases[] = {
      {"a string", str(), "x", std::nullopt},
      {"null is not a string", str(), nullptr, "$: expected string, got null"},
      {"a number for a string", str(), 3, "$: expected string, got number 3"},
      {"a boolean is not a number", num(), true, "$: expected number, got boolean"},
      {"a nullable string", maybe(str()), nullptr, std::nullopt},
      {"a literal", either({lit("user"), lit("assistant")}), "assistant", std::nullopt},
      {"another text than the literals", either({lit("user"), lit("assistant")}), "system",
       R"($: expected "user" | "assistant", got string "system")"},
      {"anything for unknown", any(), json{{"a", 1}}, std::nullopt},
      {"an array's item, by index", list(num()), json{1, 2, "3"}, "$[2]: expected number, got string \"3\""},
      {"an array of a choice", list(either({str(), num()})), json{1, "a"}, std::nullopt},
      {"every field", object({req("a", str()), opt("b", num())}), json{{"a", "x"}, {"b", 1}}, std::nullopt},
      {"an optional field left out", object({req("a", str()), opt("b", num())}), json{{"a", "x"}}, std::nullopt},
      {"an optional field is not nullable", object({req("a", str()), opt("b", num())}),
       json{{"a", "x"}, {"b", nullptr}}, "$.b: expected number, got null"},
      {"a required field left out", object({req("a", str()), opt("b", num())}), json{{"b", 1}},
       "$: missing field `a`"},
      {"a field the type does not name (a renamed one)", object({req("a", str())}), json{{"a", "x"}, {"c", 1}},
       "$: unexpected field `c`"},
      {"other fields of an open object", open_object({req("a", str())}, any()), json{{"a", "x"}, {"c", 1}},
       std::nullopt},
      {"the other fields' type", open_object({}, num()), json{{"c", "1"}}, "$.c: expected number, got string \"1\""},
      {"a map's values", map(flag()), json{{"x", true}, {"y", 0}}, "$.y: expected boolean, got number 0"},
      {"nested paths", object({req("list", list(object({req("id", num())})))}),
       json{{"list", {{{"id", 1}}, {{"id", "2"}}}}}, "$.list[1].id: expected number, got string \"2\""},
      {"the object of a nullable object", maybe(object({req("id", num())})), json{{"id", "1"}},
       "$.id: expected number, got string \"1\""},
      {"a record by name", maybe(named("User")), nullptr, std::nullopt},
      {"a record's own fields", named("User"), json{{"email", "ana@example.test"}}, "$: missing field `id`"},
      {"a name that is no record", named("Nobody"), 1, "$: the type names the unknown record Nobody"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the label tells which one failed.
  for (const Case& c : cases) EXPECT_EQ(ipc::check_json_type(c.type, c.value), c.fault) << c.what;
}

namespace {

enum class Tone { Low, High };
// An enum cannot have member functions, so its table is a free function, picked by the type of an
// otherwise unused tag argument. The static local is built on the first call and lives to the end
// of the program, so the returned reference stays valid.
const cj::Enum<Tone>& json_table(cj::Tag<Tone>) {
  static const cj::Enum<Tone> table{{Tone::Low, "low"}, {Tone::High, "high"}};
  return table;
}

// A record nested in Note, used to check that a list of records takes its item shape from the
// table of the item type.
struct Leaf {
  std::string id;
  static const cj::Record<Leaf>& json_table() {
    static const auto table = cj::Record<Leaf>("Leaf").required("id", &Leaf::id);
    return table;
  }
};

// Has a field for each way a table can declare one, and for each kind of value: text, number, list
// of records, enum, map and free JSON.
struct Note {
  std::string title;
  std::optional<std::int64_t> size;
  std::optional<std::string> owner;
  std::vector<Leaf> leaves;
  Tone tone = Tone::Low;
  std::map<std::string, double> scores;
  nlohmann::json extra;
  static const cj::Record<Note>& json_table() {
    // The kind of entry decides how the field appears in the type. A nullable field is always
    // present and may be null, giving "size: number | null". The optional one with skip_if_absent
    // may be missing, giving "owner?: string | null". Defaulted fields appear as plain fields,
    // because the writer includes them.
    static const auto table = cj::Record<Note>("Note")
                                  .required("title", &Note::title)
                                  .nullable("size", &Note::size)
                                  .optional("owner", &Note::owner, cj::skip_if_absent())
                                  .defaulted("leaves", &Note::leaves)
                                  .defaulted("tone", &Note::tone)
                                  .defaulted("scores", &Note::scores)
                                  .defaulted("extra", &Note::extra);
    return table;
  }
};

}  // namespace

// A field table's shape is what its writer writes: the page's type follows
// the table, and what the table writes passes the check.
TEST(AnswerTypes, AFieldTableGivesTheShapeItWrites) {
  // The shape comes from the type alone; no Note exists yet at this point.
  const Shape shape = cj::shape_of<Note>();
  // Fields follow the order of the table, and the nested record is written out in place instead of
  // by its name.
  EXPECT_EQ(ipc::typescript_of(shape),
            R"({ title: string; size: number | null; owner?: string | null; leaves: { id: string }[]; )"
            R"(tone: "low" | "high"; scores: Record<string, number>; extra: unknown })");
  // Leaves size and owner unset, so this check covers the null and the left-out field; the next
  // one covers both with values. Designated initializers must follow the order in which the
  // members are declared.
  Note note{.title = "Plans", .leaves = {{"a"}}, .tone = Tone::High, .scores = {{"x", 0.5}}};
  EXPECT_EQ(ipc::check_json_type(shape, json(cj::to_value(note))), std::nullopt);
  note.owner = "ana@example.test";
  note.size = 3;
  json written = cj::to_value(note);
  EXPECT_EQ(ipc::check_json_type(shape, written), std::nullopt);
  // Renames the field by copying it and then erasing the original. The object now has both a
  // missing and an unexpected field, and the missing one is what gets reported.
  written["titel"] = written["title"];
  written.erase("title");
  EXPECT_EQ(ipc::check_json_type(shape, written), "$: missing field `title`");
}

TEST(AnswerTypes, EveryCommandOfTheTableHasOneAnswerTypeInItsOrder) {
  const auto& commands = ipc::command_table();
  const auto& answers = ipc::answer_table();
  // Fatal on purpose: the loop below indexes answers by the positions of commands, so the two
  // sizes must agree first.
  ASSERT_EQ(answers.size(), commands.size());
  // Names are compared by position, so a new command needs its answer type at the same place in
  // the other table.
  for (std::size_t i = 0; i < commands.size(); ++i) EXPECT_EQ(answers[i].name, commands[i].name) << i;
  // Every shape names only declared records.
  const ipc::TypeScriptOutput ts = ipc::answers_as_typescript();
  EXPECT_EQ(ts.error, "");
  // The match includes the opening line of the interface, so get_config must also be its first
  // member.
  EXPECT_NE(ts.text.find("export interface CommandAnswers {\n  get_config: ConfigAnswer;\n"), std::string::npos);
  // A record answered as its field table writes it is declared from that table, and named where it is used.
  EXPECT_NE(ts.text.find("export type CalendarEvent = {\n  id: string;\n  subject: string;\n"), std::string::npos);
  EXPECT_NE(ts.text.find("  calendar_get_events_by_period: CalendarEvent[];\n"), std::string::npos);
}

TEST(AnswerTypes, NamesWithoutADeclaredTypeAreFaults) {
  // An undeclared name is itself a fault, whatever the value. Commands and events are looked up
  // separately, and the text says which of the two was meant.
  EXPECT_EQ(ipc::check_answer("no_such_command", nullptr), "command no_such_command has no declared answer type");
  EXPECT_EQ(ipc::check_event("no-such-event", nullptr), "event no-such-event has no declared payload type");
  // For a declared command, the fault found in the value is prefixed with the command it belongs
  // to.
  EXPECT_EQ(ipc::check_answer("path_exists", "yes"), "answer of path_exists: $: expected boolean, got string \"yes\"");
  EXPECT_EQ(ipc::check_event("keyring-prompt", json{{"waiting", true}}), std::nullopt);
}

// The local OneDrive index keeps a file whose path or parent the service did
// not give; its answer says null for them, as the page reads it.
TEST(AnswerTypes, AOneDriveFileWithoutAPathOrParentIsAnAnswer) {
  // Fields without a value are present as null and not left out, since leaving out a required
  // field would be a different fault.
  const json file = {{"rowid", 1},          {"remote_id", "item-1"},  {"name", "plan.docx"},
                     {"remote_path", nullptr}, {"parent_folder_id", nullptr}, {"size_bytes", 10},
                     {"mime_type", nullptr},  {"modified_at", "2026-01-02T03:04:05Z"}, {"web_url", nullptr},
                     {"text_excerpt", nullptr}, {"excerpt_method", nullptr}, {"has_embeddings", false}};
  // json::array makes a list of one file explicitly. A braced list with a single json element
  // could be taken as a copy of that element.
  EXPECT_EQ(ipc::check_answer("onedrive_get_files", json::array({file})), std::nullopt);
}
