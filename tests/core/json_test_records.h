#pragma once
// Small records shared by the JSON reader and writer tests.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json_record.h"

namespace velmor::core::json::testing {

enum class Color { Red, Green, Blue };

inline const Enum<Color>& json_table(Tag<Color>) {
  static const Enum<Color> table{{Color::Red, "red"}, {Color::Green, "green"}, {Color::Blue, "blue"}};
  return table;
}

struct Inner {
  std::string name;
  std::optional<std::int32_t> size;
  bool operator==(const Inner&) const = default;

  static const Record<Inner>& json_table() {
    static const auto table =
        Record<Inner>("Inner").required("name", &Inner::name).optional("size", &Inner::size);
    return table;
  }
};

struct Outer {
  std::string id;
  std::uint32_t count = 7;
  std::optional<std::string> note;
  std::vector<Inner> items;
  Color color = Color::Red;
  nlohmann::json extra;
  std::map<std::string, std::int64_t> totals;
  float score = 0;
  std::optional<bool> flag;
  bool operator==(const Outer&) const = default;

  static const Record<Outer>& json_table() {
    static const auto table = Record<Outer>("Outer")
                                  .required("id", &Outer::id)
                                  .defaulted("count", &Outer::count)
                                  .optional("note", &Outer::note)
                                  .defaulted("items", &Outer::items)
                                  .defaulted("color", &Outer::color)
                                  .defaulted("extra", &Outer::extra)
                                  .defaulted("totals", &Outer::totals)
                                  .defaulted("score", &Outer::score)
                                  .optional("flag", &Outer::flag, {.skip_if_absent = true});
    return table;
  }
};

// Tool-argument style: also read from an array of the field values.
struct Pair {
  std::string path;
  std::optional<std::uint8_t> level;
  bool operator==(const Pair&) const = default;

  static const Record<Pair>& json_table() {
    static const auto table = Record<Pair>("Pair")
                                  .required("path", &Pair::path)
                                  .optional("level", &Pair::level)
                                  .accept_array();
    return table;
  }
};

struct One {
  std::string path;
  static const Record<One>& json_table() {
    static const auto table = Record<One>("One").required("path", &One::path).accept_array();
    return table;
  }
};

struct Settings {
  std::string integration;
  std::optional<std::string> owner;
  std::string region;
  static const Record<Settings>& json_table() {
    static const auto table = Record<Settings>("Settings")
                                  .required("integration", &Settings::integration, {.alias = "source"})
                                  .nullable("owner", &Settings::owner)
                                  .defaulted("region", &Settings::region, "eastus");
    return table;
  }
};

struct Base64Source {
  std::string media_type;
  std::string data;
  bool operator==(const Base64Source&) const = default;
  static const Record<Base64Source>& json_table() {
    static const auto table = Record<Base64Source>("Base64Source")
                                  .required("media_type", &Base64Source::media_type)
                                  .required("data", &Base64Source::data);
    return table;
  }
};

struct UrlSource {
  std::string url;
  bool operator==(const UrlSource&) const = default;
  static const Record<UrlSource>& json_table() {
    static const auto table = Record<UrlSource>("UrlSource").required("url", &UrlSource::url);
    return table;
  }
};

using ImageSource = std::variant<Base64Source, UrlSource>;

inline const Tagged<ImageSource>& json_table(Tag<ImageSource>) {
  static const Tagged<ImageSource> table("ImageSource", "type", {"base64", "url"});
  return table;
}

struct Message {
  std::string role;
  ImageSource source;
  static const Record<Message>& json_table() {
    static const auto table = Record<Message>("Message")
                                  .required("role", &Message::role)
                                  .required("source", &Message::source);
    return table;
  }
};

// A generic paging envelope, its table defined in the header.
template <class T>
struct Page {
  std::vector<T> value;
  std::optional<std::string> next_link;
  static const Record<Page>& json_table() {
    static const auto table = Record<Page>("Page")
                                  .required("value", &Page::value)
                                  .optional("@odata.nextLink", &Page::next_link);
    return table;
  }
};

}  // namespace velmor::core::json::testing
