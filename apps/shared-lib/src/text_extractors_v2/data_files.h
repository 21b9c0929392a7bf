#pragma once
// Tabular and structured data files as Markdown: spreadsheets (one pipe
// table per sheet), CSV (one table), JSON and YAML (key paths and values,
// tables for lists of records), XML (element paths and texts).

#include "core/result.h"
#include "text_extractors_v2/document.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::text_extractors_v2 {

// Rows of one table at most (after its first row), and records sampled for
// the column names of a JSON table.
inline constexpr std::size_t kMaxTableRows = 500;
inline constexpr std::size_t kColumnSampleRecords = 20;

core::Result<ExtractedDocument> extract_spreadsheet(const std::filesystem::path& path, std::uint64_t max_tokens);
core::Result<ExtractedDocument> extract_csv(const std::filesystem::path& path, std::uint64_t max_tokens);
core::Result<ExtractedDocument> extract_json(const std::filesystem::path& path, std::uint64_t max_tokens);
core::Result<ExtractedDocument> extract_yaml(const std::filesystem::path& path, std::uint64_t max_tokens);
core::Result<ExtractedDocument> extract_xml(const std::filesystem::path& path, std::uint64_t max_tokens);

// The pieces the extractors are built from.
std::vector<std::string> parse_csv_line(std::string_view line);
// Records of a CSV text: a line break inside double quotes stays in its record.
std::vector<std::string_view> split_csv_records(std::string_view text);
void write_table_header(const std::vector<std::string>& columns, std::string& out);
void value_to_markdown(const nlohmann::json& value, std::string& out);
void keyed_value_to_markdown(const std::string& path, const nlohmann::json& value, std::string& out);
void json_array_table(const nlohmann::json& array, std::string& out);

// A YAML text as one value of the JSON data model; an error for text that
// does not parse, holds several documents or has no JSON form.
core::Result<nlohmann::json> yaml_to_json(const std::string& text);

}  // namespace velmor::text_extractors_v2
