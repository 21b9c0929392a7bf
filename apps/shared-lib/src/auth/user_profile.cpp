// The signed-in user's profile, photo and manager from Microsoft Graph.

#include "auth/identity_client.h"
#include "auth/identity_internal.h"
#include "auth/secure_endpoint.h"
#include "core/encoding.h"
#include "core/json_record.h"
#include "logger/logger.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmor::auth {

namespace {

using nlohmann::json;

// Names the fields Graph is asked to return. They must match the keys in GraphUser::json_table():
// a key that is in the table but not here would not be sent, and if it were a required one, every
// profile would fail to parse.
constexpr std::string_view kProfileSelect =
    "id,displayName,givenName,surname,mail,userPrincipalName,jobTitle,department,officeLocation,"
    "preferredLanguage";

// The part of the /me reply that is used. Just id and userPrincipalName are required, and a reply
// without either fails the whole profile fetch. The other fields may be absent and then stay
// empty.
struct GraphUser {
  std::string id;
  std::optional<std::string> display_name;
  std::optional<std::string> given_name;
  std::optional<std::string> surname;
  std::optional<std::string> mail;
  std::string user_principal_name;
  std::optional<std::string> job_title;
  std::optional<std::string> department;
  std::optional<std::string> office_location;
  std::optional<std::string> preferred_language;

  static const core::json::Record<GraphUser>& json_table() {
    using T = GraphUser;
    // Built on the first call and shared afterwards. The language makes the initialisation of a
    // local static thread-safe, so parallel parses need no lock.
    static const auto table = core::json::Record<T>("GraphUser")
                                  .required("id", &T::id)
                                  .optional("displayName", &T::display_name)
                                  .optional("givenName", &T::given_name)
                                  .optional("surname", &T::surname)
                                  .optional("mail", &T::mail)
                                  .required("userPrincipalName", &T::user_principal_name)
                                  .optional("jobTitle", &T::job_title)
                                  .optional("department", &T::department)
                                  .optional("officeLocation", &T::office_location)
                                  .optional("preferredLanguage", &T::preferred_language);
    return table;
  }
};

struct GraphManager {
  // Optional, so a manager entry without a name still parses and simply yields no manager name.
  std::optional<std::string> display_name;

  static const core::json::Record<GraphManager>& json_table() {
    static const auto table =
        core::json::Record<GraphManager>("GraphManager").optional("displayName", &GraphManager::display_name);
    return table;
  }
};

void log_profile(std::string_view level, std::string_view message, std::optional<json> data = std::nullopt) {
  logger::write_log_entry(level, kLogModule, message, std::move(data));
}

// Builds a GET that carries the bearer token. Base and path are joined as they are, so the path
// brings its own leading slash and the base should not end in one. The token is attached without
// looking at the host, so the caller must have passed the base through check_credential_url()
// first.
core::HttpRequest graph_get(const std::string& base, std::string_view path, std::string_view token) {
  core::HttpRequest request("GET", base + std::string(path));
  request.headers.set("Authorization", fmt::format("Bearer {}", token));
  request.follow_redirects = false;  // the token goes to the configured host only
  return request;
}

// A missing photo never fails the profile: a transport error and a non-success status both end in
// an empty result and a debug entry.
std::optional<std::string> fetch_photo(const core::HttpClient& http, const std::string& base,
                                       std::string_view token) {
  auto response = http.send(graph_get(base, "/me/photo/$value", token));
  std::string why;
  if (!response.ok()) {
    why = response.error().full_message();
  } else if (!response->is_success()) {
    why = "Profile photo not available";
  } else {
    log_profile(logger::kDebug, "Profile photo URL retrieved successfully");
    // The image is embedded in the string itself, so showing it takes no further request with a
    // token. Image bytes FF D8 FF, for example, become the text /9j/ after the prefix.
    return "data:image/jpeg;base64," + core::base64_encode(response->body);
  }
  log_profile(logger::kDebug, fmt::format("Profile photo not available: {}", why));
  return std::nullopt;
}

// Works like the photo: no answer, a non-success status such as 404 for a user without a manager,
// and an unreadable body are each logged at debug level and give an empty result.
std::optional<std::string> fetch_manager(const core::HttpClient& http, const std::string& base,
                                         std::string_view token) {
  auto response = http.send(graph_get(base, "/me/manager", token));
  if (!response.ok()) {
    log_profile(logger::kDebug, fmt::format("Failed to fetch manager: {}", response.error().full_message()));
    return std::nullopt;
  }
  if (!response->is_success()) {
    log_profile(logger::kDebug, fmt::format("Manager not available (status: {})", response->status));
    return std::nullopt;
  }
  auto manager = core::json::from_text<GraphManager>(response->body);
  if (!manager.ok()) {
    log_profile(logger::kDebug, fmt::format("Failed to parse manager response: {}", manager.error().full_message()));
    return std::nullopt;
  }
  log_profile(logger::kDebug, fmt::format("Manager retrieved: {}", manager->display_name.value_or("")));
  return manager->display_name;
}

}  // namespace

core::Result<MicrosoftUser> MicrosoftAuthClient::fetch_user_profile(std::string_view access_token) {
  log_profile(logger::kInfo, "Fetching user profile from Microsoft Graph");
  const std::string& base = shared_->env.settings.graph_base;
  // Tested once, before the first request. The profile, photo and manager requests all use this
  // same base, so none of them sends the token to a host that failed the check.
  if (auto st = check_credential_url(base); !st.ok()) {
    log_profile(logger::kError, fmt::format("Failed to send Graph API request: {}", st.error().message()));
    return st.error().outermost().prefixed("Failed to fetch user profile");
  }
  const core::HttpClient& http = shared_->http;

  auto response = http.send(graph_get(base, fmt::format("/me?$select={}", kProfileSelect), access_token));
  // The kind and status stay on the error: the session restore tells no
  // network from a revoked token by them.
  if (!response.ok()) {
    const std::string cause = response.error().full_message();
    log_profile(logger::kError, fmt::format("Failed to send Graph API request: {}", cause));
    // InvalidInput stays the refused domain's alone.
    const core::ErrorKind kind =
        response.error().is(core::ErrorKind::InvalidInput) ? core::ErrorKind::Other : response.error().kind();
    // The error is built anew from text, so what callers branch on has to be copied over: a
    // Timeout stays Timeout, InvalidInput turns into Other, and the HTTP client flag is kept.
    return core::Error(fmt::format("Failed to fetch user profile: {}", cause), kind)
        .from_http_client(response.error().is_http_client_error());
  }
  if (!response->is_success()) {
    log_profile(logger::kError, fmt::format("Graph API error: {} - {}", response->status, response->body));
    // The status travels as data besides appearing in the text, so a caller can recognise a 401
    // without parsing the message.
    return core::Error(fmt::format("Failed to fetch user profile: {} - {}", response->status, response->body))
        .with_http_status(response->status);
  }
  auto graph_user = core::json::from_text<GraphUser>(response->body);
  if (!graph_user.ok()) {
    const std::string cause = graph_user.error().full_message();
    log_profile(logger::kError, fmt::format("Failed to parse Graph API response: {}", cause));
    return core::Error(fmt::format("Failed to parse user profile: {}", cause));
  }

  MicrosoftUser user;
  // Requested once the profile itself has parsed, so a rejected token costs one request and not
  // three. Either result may be empty without ending the fetch.
  user.picture = fetch_photo(http, base, access_token);
  user.manager_name = fetch_manager(http, base, access_token);
  user.id = std::move(graph_user->id);
  // An account may have no mail value, and then the principal name stands in. The domain check
  // below judges whichever of the two was picked.
  user.email = graph_user->mail ? *graph_user->mail : graph_user->user_principal_name;
  user.name = graph_user->display_name.value_or("Usuario");
  user.given_name = std::move(graph_user->given_name);
  user.family_name = std::move(graph_user->surname);
  user.job_title = std::move(graph_user->job_title);
  user.department = std::move(graph_user->department);
  user.office_location = std::move(graph_user->office_location);
  user.preferred_language = std::move(graph_user->preferred_language);

  // Absent values are logged as null, so the entry has the same keys for each user. Both branches
  // are wrapped in json because the conditional needs one common type.
  auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  log_profile(logger::kInfo, "User profile fetched successfully",
              json{{"email", user.email},
                   {"name", user.name},
                   {"job_title", opt(user.job_title)},
                   {"department", opt(user.department)},
                   {"manager", opt(user.manager_name)},
                   {"has_photo", user.picture.has_value()}});

  // Comes before the session is written, so an account outside the allowed domains gets an error
  // and session.user keeps its former value.
  if (!is_allowed_email_domain(user.email, shared_->env.settings)) {
    log_profile(logger::kWarn, fmt::format("Unauthorized domain attempt: {}", user.email));
    return core::Error(access_denied_message(user.email), core::ErrorKind::InvalidInput);
  }
  {
    // Taken just for the assignment, after the network calls are done, so other users of the
    // session do not wait on Graph.
    std::lock_guard lock(shared_->session_mu);
    shared_->session.user = user;
  }
  return user;
}

}  // namespace velmor::auth
