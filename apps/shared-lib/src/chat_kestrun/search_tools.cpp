/*
 * Lets the model switch on deferred tools by keyword, and builds the keys by which repeated tool
 * calls are recognised. A search runs over the catalogue given at construction, widens the matches
 * to whole activation groups, and then activates the names through the call's context. The
 * identity function is separate from the search: it turns a tool name and its arguments into a
 * string that is equal for calls regarded as the same.
 */
#include "chat_kestrun/search_tools.h"

#include "core/hash.h"
#include "chat_kestrun/text_util.h"
#include "core/text.h"
#include "kestrun/message.h"
#include "mcp/internal_servers.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace velmor::chat_kestrun {

using nlohmann::json;

const std::vector<std::vector<std::string>>& activation_groups() { return mcp::tool_groups(); }

kestrun::ToolDef SearchToolsTool::definition() const {
  json parameters = {
      {"type", "object"},
      {"properties",
       {{"query",
         {{"type", "string"},
          {"description",
           "Palabra clave para buscar entre las herramientas adicionales (matchea contra nombre y descripción)."}}}}},
      {"required", {"query"}}};
  return kestrun::tool_def_new(
      "search_tools",
      "Activa herramientas adicionales por palabra clave. Llámala cuando necesites una herramienta que no está en el "
      "set inicial — por ejemplo generación de imágenes, creación de Office, búsqueda web, etc. Ejemplo: "
      "search_tools({\"query\": \"imagen\"}) para activar generate_image y edit_image.",
      std::move(parameters));
}

namespace {

// Gives an empty string for every unusable input, so the caller has one case to test: no object,
// no "query", a value that is not text, or text that is blank after trimming.
std::string query_text(const json& input) {
  if (!input.is_object()) return {};
  auto it = input.find("query");
  if (it == input.end() || !it->is_string()) return {};
  return std::string(core::trim(it->get<std::string>()));
}

std::string lower(std::string_view text) { return core::unicode_lower(text); }

}  // namespace

kestrun::ToolOutput SearchToolsTool::call(json input, const kestrun::ToolContext& context) {
  const std::string query = query_text(input);
  if (query.empty()) {
    json answer = {{"activated", json::array()},
                   {"message", "Provide a non-empty `query` keyword (e.g. \"imagen\", \"pptx\", \"excel\")."}};
    return kestrun::ToolOutput::text(kestrun::compact_json(answer));
  }
  // Query and catalogue texts go through the same lowercasing, so the substring tests below ignore
  // case.
  const auto terms = detail::split_whitespace(lower(query));

  // Pointers into catalog_ avoid copying the entries; they stay valid because the catalogue is not
  // changed during the call.
  std::vector<const DeferredEntry*> candidates;
  for (const auto& entry : catalog_) {
    const std::string name = lower(entry.name);
    const std::string description = lower(entry.description);
    for (const auto& term : terms) {
      if (name.find(term) != std::string::npos || description.find(term) != std::string::npos) {
        candidates.push_back(&entry);
        // One term is enough, and stopping here keeps an entry that matches several terms from
        // being listed twice.
        break;
      }
    }
  }
  if (candidates.empty()) {
    json answer = {{"activated", json::array()},
                   {"message", fmt::format("No deferred tools matched query '{}'. Try other keywords or check the "
                                           "catalog in the system prompt.",
                                           query)}};
    return kestrun::ToolOutput::text(kestrun::compact_json(answer));
  }

  // Holds the catalogue names not yet taken in this call. It is rebuilt for each search, so a tool
  // activated by an earlier search is tried again.
  std::set<std::string> remaining;
  for (const auto& entry : catalog_) remaining.insert(entry.name);
  std::vector<std::string> to_activate;
  // Erasing the name is both the membership test and the duplicate check: a name outside the
  // catalogue, or one already taken, erases nothing and is skipped.
  auto take = [&](const std::string& name) {
    if (remaining.erase(name)) to_activate.push_back(name);
  };
  for (const DeferredEntry* c : candidates) {
    take(c->name);
    // A match brings in its companions from the first group that contains it. With a catalogue of
    // A, B and C and a group of A, B and D, a match on A activates A and B; D is dropped because
    // it is not in the catalogue, and a later match on B adds nothing.
    for (const auto& group : activation_groups()) {
      if (std::find(group.begin(), group.end(), c->name) == group.end()) continue;
      for (const auto& member : group) take(member);
      break;
    }
  }

  json activated = json::array();
  json errors = json::array();
  for (const auto& name : to_activate) {
    // Failures are collected per tool instead of ending the call, so one tool that cannot be
    // activated does not hold back the others.
    if (!context.activation.is_attached()) {
      errors.push_back(fmt::format("{}: {}", name, "ToolActivation is detached and cannot mutate any registry"));
      continue;
    }
    auto done = context.activation.activate(name);
    if (!done.ok()) {
      errors.push_back(fmt::format("{}: {}", name, done.error().text()));
      continue;
    }
    activated.push_back(name);
  }
  // The message counts successes alone; when all activations fail it reports 0 and the reasons
  // stand in "errors".
  json answer = {{"activated", activated},
                 {"errors", errors},
                 {"message", fmt::format("Activated {} tool(s) matching '{}'. You can now call them directly.",
                                         activated.size(), query)}};
  return kestrun::ToolOutput::text(kestrun::compact_json(answer));
}

namespace {

std::string text_arg(const json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::uint64_t hash_text(std::string_view text) { return core::siphash13_text(text); }

// The hash of the arguments without one member (the whole value when not an object).
std::uint64_t hash_others(const json& args, const char* key) {
  // Arguments that are not an object have no member to leave out, so the whole value is hashed and
  // different values still give different input to the hash.
  if (!args.is_object()) return hash_text(kestrun::compact_json(args));
  // Works on a copy, since erase would change the caller's arguments. Objects keep their members
  // sorted by key, so the order in which the model wrote them does not affect the hash.
  json rest = args;
  rest.erase(key);
  return hash_text(kestrun::compact_json(rest));
}

// Joins the words with single spaces, so "ls   -la" and " ls -la" both become "ls -la" and count
// as the same command.
std::string normalised_command(const std::string& command) {
  std::string out;
  for (const auto& word : detail::split_whitespace(command)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace

// Picks the key's form by tool: the argument that names the target stays readable and the
// remaining arguments are folded into a hash. Reading a.txt twice with the same options gives one
// key; changing an option such as an offset changes the "aux" part and gives another.
std::string tool_call_identity(const std::string& name, const json& args) {
  static const std::set<std::string> path_tools = {
      "fs_write_file", "fs_edit_file", "fs_read_file", "pdf_read",   "pdf_ocr",    "docx_read",
      "docx_table_read", "docx_edit",  "docx_create",  "docx_extract_images", "excel_read", "excel_edit",
      "excel_create",  "excel_find",   "pptx_read",    "pptx_edit",  "pptx_create"};
  static const std::set<std::string> query_tools = {"search_files", "search_calendar", "search_emails",
                                                    "search_web",   "search_notes",    "search_messages"};
  if (path_tools.count(name))
    return fmt::format("{}|path|{}|aux|{}", name, text_arg(args, "path"), hash_others(args, "path"));
  if (name == "shell_exec") {
    const std::string command = normalised_command(text_arg(args, "command"));
    // The first 60 characters make the key readable, while the hash covers the whole normalised
    // command and tells apart long commands with the same beginning. Arguments other than the
    // directory and the command do not count.
    return fmt::format("shell_exec|cwd|{}|cmd|{}|hash|{}", text_arg(args, "working_dir"),
                       core::truncate_chars(command, 60), hash_text(command));
  }
  // The URL alone decides here, so calls that differ in other arguments share a key.
  if (name == "scrape_url") return fmt::format("{}|url|{}", name, text_arg(args, "url"));
  if (query_tools.count(name))
    return fmt::format("{}|q|{}|aux|{}", name, text_arg(args, "query"), hash_others(args, "query"));
  // Tools without a rule of their own are compared by their complete arguments.
  return fmt::format("{}|exact|{}", name, kestrun::compact_json(args));
}

}  // namespace velmor::chat_kestrun
