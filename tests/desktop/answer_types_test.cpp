// The answer table's type texts: read and checked against JSON as the page's
// TypeScript reads them, and one row for every command of the table.

#include "ipc/answer_types.h"
#include "ipc/command_table.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace ipc = velmor::ipc;
using nlohmann::json;

TEST(AnswerTypes, ChecksJsonAgainstTheTypeText) {
  struct Case {
    const char* what;
    const char* type;
    json value;
    std::optional<std::string> fault;  // nothing: the value matches
  };
  const Case cases[] = {
      {"a string", "string", "x", std::nullopt},
      {"null is not a string", "string", nullptr, "$: expected string, got null"},
      {"a number for a string", "string", 3, "$: expected string, got number 3"},
      {"a boolean is not a number", "number", true, "$: expected number, got boolean"},
      {"a nullable string", "string | null", nullptr, std::nullopt},
      {"a literal", R"("user" | "assistant")", "assistant", std::nullopt},
      {"another text than the literals", R"("user" | "assistant")", "system",
       R"($: expected "user" | "assistant", got string "system")"},
      {"anything for unknown", "unknown", json{{"a", 1}}, std::nullopt},
      {"an array's item, by index", "number[]", json{1, 2, "3"}, "$[2]: expected number, got string \"3\""},
      {"an array of a choice", "(string | number)[]", json{1, "a"}, std::nullopt},
      {"every field", "{ a: string; b?: number }", json{{"a", "x"}, {"b", 1}}, std::nullopt},
      {"an optional field left out", "{ a: string; b?: number }", json{{"a", "x"}}, std::nullopt},
      {"an optional field is not nullable", "{ a: string; b?: number }", json{{"a", "x"}, {"b", nullptr}},
       "$.b: expected number, got null"},
      {"a required field left out", "{ a: string; b?: number }", json{{"b", 1}}, "$: missing field `a`"},
      {"a field the type does not name (a renamed one)", "{ a: string }", json{{"a", "x"}, {"c", 1}},
       "$: unexpected field `c`"},
      {"other fields under an index signature", "{ a: string; [key: string]: unknown }",
       json{{"a", "x"}, {"c", 1}}, std::nullopt},
      {"the index signature's type", "{ [key: string]: number }", json{{"c", "1"}},
       "$.c: expected number, got string \"1\""},
      {"a record's values", "Record<string, boolean>", json{{"x", true}, {"y", 0}},
       "$.y: expected boolean, got number 0"},
      {"nested paths", "{ list: { id: number }[] }", json{{"list", {{{"id", 1}}, {{"id", "2"}}}}},
       "$.list[1].id: expected number, got string \"2\""},
      {"the object of a nullable object", "{ id: number } | null", json{{"id", "1"}},
       "$.id: expected number, got string \"1\""},
      {"a record by name", "User | null", nullptr, std::nullopt},
      {"a record's own fields", "User", json{{"email", "ana@example.test"}}, "$: missing field `id`"},
      {"a name that is no record", "Nobody", 1, "$: the type names the unknown record Nobody"},
      {"a text that does not parse", "{ a: }", json::object(), "expected a type at 5 of `{ a: }`"},
  };
  for (const Case& c : cases) EXPECT_EQ(ipc::check_json_type(c.type, c.value), c.fault) << c.what;
}

TEST(AnswerTypes, EveryCommandOfTheTableHasOneAnswerTypeInItsOrder) {
  const auto& commands = ipc::command_table();
  const auto& answers = ipc::answer_table();
  ASSERT_EQ(answers.size(), commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) EXPECT_EQ(answers[i].name, commands[i].name) << i;
  // Every text parses and names only declared records.
  const ipc::TypeScriptOutput ts = ipc::answers_as_typescript();
  EXPECT_EQ(ts.error, "");
  EXPECT_NE(ts.text.find("export interface CommandAnswers {\n  get_config: ConfigAnswer;\n"), std::string::npos);
}

TEST(AnswerTypes, NamesWithoutADeclaredTypeAreFaults) {
  EXPECT_EQ(ipc::check_answer("no_such_command", nullptr), "command no_such_command has no declared answer type");
  EXPECT_EQ(ipc::check_event("no-such-event", nullptr), "event no-such-event has no declared payload type");
  EXPECT_EQ(ipc::check_answer("path_exists", "yes"), "answer of path_exists: $: expected boolean, got string \"yes\"");
  EXPECT_EQ(ipc::check_event("keyring-prompt", json{{"waiting", true}}), std::nullopt);
}
