/*
 * Ties the people records to Graph's JSON keys. Each json_table builds its table once, on first
 * use, and hands out a reference to that same object afterwards. GraphPerson contains a list of
 * ScoredEmailAddress and a PersonType, whose own tables describe those inner objects.
 */
#include "graph_client/people_records.h"

namespace velmor::graph_client {

using core::json::Record;

// Neither key is required, so an entry may hold a score without an address; check the address
// before using it.
const Record<ScoredEmailAddress>& ScoredEmailAddress::json_table() {
  static const auto t = Record<ScoredEmailAddress>("ScoredEmailAddress")
                            .optional("address", &ScoredEmailAddress::address)
                            .optional("relevanceScore", &ScoredEmailAddress::relevance_score);
  return t;
}

// The key "class" is a reserved word in C++, which is why its field is called class_name. The
// string must stay as Graph spells it.
const Record<PersonType>& PersonType::json_table() {
  static const auto t = Record<PersonType>("PersonType")
                            .optional("class", &PersonType::class_name)
                            .optional("subclass", &PersonType::subclass);
  return t;
}

// Only the id is required, so a person without a name or address still has a valid record. Moving
// another key to required would make records that lack it unreadable.
const Record<GraphPerson>& GraphPerson::json_table() {
  static const auto t = Record<GraphPerson>("GraphPerson")
                            .required("id", &GraphPerson::id)
                            .optional("displayName", &GraphPerson::display_name)
                            .optional("givenName", &GraphPerson::given_name)
                            .optional("surname", &GraphPerson::surname)
                            .optional("scoredEmailAddresses", &GraphPerson::scored_email_addresses)
                            .optional("jobTitle", &GraphPerson::job_title)
                            .optional("department", &GraphPerson::department)
                            .optional("officeLocation", &GraphPerson::office_location)
                            .optional("personType", &GraphPerson::person_type)
                            .optional("companyName", &GraphPerson::company_name);
  return t;
}

// Follows the same rule as GraphPerson, with the id alone required. Addresses differ between the
// two: here they are the plain texts "mail" and "userPrincipalName", not a scored list.
const Record<GraphUser>& GraphUser::json_table() {
  static const auto t = Record<GraphUser>("GraphUser")
                            .required("id", &GraphUser::id)
                            .optional("displayName", &GraphUser::display_name)
                            .optional("mail", &GraphUser::mail)
                            .optional("userPrincipalName", &GraphUser::user_principal_name)
                            .optional("jobTitle", &GraphUser::job_title)
                            .optional("department", &GraphUser::department)
                            .optional("officeLocation", &GraphUser::office_location)
                            .optional("businessPhones", &GraphUser::business_phones)
                            .optional("mobilePhone", &GraphUser::mobile_phone)
                            .optional("givenName", &GraphUser::given_name)
                            .optional("surname", &GraphUser::surname)
                            .optional("companyName", &GraphUser::company_name)
                            .optional("city", &GraphUser::city)
                            .optional("country", &GraphUser::country);
  return t;
}

}  // namespace velmor::graph_client
