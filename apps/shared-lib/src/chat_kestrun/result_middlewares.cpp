/*
 * Watches the run's chunks and tool results, and moves data meant for the app out of the results'
 * JSON text into stores. Metadata is queued when a result passes `on_tool_result` and given its
 * call id when the matching chunk passes `transform_chunk`, so both must see the results in the
 * same order. Generated image and video paths are collected in lists instead.
 * `ContextSizeMiddleware` keeps the input token count of the last finished turn.
 */
#include "chat_kestrun/app_middlewares.h"

#include "chat_kestrun/source_registry.h"
#include "kestrun/message.h"

namespace velmor::chat_kestrun {

using nlohmann::json;

void ContextSizeMiddleware::on_chunk(const kestrun::AgentChunk& chunk) {
  if (const auto* turn = std::get_if<kestrun::chunk::TurnFinished>(&chunk)) cell_->store(turn->usage.input_tokens);
}

// An empty value holds the place of a result without metadata, so the queue stays in step with the
// calls.
void PipelineMetadataStore::push(std::optional<json> value) {
  std::lock_guard g(queue_mu_);
  queue_.push_back(std::move(value));
}

// Takes the oldest entry for this call. If A had no metadata and B had m, the queue is {none, m}:
// closing A stores nothing, closing B stores m under B's id.
void PipelineMetadataStore::close_call(const std::string& call_id) {
  std::optional<json> front;
  {
    // The inner scope releases this lock before `map_mu_` is taken, so the two are never held
    // together here.
    std::lock_guard g(queue_mu_);
    if (queue_.empty()) return;
    front = std::move(queue_.front());
    queue_.pop_front();
  }
  if (!front) return;
  std::lock_guard g(map_mu_);
  by_call_[call_id] = std::move(*front);
}

std::optional<json> PipelineMetadataStore::get(const std::string& call_id) const {
  std::lock_guard g(map_mu_);
  auto it = by_call_.find(call_id);
  if (it == by_call_.end()) return std::nullopt;
  return it->second;
}

namespace {

// The first text part of a result as a JSON object, looking past the source
// lines the source registry may have put in front.
struct ObjectPart {
  // Points into the result's content, so it holds only while that list is left unchanged.
  kestrun::part::Text* part = nullptr;
  std::string preamble;
  json object;
};

// Only the first text part is considered: if its body is no JSON object, the answer is none, even
// when a later part holds one.
std::optional<ObjectPart> first_object_part(kestrun::ToolOutput& result) {
  for (auto& p : result.content) {
    auto* text = std::get_if<kestrun::part::Text>(&p);
    if (!text) continue;
    auto [preamble, body] = split_source_preamble(text->text);
    json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return ObjectPart{text, std::string(preamble), std::move(parsed)};
  }
  return std::nullopt;
}

// Puts the source lines back in front, parted by a blank line, and writes the object in compact
// form.
void write_back(ObjectPart& part) {
  const std::string body = kestrun::compact_json(part.object);
  part.part->text = part.preamble.empty() ? body : part.preamble + "\n\n" + body;
}

}  // namespace

void PipelineMetadataMiddleware::on_tool_result(const kestrun::Uuid&, const kestrun::Uuid&, const std::string&,
                                                const json&, kestrun::ToolOutput& result,
                                                const kestrun::CancellationToken&) {
  auto part = first_object_part(result);
  if (!part || !part->object.contains("pipeline_metadata")) {
    // Each result must push exactly one entry, with or without metadata; otherwise later metadata
    // would land on the wrong call.
    store_->push(std::nullopt);
    return;
  }
  json value = std::move(part->object["pipeline_metadata"]);
  part->object.erase("pipeline_metadata");
  write_back(*part);
  store_->push(std::move(value));
}

void PipelineMetadataMiddleware::transform_chunk(kestrun::AgentChunk& chunk) {
  if (const auto* result = std::get_if<kestrun::chunk::ToolResult>(&chunk)) store_->close_call(result->call_id);
}

namespace {

// Anything but an array is ignored and non-strings are skipped: ["a.png", 3] adds just "a.png".
void append_strings(std::vector<std::string>& list, const json& paths) {
  if (!paths.is_array()) return;
  for (const auto& p : paths)
    if (p.is_string()) list.push_back(p.get<std::string>());
}

}  // namespace

void GeneratedMediaStore::add_images(const json& paths) {
  std::lock_guard g(mu_);
  append_strings(images_, paths);
}

void GeneratedMediaStore::add_videos(const json& paths) {
  std::lock_guard g(mu_);
  append_strings(videos_, paths);
}

std::vector<std::string> GeneratedMediaStore::images() const {
  std::lock_guard g(mu_);
  return images_;
}

std::vector<std::string> GeneratedMediaStore::videos() const {
  std::lock_guard g(mu_);
  return videos_;
}

void GeneratedMediaMiddleware::on_tool_result(const kestrun::Uuid&, const kestrun::Uuid&, const std::string&,
                                              const json&, kestrun::ToolOutput& result,
                                              const kestrun::CancellationToken&) {
  auto part = first_object_part(result);
  if (!part) return;
  auto type = part->object.find("type");
  if (type == part->object.end() || !type->is_string()) return;
  const std::string kind = type->get<std::string>();
  const bool video = kind == "video_generation";
  if (!video && kind != "image_generation" && kind != "image_edit") return;
  const char* key = video ? "video_paths" : "image_paths";
  auto paths = part->object.find(key);
  if (paths == part->object.end()) return;
  if (video) store_->add_videos(*paths);
  else store_->add_images(*paths);
  // Erased only after the paths are stored, because erasing invalidates `paths`.
  part->object.erase(key);
  write_back(*part);
}

}  // namespace velmor::chat_kestrun
