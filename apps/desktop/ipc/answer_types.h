#pragma once
// What every command answers and every event carries, declared once as
// shapes (answer_table.cpp): a record written from a field table takes the
// table's own shape, one built by hand is declared there as a table of its
// fields. The build prints the same shapes as the page's types
// (answers.gen.ts), and the tests check each real answer and payload
// against them, so the page's types and the back end's JSON cannot drift
// apart unnoticed. An object shape that is not open takes no other keys,
// so a renamed field fails on either side.

#include "core/json_shape.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::ipc {

using core::json::Shape;

// A named record, the answer of one command, or the payload of one event.
struct TypedName {
  std::string_view name;
  Shape type;
};

// The records the page names (`export type Name = ...`).
const std::vector<TypedName>& answer_records();
// One row for every command of the command table, in its order.
const std::vector<TypedName>& answer_table();
// One row for every event the back end emits.
const std::vector<TypedName>& event_table();

// The declared answer type of `command` / payload type of `event`, or null.
const TypedName* find_answer_type(std::string_view command);
const TypedName* find_event_type(std::string_view event);

// Where `value` departs from `type` ("$.files[2].size: expected number,
// got string"), or nothing when it matches.
std::optional<std::string> check_json_type(const Shape& type, const nlohmann::json& value);

// The same for a command's answer and an event's payload; a name without a
// declared type is a fault.
std::optional<std::string> check_answer(std::string_view command, const nlohmann::json& value);
std::optional<std::string> check_event(std::string_view event, const nlohmann::json& payload);

// A shape as TypeScript on one line, records by their names.
std::string typescript_of(const Shape& type);

// The declared records and the command and event maps as TypeScript, for
// the page (answers.gen.ts). Fails with the first shape that names an
// unknown record.
struct TypeScriptOutput {
  std::string text;
  std::string error;
};
TypeScriptOutput answers_as_typescript();

}  // namespace velmor::ipc
