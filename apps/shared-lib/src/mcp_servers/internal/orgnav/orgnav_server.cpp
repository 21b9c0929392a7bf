/*
 * Answers questions about people in the organisation from Microsoft Graph, as JSON text. Each tool
 * function takes a client from the shared token slot, makes its Graph calls and turns the replies
 * into JSON inside a lambda that is run at once; the error-returning macros leave that lambda, so
 * a failure reaches answer(), which puts the tool's own prefix on it. Single profiles keep their
 * fields in written order, while lists and messages come out with sorted keys. The server is
 * reached either through its registered handlers or through the protocol route at the end.
 */
#include "mcp_servers/internal/orgnav/orgnav_server.h"

#include "core/json_record.h"
#include "logger/logger.h"
#include "mcp_servers/internal/integration_records.h"

#include <fmt/format.h>

#include <algorithm>

namespace velmor::mcp_servers::orgnav {

namespace {

using graph_client::GraphClient;
using graph_client::GraphPerson;
using graph_client::GraphUser;
using nlohmann::json;

constexpr std::string_view kGraphModule = "graph_client";

// One person in the shape the tools answer with. An optional that stays unset is still written, as
// null, so a reader finds the same keys for each person.
struct UserProfile {
  std::string id;
  std::string display_name;
  std::string email;
  std::optional<std::string> job_title;
  std::optional<std::string> department;
  std::optional<std::string> office_location;
  std::optional<std::string> phone;
  // A vector because the struct is incomplete here: std::optional<UserProfile> would not compile
  // inside UserProfile, while a vector of an incomplete type may be a member.
  std::optional<std::vector<UserProfile>> manager;  // at most one
  std::optional<std::vector<UserProfile>> direct_reports;
};


// Calls itself for the manager and each report, so nested people carry the full set of keys too.
// ordered_json keeps the order of the assignments below, which makes that order part of the
// output.
nlohmann::ordered_json profile_value(const UserProfile& p) {
  nlohmann::ordered_json out;
  out["id"] = p.id;
  out["display_name"] = p.display_name;
  out["email"] = p.email;
  auto opt = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  out["job_title"] = opt(p.job_title);
  out["department"] = opt(p.department);
  out["office_location"] = opt(p.office_location);
  out["phone"] = opt(p.phone);
  out["manager"] = p.manager && !p.manager->empty() ? profile_value(p.manager->front()) : nullptr;
  // An empty list is written as [], which says that there are no reports; null says that they were
  // not asked for or could not be read.
  if (p.direct_reports) {
    nlohmann::ordered_json reports = nlohmann::ordered_json::array();
    for (const auto& r : *p.direct_reports) reports.push_back(profile_value(r));
    out["direct_reports"] = std::move(reports);
  } else {
    out["direct_reports"] = nullptr;
  }
  return out;
}

// dump() throws when a string is not valid UTF-8; the answer is then an empty object, so the tool
// still returns JSON.
std::string profile_text(const UserProfile& p) {
  try {
    return profile_value(p).dump(2);
  } catch (...) {
    return "{}";
  }
}

// Plain json stores object keys in a sorted map, so the conversion drops the insertion order at
// each level: "department" comes before "id".
json sorted(const nlohmann::ordered_json& v) { return json(v); }

std::string result_text(const json& value) {
  try {
    return value.dump(2);
  } catch (...) {
    return "{}";
  }
}

// Fills the person's own fields only. Manager and reports stay unset, and get_user_profile adds
// them when the request wants them.
UserProfile to_user_profile(const GraphUser& u) {
  UserProfile p;
  p.id = u.id;
  p.display_name = u.display_name.value_or("");
  // Any mail value wins, even an empty one; the user principal name is used only when mail is
  // absent.
  p.email = u.mail ? *u.mail : u.user_principal_name.value_or("");
  p.job_title = u.job_title;
  p.department = u.department;
  p.office_location = u.office_location;
  // The first business number goes before the mobile one. With neither, phone stays unset and is
  // written as null.
  if (u.business_phones && !u.business_phones->empty())
    p.phone = u.business_phones->front();
  else
    p.phone = u.mobile_phone;
  return p;
}

// Run at the start of every tool call, so each call works with what the slot holds at that moment.
// The call's cancellation token is attached before the client makes any request.
core::Result<GraphClient> client_of(const graph_client::PeopleTokenSlot& slot, const core::CancellationToken& c) {
  auto client = slot.graph_client();
  if (!client) return core::Error("No access token available");
  client->with_cancellation(c);
  return std::move(*client);
}

// Success passes through unchanged. A failure becomes a tool error with both parts, such as
// "Failed to get profile: No access token available".
std::string answer(const core::Result<std::string>& r, std::string_view prefix) {
  if (r.ok()) return *r;
  return tool_error_json(fmt::format("{}: {}", prefix, r.error().message()));
}

using Slot = std::shared_ptr<graph_client::PeopleTokenSlot>;

// Builds its rows directly from GraphPerson, which differs from GraphUser: there is no phone, and
// no fallback to the user principal name for the email.
std::string search_people(const graph_client::PeopleTokenSlot& slot, const SearchPeopleRequest& r,
                          const core::CancellationToken& c) {
  auto body = [&]() -> core::Result<std::string> {
    VELMOR_ASSIGN_OR_RETURN(GraphClient client, client_of(slot, c));
    const std::int32_t limit = r.limit.value_or(10);
    logger::info(kGraphModule, fmt::format("Searching people with query: '{}' (top: {})", r.query, limit));
    // At most 100 people are asked for: no limit gives 10, and 250 gives 100. The log line above
    // shows the number before this cap.
    VELMOR_ASSIGN_OR_RETURN(std::vector<GraphPerson> people, client.search_people(r.query, std::min(limit, 100)));
    logger::info(kGraphModule, fmt::format("Found {} people matching '{}'", people.size(), r.query));
    json users = json::array();
    for (const auto& p : people) {
      std::string email;
      // Only the first scored address is used; without one, email is an empty string and not null.
      if (p.scored_email_addresses && !p.scored_email_addresses->empty())
        email = p.scored_email_addresses->front().address.value_or("");
      auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
      users.push_back({{"id", p.id},
                       {"display_name", p.display_name.value_or("")},
                       {"email", email},
                       {"job_title", opt(p.job_title)},
                       {"department", opt(p.department)},
                       {"office_location", opt(p.office_location)}});
    }
    return result_text({{"count", users.size()}, {"query", r.query}, {"type", "people_search"}, {"users", users}});
  }();
  return answer(body, "Failed to search people");
}

std::string get_my_profile(const graph_client::PeopleTokenSlot& slot, const core::CancellationToken& c) {
  auto body = [&]() -> core::Result<std::string> {
    VELMOR_ASSIGN_OR_RETURN(GraphClient client, client_of(slot, c));
    logger::info(kGraphModule, "Fetching current user profile");
    VELMOR_ASSIGN_OR_RETURN(GraphUser me, client.get_me());
    logger::info(kGraphModule, fmt::format("Retrieved profile for: {}", me.display_name.value_or("Unknown")));
    return profile_text(to_user_profile(me));
  }();
  return answer(body, "Failed to get profile");
}

// Has two successful shapes: a profile, or a short object with has_manager false. The profile
// itself has no has_manager key.
std::string get_my_manager(const graph_client::PeopleTokenSlot& slot, const core::CancellationToken& c) {
  auto body = [&]() -> core::Result<std::string> {
    VELMOR_ASSIGN_OR_RETURN(GraphClient client, client_of(slot, c));
    logger::info(kGraphModule, "Fetching current user's manager");
    VELMOR_ASSIGN_OR_RETURN(std::optional<GraphUser> manager, client.get_manager());
    // An empty optional is a normal answer from Graph and not an error, so it does not get the
    // "Failed to get manager" prefix.
    if (!manager) {
      logger::info(kGraphModule, "Current user has no manager assigned");
      return result_text({{"has_manager", false}, {"message", "No manager assigned"}});
    }
    logger::info(kGraphModule, fmt::format("Retrieved manager: {}", manager->display_name.value_or("Unknown")));
    return profile_text(to_user_profile(*manager));
  }();
  return answer(body, "Failed to get manager");
}

std::string get_my_direct_reports(const graph_client::PeopleTokenSlot& slot, const core::CancellationToken& c) {
  auto body = [&]() -> core::Result<std::string> {
    VELMOR_ASSIGN_OR_RETURN(GraphClient client, client_of(slot, c));
    logger::info(kGraphModule, "Fetching current user's direct reports");
    VELMOR_ASSIGN_OR_RETURN(std::vector<GraphUser> reports, client.get_direct_reports());
    logger::info(kGraphModule, fmt::format("Found {} direct reports", reports.size()));
    json users = json::array();
    // The rows go into a plain json array, so the profile's field order is given up here.
    for (const auto& u : reports) users.push_back(sorted(profile_value(to_user_profile(u))));
    return result_text({{"count", users.size()}, {"type", "direct_reports"}, {"users", users}});
  }();
  return answer(body, "Failed to get direct reports");
}

// Only the user lookup can fail the call. The manager and the reports are extras, fetched by
// further requests when their flags are set; an absent flag counts as false.
std::string get_user_profile(const graph_client::PeopleTokenSlot& slot, const GetUserProfileRequest& r,
                             const core::CancellationToken& c) {
  auto body = [&]() -> core::Result<std::string> {
    VELMOR_ASSIGN_OR_RETURN(GraphClient client, client_of(slot, c));
    logger::info(kGraphModule, fmt::format("Fetching user profile: {}", r.user_id));
    VELMOR_ASSIGN_OR_RETURN(GraphUser user, client.get_user(r.user_id));
    logger::info(kGraphModule, fmt::format("Retrieved user: {}", user.display_name.value_or("Unknown")));
    UserProfile profile = to_user_profile(user);
    if (r.include_manager.value_or(false)) {
      logger::debug(kGraphModule, fmt::format("Fetching manager for user: {}", r.user_id));
      auto manager = client.get_user_manager(r.user_id);
      // Needs both a successful call and a manager in it. Otherwise the field stays unset and the
      // profile is answered with "manager": null.
      if (manager.ok() && *manager) profile.manager = std::vector<UserProfile>{to_user_profile(**manager)};
    }
    if (r.include_direct_reports.value_or(false)) {
      logger::debug(kGraphModule, fmt::format("Fetching direct reports for user: {}", r.user_id));
      auto reports = client.get_user_direct_reports(r.user_id);
      // A failed lookup leaves direct_reports null, while a successful one with no people sets an
      // empty list.
      if (reports.ok()) {
        logger::debug(kGraphModule, fmt::format("Found {} direct reports for user {}", reports->size(), r.user_id));
        std::vector<UserProfile> list;
        for (const auto& u : *reports) list.push_back(to_user_profile(u));
        profile.direct_reports = std::move(list);
      }
    }
    return profile_text(profile);
  }();
  return answer(body, "Failed to get user profile");
}

// Finds a tool's description by name. The fallback is static because a reference is returned,
// which must outlive this call.
const mcp::McpToolInfo& definition(const std::string& name) {
  for (const auto& info : orgnav_tool_definitions())
    if (info.name == name) return info;
  static const mcp::McpToolInfo none;
  return none;
}

}  // namespace

// Each handler holds its own copy of the shared pointer, so the slot lives as long as the server
// does. The slot is dereferenced at every call and must not be null.
std::shared_ptr<ToolServer> make_orgnav_server(Slot slot) {
  auto server = std::make_shared<ToolServer>("orgnav", "");
  server->add(definition("get_my_profile"), [slot](const core::CancellationToken& c) { return get_my_profile(*slot, c); });
  server->add(definition("get_my_manager"), [slot](const core::CancellationToken& c) { return get_my_manager(*slot, c); });
  server->add(definition("get_my_direct_reports"),
              [slot](const core::CancellationToken& c) { return get_my_direct_reports(*slot, c); });
  // The two tools with arguments are added as typed, so their handlers receive a filled record
  // instead of raw JSON.
  server->add_typed<GetUserProfileRequest>(
      definition("get_user_profile"),
      [slot](GetUserProfileRequest r, const core::CancellationToken& c) { return get_user_profile(*slot, r, c); });
  server->add_typed<SearchPeopleRequest>(
      definition("search_people"),
      [slot](SearchPeopleRequest r, const core::CancellationToken& c) { return search_people(*slot, r, c); });
  return server;
}

// Answers with either an "error" object or a "content" object, never both.
nlohmann::json protocol_call_tool(const ToolServer& server, const std::string& name, const nlohmann::json& arguments) {
  // A call without arguments counts as one with an empty object, so reading the record reports
  // missing fields instead of a wrong type.
  const json args = arguments.is_null() ? json::object() : arguments;
  // Reads the arguments as R just to see whether they fit; the record is dropped, and the server
  // is given the raw arguments below.
  auto check = [&]<class R>() -> std::optional<json> {
    auto read = core::json::from_value<R>(args);
    if (read.ok()) return std::nullopt;
    return json{{"code", -32602},
                {"message", fmt::format("failed to deserialize parameters: {}", read.error().message())}};
  };
  std::optional<json> error;
  // The type cannot be deduced from an argument, hence the explicit template call. Other names
  // skip the check and go straight to the server.
  if (name == "search_people") error = check.template operator()<SearchPeopleRequest>();
  if (name == "get_user_profile") error = check.template operator()<GetUserProfileRequest>();
  if (error) return json{{"error", *error}};
  // This route has no cancellation token to pass on, so a call made here runs to its end.
  const std::string text = server.call_tool(name, args, core::CancellationToken::none());
  // isError is false even when the text holds a tool error; a caller has to look into the text to
  // tell.
  return json{{"content", json::array({{{"type", "text"}, {"text", text}}})}, {"isError", false}};
}

}  // namespace velmor::mcp_servers::orgnav
