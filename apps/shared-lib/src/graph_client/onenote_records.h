/*
 * Holds OneNote items as plain values, with each type naming its own JSON table so that generic
 * code such as GraphResponse can carry lists of them. An optional field keeps a value that was not
 * given apart from one that is false, zero or empty.
 */
#pragma once
// OneNote notebooks, sections and pages as Graph lists them.

#include "core/json_record.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velmor::graph_client {

struct Notebook {
  std::string id;
  std::string display_name;
  // Times stay as the text received, here and in the other records, so a caller that needs to
  // calculate with them must parse them first.
  std::string created_date_time;
  std::string last_modified_date_time;
  std::optional<bool> is_default;
  std::optional<std::string> user_role;
  std::optional<bool> is_shared;
  std::optional<std::string> sections_url;
  std::optional<std::string> section_groups_url;
  std::optional<std::string> self;
  // Compares field by field, so the same moment written in two ways makes two notebooks unequal.
  bool operator==(const Notebook&) const = default;
  static const core::json::Record<Notebook>& json_table();
};

struct Section {
  std::string id;
  std::string display_name;
  std::string created_date_time;
  std::string last_modified_date_time;
  std::optional<bool> is_default;
  std::optional<std::string> pages_url;
  std::optional<std::string> self;
  bool operator==(const Section&) const = default;
  static const core::json::Record<Section>& json_table();
};

// A folder of sections (and of further groups) inside a notebook.
struct SectionGroup {
  std::string id;
  std::string display_name;
  bool operator==(const SectionGroup&) const = default;
  static const core::json::Record<SectionGroup>& json_table();
};

// Has the same shape as OneNoteWebUrl but is a type of its own, so the compiler rejects one link
// put in place of the other.
struct OneNoteClientUrl {
  std::string href;
  bool operator==(const OneNoteClientUrl&) const = default;
  static const core::json::Record<OneNoteClientUrl>& json_table();
};

struct OneNoteWebUrl {
  std::string href;
  bool operator==(const OneNoteWebUrl&) const = default;
  static const core::json::Record<OneNoteWebUrl>& json_table();
};

struct PageLinks {
  std::optional<OneNoteClientUrl> one_note_client_url;
  std::optional<OneNoteWebUrl> one_note_web_url;
  bool operator==(const PageLinks&) const = default;
  static const core::json::Record<PageLinks>& json_table();
};

struct Page {
  std::string id;
  std::string title;
  std::string created_date_time;
  std::string last_modified_date_time;
  // No level is not the same as level 0; test for a value before using it.
  std::optional<std::int32_t> level;
  std::optional<std::string> content_url;
  std::optional<std::string> self;
  std::optional<PageLinks> links;
  bool operator==(const Page&) const = default;
  static const core::json::Record<Page>& json_table();
};

}  // namespace velmor::graph_client
