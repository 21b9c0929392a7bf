// Writes the command table as TypeScript types for the web UI, so that `tsc`
// checks every command name and argument key the page sends against the rows
// the dispatcher checks them with, and the answer table, so that it checks
// what the page reads of every answer and event against the types the
// desktop tests check the real answers with, and the words of the
// integrations' switch-off confirmations from the table the switch deletes
// by. Run by the UI build step.
//
//   velmor_export_commands <commands.gen.ts> <answers.gen.ts> <switch_off.gen.ts>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "ipc/answer_types.h"
#include "ipc/command_table.h"
#include "settings/switch_off.h"

namespace {

// The TypeScript type of a JSON argument kind, or nothing for a kind this
// exporter does not know (which fails the build rather than guess).
std::optional<std::string_view> ts_type(std::string_view kind) {
  if (kind == "str") return "string";
  if (kind == "int" || kind == "i32" || kind == "u32" || kind == "uint") return "number";
  if (kind == "bool") return "boolean";
  if (kind == "[str]") return "string[]";
  if (kind == "[byte]") return "number[]";
  if (kind == "obj") return "unknown";  // any JSON value
  return std::nullopt;
}

// Managed states are named in PascalCase and come from the program, not the call.
bool is_managed_state(std::string_view kind) {
  return !kind.empty() && std::isupper(static_cast<unsigned char>(kind.front()));
}

bool write_file(const char* path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  if (!file) std::fprintf(stderr, "cannot write %s\n", path);
  return static_cast<bool>(file);
}

// A TypeScript string literal of `text` (UTF-8 passes as it is).
std::string ts_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string switch_off_typescript() {
  std::ostringstream out;
  out << "// Generated at build time from the switch-off table (apps/shared-lib/src/settings/switch_off.h)\n"
         "// by apps/desktop/cmake/export_commands.cpp. Do not edit; not committed.\n"
         "//\n"
         "// What switching an integration off deletes from this computer, and what the\n"
         "// user finds on switching it on again; one without a row deletes nothing.\n"
         "export interface SwitchOffWords {\n  deletes: string;\n  afterwards: string;\n}\n\n"
         "export const SWITCH_OFF_WORDS: ReadonlyMap<string, SwitchOffWords> = new Map([\n";
  for (const velmor::settings::SwitchOffRow& row : velmor::settings::kSwitchOffTable)
    out << "  [" << ts_string(row.integration) << ", { deletes: " << ts_string(row.deletes)
        << ", afterwards: " << ts_string(row.afterwards) << " }],\n";
  out << "]);\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <commands.gen.ts> <answers.gen.ts> <switch_off.gen.ts>\n", argv[0]);
    return 2;
  }
  std::ostringstream out;
  out << "// Generated at build time from the command table (apps/desktop/ipc/command_table.cpp)\n"
         "// by apps/desktop/cmake/export_commands.cpp. Do not edit; not committed.\n"
         "//\n"
         "// The JSON arguments of every command, keyed exactly as the dispatcher reads\n"
         "// them. An optional argument may be left out or sent as null.\n"
         "export interface CommandArgs {\n";
  for (const velmor::ipc::CommandRow& row : velmor::ipc::command_table()) {
    std::string fields;
    for (const velmor::ipc::ParamRow& param : row.params) {
      if (is_managed_state(param.type)) continue;
      std::string_view kind = param.type;
      const bool optional = kind.ends_with('?');
      if (optional) kind.remove_suffix(1);
      const auto type = ts_type(kind);
      if (!type) {
        std::fprintf(stderr, "command %.*s: argument %.*s has the unknown kind %.*s\n",
                     static_cast<int>(row.name.size()), row.name.data(), static_cast<int>(param.key.size()),
                     param.key.data(), static_cast<int>(param.type.size()), param.type.data());
        return 1;
      }
      fields += fields.empty() ? " " : "; ";
      fields += param.key;
      fields += optional ? "?: " : ": ";
      fields += *type;
      if (optional && *type != "unknown") fields += " | null";
    }
    out << "  " << row.name << ": " << (fields.empty() ? "Record<string, never>" : "{" + fields + " }") << ";\n";
  }
  out << "}\n\nexport type CommandName = keyof CommandArgs;\n";

  // Every command answers something the page can name.
  for (const velmor::ipc::CommandRow& row : velmor::ipc::command_table()) {
    if (!velmor::ipc::find_answer_type(row.name)) {
      std::fprintf(stderr, "command %.*s has no row in the answer table\n", static_cast<int>(row.name.size()),
                   row.name.data());
      return 1;
    }
  }
  const velmor::ipc::TypeScriptOutput answers = velmor::ipc::answers_as_typescript();
  if (!answers.error.empty()) {
    std::fprintf(stderr, "answer table: %s\n", answers.error.c_str());
    return 1;
  }
  return write_file(argv[1], out.str()) && write_file(argv[2], answers.text) &&
                 write_file(argv[3], switch_off_typescript())
             ? 0
             : 1;
}
