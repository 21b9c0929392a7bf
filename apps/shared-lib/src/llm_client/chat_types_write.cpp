/*
 * Serializes requests, messages and token counts to JSON, and flattens message content to plain
 * text. The tables here cover types that are only written; messages, calls and content parts reuse
 * those defined beside the readers. The to_json functions give a JSON value to build on, while
 * write_chat_request goes to the final body text. In every table the order of the entries fixes
 * the order of the keys, and skip_if_absent decides whether an empty optional is dropped or sent
 * as null.
 */
#include "llm_client/chat_types.h"

#include "llm_client/chat_tables.h"

namespace velmor::llm_client {

namespace json = core::json;
using nlohmann::ordered_json;

const json::Record<FunctionDefinition>& json_table(json::Tag<FunctionDefinition>) {
  using T = FunctionDefinition;
  // All three keys are always written, so a function with no description still sends an empty
  // string. The parameters are a ready JSON value and are nested as they are.
  static const auto table = json::Record<T>("FunctionDefinition")
                                .required("name", &T::name)
                                .required("description", &T::description)
                                .required("parameters", &T::parameters);
  return table;
}

const json::Record<ToolDefinition>& json_table(json::Tag<ToolDefinition>) {
  using T = ToolDefinition;
  // Wraps a function definition one level deeper than the older functions list does:
  // {"type":"function","function":{...}}.
  static const auto table =
      json::Record<T>("ToolDefinition").required("type", &T::type).required("function", &T::function);
  return table;
}

const json::Record<FunctionCallByName>& json_table(json::Tag<FunctionCallByName>) {
  static const auto table =
      json::Record<FunctionCallByName>("FunctionCallByName").required("name", &FunctionCallByName::name);
  return table;
}

const json::Untagged<FunctionCall>& json_table(json::Tag<FunctionCall>) {
  // The string alternative is written bare, as "auto", and the named one as an object such as
  // {"name":"lookup"}.
  static const json::Untagged<FunctionCall> table("FunctionCall");
  return table;
}

const json::Record<ToolChoiceFunction>& json_table(json::Tag<ToolChoiceFunction>) {
  static const auto table =
      json::Record<ToolChoiceFunction>("ToolChoiceFunction").required("name", &ToolChoiceFunction::name);
  return table;
}

const json::Record<ToolChoiceNamed>& json_table(json::Tag<ToolChoiceNamed>) {
  using T = ToolChoiceNamed;
  // A named tool comes out as {"type":"function","function":{"name":"lookup"}}, nested one level
  // deeper than the function_call form.
  static const auto table =
      json::Record<T>("ToolChoiceNamed").required("type", &T::type).required("function", &T::function);
  return table;
}

const json::Untagged<ToolChoice>& json_table(json::Tag<ToolChoice>) {
  // As with FunctionCall, the alternative held decides the shape: a bare string for a mode or the
  // nested object for a named tool.
  static const json::Untagged<ToolChoice> table("ToolChoice");
  return table;
}

// `temperature` and `stream` are sent as null when absent.
const json::Record<ChatRequest>& json_table(json::Tag<ChatRequest>) {
  using T = ChatRequest;
  // For example, a request with no sampling settings contains "temperature":null but no top_p key
  // at all. Adding skip_if_absent to an entry, or removing it, therefore changes what the server
  // receives.
  static const auto table = json::Record<T>("ChatRequest")
                                .required("model", &T::model)
                                .required("messages", &T::messages)
                                .optional("temperature", &T::temperature)
                                .optional("max_tokens", &T::max_tokens, json::skip_if_absent())
                                .optional("max_completion_tokens", &T::max_completion_tokens, json::skip_if_absent())
                                .optional("stream", &T::stream)
                                .optional("functions", &T::functions, json::skip_if_absent())
                                .optional("function_call", &T::function_call, json::skip_if_absent())
                                .optional("tools", &T::tools, json::skip_if_absent())
                                .optional("tool_choice", &T::tool_choice, json::skip_if_absent())
                                .optional("stream_options", &T::stream_options, json::skip_if_absent())
                                .optional("top_p", &T::top_p, json::skip_if_absent())
                                .optional("frequency_penalty", &T::frequency_penalty, json::skip_if_absent())
                                .optional("reasoning_effort", &T::reasoning_effort, json::skip_if_absent());
  return table;
}

const json::Record<TokenUsage>& json_table(json::Tag<TokenUsage>) {
  using T = TokenUsage;
  // The three totals are plain numbers, so zero is written as 0. The two optional counts are left
  // out when unknown, which keeps "not reported" distinct from zero.
  static const auto table = json::Record<T>("TokenUsage")
                                .required("prompt_tokens", &T::prompt_tokens)
                                .required("completion_tokens", &T::completion_tokens)
                                .required("total_tokens", &T::total_tokens)
                                .optional("reasoning_tokens", &T::reasoning_tokens, json::skip_if_absent())
                                .optional("cached_input_tokens", &T::cached_input_tokens, json::skip_if_absent());
  return table;
}

// These return ordered_json because plain nlohmann::json sorts object keys by name, which would
// lose the order set in the tables.
ordered_json to_json(const ChatMessage& message) { return json::to_value(message); }
ordered_json to_json(const ContentPart& part) { return json::to_value(part); }
ordered_json to_json(const ToolCall& call) { return json::to_value(call); }
ordered_json to_json(const FunctionDefinition& definition) { return json::to_value(definition); }
ordered_json to_json(const ToolDefinition& definition) { return json::to_value(definition); }
ordered_json to_json(const ChatRequest& request) { return json::to_value(request); }
ordered_json to_json(const TokenUsage& usage) { return json::to_value(usage); }

std::string write_chat_request(const ChatRequest& request) { return json::to_text(request); }

// Text, image, text with the texts "a" and "b" gives "a\nb": the image adds neither text nor a
// separator. Parts that are all images give an empty string, the same as absent content.
std::string content_text(const std::optional<MessageContent>& content) {
  if (!content) return {};
  if (const auto* text = std::get_if<std::string>(&*content)) return *text;
  std::string out;
  // A flag is used rather than testing whether out is empty, so that an empty first text part
  // still counts: "" and "b" give "\nb".
  bool first = true;
  for (const auto& part : std::get<std::vector<ContentPart>>(*content)) {
    if (const auto* text = std::get_if<TextPart>(&part)) {
      if (!first) out += '\n';
      out += text->text;
      first = false;
    }
  }
  return out;
}

}  // namespace velmor::llm_client
