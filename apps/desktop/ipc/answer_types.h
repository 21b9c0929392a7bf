#pragma once
// What every command answers and every event carries, declared once as
// TypeScript type text (answer_table.cpp). The build writes the same text
// into the page's types (answers.gen.ts), and the tests check each real
// answer and payload against it, so the page's types and the back end's
// JSON cannot drift apart unnoticed.
//
// The type text is a small part of TypeScript: string, number, boolean,
// null, unknown, string and number literals, T[], A | B, (T),
// Record<string, T>, object types { key: T; key?: T; [key: string]: T }
// and the names of the declared records. An object type without an index
// signature takes no other keys, so a renamed field fails on either side.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::ipc {

// A named record: `export interface Name {...}` or `export type Name = ...`.
struct TypeRecord {
  std::string_view name;
  std::string_view type;
};

// The answer type of one command, or the payload type of one event.
struct TypedName {
  std::string_view name;
  std::string_view type;
};

const std::vector<TypeRecord>& answer_records();
// One row for every command of the command table, in its order.
const std::vector<TypedName>& answer_table();
// One row for every event the back end emits.
const std::vector<TypedName>& event_table();

// The declared answer type of `command` / payload type of `event`, or null.
const TypedName* find_answer_type(std::string_view command);
const TypedName* find_event_type(std::string_view event);

// Where `value` departs from the type text `type` ("$.files[2].size:
// expected number, got string"), or nothing when it matches. A type text
// that does not parse is a fault too.
std::optional<std::string> check_json_type(std::string_view type, const nlohmann::json& value);

// The same for a command's answer and an event's payload; a name without a
// declared type is a fault.
std::optional<std::string> check_answer(std::string_view command, const nlohmann::json& value);
std::optional<std::string> check_event(std::string_view event, const nlohmann::json& payload);

// The declared records and the command and event maps as TypeScript, for
// the page (answers.gen.ts). Fails with the first type text that does not
// parse or names an unknown record.
struct TypeScriptOutput {
  std::string text;
  std::string error;
};
TypeScriptOutput answers_as_typescript();

}  // namespace velmor::ipc
