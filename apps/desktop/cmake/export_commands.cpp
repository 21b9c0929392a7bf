// Writes the command table as TypeScript types for the web UI, so that `tsc`
// checks every command name and argument key the page sends against the rows
// the dispatcher checks them with, and the answer table, so that it checks
// what the page reads of every answer and event against the types the
// desktop tests check the real answers with. Run by the UI build step.
//
//   velmor_export_commands <commands.gen.ts> <answers.gen.ts>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "ipc/answer_types.h"
#include "ipc/command_table.h"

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <commands.gen.ts> <answers.gen.ts>\n", argv[0]);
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
  return write_file(argv[1], out.str()) && write_file(argv[2], answers.text) ? 0 : 1;
}
