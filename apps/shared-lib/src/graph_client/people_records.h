/*
 * Holds people and directory users as plain values, each type with the table that reads it. Apart
 * from the two ids every field is optional, so callers must test a field before using it.
 */
#pragma once
// The directory records of the people tools, with Graph's own keys.

#include "core/json_record.h"

#include <optional>
#include <string>
#include <vector>

namespace velmor::graph_client {

struct ScoredEmailAddress {
  std::optional<std::string> address;
  std::optional<double> relevance_score;
  static const core::json::Record<ScoredEmailAddress>& json_table();
};

struct PersonType {
  std::optional<std::string> class_name;
  std::optional<std::string> subclass;
  static const core::json::Record<PersonType>& json_table();
};

struct GraphPerson {
  std::string id;
  std::optional<std::string> display_name;
  std::optional<std::string> given_name;
  std::optional<std::string> surname;
  // No list and an empty list are different states; code that wants the first address must check
  // for both.
  std::optional<std::vector<ScoredEmailAddress>> scored_email_addresses;
  std::optional<std::string> job_title;
  std::optional<std::string> department;
  std::optional<std::string> office_location;
  std::optional<PersonType> person_type;
  std::optional<std::string> company_name;
  static const core::json::Record<GraphPerson>& json_table();
};

struct GraphUser {
  std::string id;
  std::optional<std::string> display_name;
  // Separate from user_principal_name: either may be missing while the other is set, and nothing
  // here falls back from one to the other.
  std::optional<std::string> mail;
  std::optional<std::string> user_principal_name;
  std::optional<std::string> job_title;
  std::optional<std::string> department;
  std::optional<std::string> office_location;
  // A list, unlike the single mobile_phone, and it too may be absent or empty.
  std::optional<std::vector<std::string>> business_phones;
  std::optional<std::string> mobile_phone;
  std::optional<std::string> given_name;
  std::optional<std::string> surname;
  std::optional<std::string> company_name;
  std::optional<std::string> city;
  std::optional<std::string> country;
  static const core::json::Record<GraphUser>& json_table();
};

}  // namespace velmor::graph_client
