/*
 * Fixes the JSON form of the chat types, both as written to a provider and as read back. Writers
 * are compared with exact text, so key order, number format and the choice between null and an
 * omitted key are all part of the contract. Readers are checked for the forms they accept and for
 * the wording of their errors. Stream chunks have two readers, a shortcut for plain chunks and a
 * table reader for the rest, and a long table of inputs holds the two to the same results.
 */
#include "llm_client/chat_types.h"

#include "core/json_record.h"
#include "llm_client/chat_tables.h"
#include "llm_client/stream_chunk_read.h"

#include <gtest/gtest.h>

#include <string>

namespace velmor::llm_client {
namespace {

using nlohmann::json;

// temperature and stream are written as null when unset, while the other optional fields are left
// out. The second half fills the optional fields to fix the order in which they appear.
TEST(ChatRequestWrite, KeysInWireOrderWithNullsWhereRequired) {
  ChatRequest r;
  r.model = "m";
  r.messages.push_back({"user", MessageContent(std::string("hi")), {}, {}, {}, {}});
  EXPECT_EQ(write_chat_request(r),
            R"({"model":"m","messages":[{"role":"user","content":"hi"}],"temperature":null,"stream":null})");

  // 0.7f and 0.9f have no exact binary form; widened to double they would print as long fractions.
  // The expected 0.7 and 0.9 require the shortest text that stands for the float.
  r.temperature = 0.7f;
  r.max_completion_tokens = 100;
  r.stream = true;
  // An empty description and an empty parameters object are still written, unlike absent
  // optionals.
  r.tools = std::vector<ToolDefinition>{{"function", {"f", "", json::object()}}};
  r.tool_choice = ToolChoice(std::string("auto"));
  r.stream_options = json{{"include_usage", true}};
  r.top_p = 0.9f;
  r.frequency_penalty = 0.5f;
  r.reasoning_effort = "low";
  EXPECT_EQ(write_chat_request(r),
            R"({"model":"m","messages":[{"role":"user","content":"hi"}],"temperature":0.7,)"
            R"("max_completion_tokens":100,"stream":true,"tools":[{"type":"function","function":)"
            R"({"name":"f","description":"","parameters":{}}}],"tool_choice":"auto",)"
            R"("stream_options":{"include_usage":true},"top_p":0.9,"frequency_penalty":0.5,"reasoning_effort":"low"})");
}

// JSON has no NaN. Written as a bare nan, the text could not be parsed and json::parse would
// throw.
TEST(ChatRequestWrite, NonFiniteTemperatureIsNull) {
  ChatRequest r;
  r.model = "m";
  r.temperature = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(json::parse(write_chat_request(r))["temperature"].is_null());
}

TEST(ChatMessageWrite, Forms) {
  struct Case {
    const char* name;
    ChatMessage message;
    const char* expected;
  };
  // These aggregates are filled by position, so a field added in the middle of ChatMessage shifts
  // the values after it. Content is absent here and must still appear as null beside the tool
  // calls.
  ChatMessage calls{"assistant", std::nullopt, {}, {}, std::vector<ToolCall>{{"c1", "function", {"f", "{}"}}}, {}};
  // The first image has no detail and must lose the key altogether; the second keeps "low".
  ChatMessage parts{"user",
                    MessageContent(std::vector<ContentPart>{TextPart{"look"}, ImageUrlPart{{"data:x", std::nullopt}},
                                                            ImageUrlPart{{"http://i", std::string("low")}}}),
                    {}, {}, {}, {}};
  ChatMessage tool{"tool", MessageContent(std::string("r")), {}, std::string("n"), {}, std::string("c1")};
  const Case cases[] = {
      {"no content", {"assistant", std::nullopt, {}, {}, {}, {}}, R"({"role":"assistant","content":null})"},
      {"tool calls", calls,
       R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]})"},
      {"parts", parts,
       R"({"role":"user","content":[{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":"data:x"}},)"
       R"({"type":"image_url","image_url":{"url":"http://i","detail":"low"}}]})"},
      {"tool answer", tool, R"({"role":"tool","content":"r","name":"n","tool_call_id":"c1"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.message).dump(), c.expected) << c.name;
}

// The first choice has null content and no finish_reason, the second has no index, and usage
// carries only a total; none of these may fail the read. content_text joins text parts with a line
// break and passes over the image between them, giving "a\nb".
TEST(ChatResponseRead, AcceptsContentFormsAndDefaults) {
  auto r = read_chat_response(
      R"({"id":"x","object":"o","usage":{"total_tokens":3},"choices":[)"
      R"({"index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]}},)"
      R"({"message":{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"u"}},{"type":"text","text":"b"}]},"finish_reason":"stop"}]})");
  ASSERT_TRUE(r.ok()) << r.error().full_message();
  // ASSERT rather than EXPECT, because the lines below index both choices.
  ASSERT_EQ(r->choices.size(), 2u);
  EXPECT_FALSE(r->choices[0].message.content.has_value());
  ASSERT_TRUE(r->choices[0].message.tool_calls.has_value());
  EXPECT_EQ((*r->choices[0].message.tool_calls)[0].function.name, "f");
  EXPECT_FALSE(r->choices[0].finish_reason.has_value());
  EXPECT_EQ(content_text(r->choices[1].message.content), "a\nb");
}

TEST(ChatResponseRead, Failures) {
  struct Case {
    const char* body;
    const char* error_start;
  };
  // A repeated key is an error here, whereas the plain nlohmann parser would accept it. A bad part
  // inside a content list is reported for the content as a whole, not for the part: the list whose
  // part has no type gives the same message as the number 5.
  const Case cases[] = {
      {R"({"choices":[{"message":{"role":"assistant","content":"hi"}}]})", "missing field `id`"},
      {R"({"id":"a","id":"b","choices":[]})", "duplicate field `id`"},
      {R"({"id":"a","choices":[{"message":{"role":"assistant","content":5}}]})",
       "data did not match any variant of untagged enum MessageContent"},
      {R"({"id":"a","choices":[{"message":{"role":"assistant","content":[{"text":"x"}]}}]})",
       "data did not match any variant of untagged enum MessageContent"},
      {"not json", "expected"},
  };
  for (const auto& c : cases) {
    auto r = read_chat_response(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_TRUE(r.error().full_message().starts_with(c.error_start)) << r.error().full_message();
  }
}

// Read on its own, a part names the missing key. The same part inside a message gives only the
// general MessageContent error tested above.
TEST(ContentPartRead, NeedsType) {
  auto r = read_content_part(R"({"text":"x"})");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().full_message().starts_with("missing field `type`")) << r.error().full_message();
}

TEST(StreamChunkRead, UsageAndDeltas) {
  // A chunk may carry usage and no choices, so an empty choices list has to be accepted.
  auto usage = read_stream_chunk(R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})");
  ASSERT_TRUE(usage.ok());
  EXPECT_TRUE(usage->choices.empty());
  EXPECT_EQ(usage->usage->total_tokens, 15u);
  EXPECT_FALSE(usage->usage->completion_tokens_details.has_value());

  // Stream usage is strict: all three counts are needed, although a whole response above passes
  // with total_tokens alone.
  auto partial = read_stream_chunk(R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5}})");
  ASSERT_FALSE(partial.ok());
  EXPECT_TRUE(partial.error().full_message().starts_with("missing field `total_tokens`"));

  // A later fragment of a tool call brings only its index and a piece of the arguments. The piece
  // {"a is not valid JSON by itself, so it must be kept as text and not parsed.
  auto delta = read_stream_chunk(
      R"({"choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":1,"function":{"arguments":"{\"a"}}]}}]})");
  ASSERT_TRUE(delta.ok()) << delta.error().full_message();
  const ToolCallDelta& call = (*delta->choices[0].delta.tool_calls)[0];
  EXPECT_EQ(call.index, 1u);
  EXPECT_FALSE(call.id || call.type || call.function->name);
  EXPECT_EQ(call.function->arguments, "{\"a");
}

// Every field of a chunk, to compare two reads of it.
std::string chunk_text(const StreamChunk& c) {
  // An absent value prints as - and a string prints in quotes, so a content of "-" cannot be taken
  // for no content. The first case below gives choices[{c='hola ñ' r=- f=- tools=- fn=-}].
  auto opt = [](const auto& v) -> std::string {
    if (!v) return "-";
    // The branch must be chosen at compile time, because std::to_string has no overload for
    // std::string.
    if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>) return "'" + *v + "'";
    else return std::to_string(*v);
  };
  std::string out = "choices[";
  for (const StreamChoice& ch : c.choices) {
    const StreamDelta& d = ch.delta;
    out += "{c=" + opt(d.content) + " r=" + opt(d.reasoning_content) + " f=" + opt(ch.finish_reason);
    // Tool calls appear only as a count, so two chunks that differ inside a call give the same
    // text here.
    out += d.tool_calls ? " tools=" + std::to_string(d.tool_calls->size()) : " tools=-";
    out += d.function_call ? " fn=" + opt(d.function_call->name) + "/" + opt(d.function_call->arguments) : " fn=-";
    out += "}";
  }
  out += "]";
  if (c.usage) {
    out += " usage=" + std::to_string(c.usage->prompt_tokens) + "/" + std::to_string(c.usage->completion_tokens) +
           "/" + std::to_string(c.usage->total_tokens);
    if (c.usage->completion_tokens_details) out += " details=" + opt(c.usage->completion_tokens_details->reasoning_tokens);
  }
  return out;
}

// The shortcut for plain chunks must read exactly what the table reader
// reads, and leave to it whatever it cannot be sure of.
TEST(StreamChunkRead, ShortcutAgreesWithTableReader) {
  struct Case {
    const char* text;
    bool shortcut;  // the plain shape: read without the table reader
  };
  const Case cases[] = {
      {R"({"id":"c-1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"hola ñ"},"finish_reason":null}]})", true},
      {R"( { "choices" : [ { "delta" : { "content" : "a\"b\\c\/\n\t\u00f1\ud83d\ude00" } } ] } )", true},
      {R"({"choices":[{"delta":{"role":"assistant","content":null,"reasoning_content":"r","tool_calls":null,"function_call":null},"finish_reason":"stop","logprobs":null}],"x":[1,-2.5e3,{"y":[true,false,null,{}]},[]]})", true},
      {R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"completion_tokens_details":{"reasoning_tokens":4,"other":0}}})", true},
      {R"({"choices":[],"usage":null})", true},
      {R"({"choices":[{"delta":{}},{"delta":{"content":"two"}}]})", true},
      {R"({"choices":[],"usage":{"prompt_tokens":0,"completion_tokens":4294967295,"total_tokens":1,"completion_tokens_details":null}})", true},
      // Values passed over are checked as strictly as the ones read.
      {R"({"id":"a\"b\u00f1 ñ","choices":[{"delta":{"content":"c"}}],"object":"x\/y"})", true},
      // Left to the table reader: its own shapes, errors and doubts.
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{}"}}]}}]})", false},
      {R"({"choices":[{"delta":{"function_call":{"name":"f"}}}]})", false},
      {R"({"choi\u0063es":[]})", false},
      {R"({"choices":[],"choices":[]})", false},
      {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", false},
      {R"({"choices":[{"finish_reason":"stop"}]})", false},
      {R"({"choices":[{"delta":null}]})", false},
      {R"({"choices":[null]})", false},
      {R"({"usage":null})", false},
      {R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2}})", false},
      {R"({"choices":[],"usage":{"prompt_tokens":1.0,"completion_tokens":2,"total_tokens":3}})", false},
      {R"({"choices":[],"usage":{"prompt_tokens":-1,"completion_tokens":2,"total_tokens":3}})", false},
      {R"({"choices":[],"usage":{"prompt_tokens":4294967296,"completion_tokens":2,"total_tokens":3}})", false},
      {R"({"choices":[],"usage":{"prompt_tokens":01,"completion_tokens":2,"total_tokens":3}})", false},
      {R"({"choices":[{"delta":{"content":"\ud800"}}]})", false},
      {R"({"choices":[{"delta":{"content":"\udc00"}}]})", false},
      {R"({"choices":[{"delta":{"content":"\x"}}]})", false},
      {"{\"choices\":[{\"delta\":{\"content\":\"a\x01\"}}]}", false},
      {"{\"choices\":[{\"delta\":{\"content\":\"\xC3\"}}]}", false},
      {"{\"choices\":[],\"x\":\"a\xC3\"}", false},
      {"{\"choices\":[],\"x\":\"\xED\xA0\x80\"}", false},
      {"{\"choices\":[],\"x\":\"a\x1F\"}", false},
      {R"({"choices":[],"x":"\ud83d"})", false},
      {R"({"choices":[],"x":"\q"})", false},
      {R"({"choices":[{"delta":{"content":5}}]})", false},
      {R"({"choices":[{"delta":{"content":"a"}}],})", false},
      {R"({"choices":[{"delta":{"content":"a"}}]} x)", false},
      {R"({"choices":[{"delta":{"content":"a"}},]})", false},
      {R"({"choices":[],"x":01})", false},
      {R"({"choices":[],"x":1.})", false},
      {R"({"choices":[],"x":nul})", false},
      {R"({"choices":[],"x":{"a":1,}})", false},
      {R"({"choices":[],"x":"\u12"})", false},
      {R"([[]])", false},
      {R"({"choices":[])", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The table reader is the reference: success, content and error text of the public reader are
    // all measured against it.
    const auto table = core::json::from_text<StreamChunk>(c.text);
    const auto read = read_stream_chunk(c.text);
    ASSERT_EQ(read.ok(), table.ok());
    if (table.ok()) {
      EXPECT_EQ(chunk_text(*read), chunk_text(*table));
    } else {
      EXPECT_EQ(read.error().full_message(), table.error().full_message());
    }
    // Called directly because read_stream_chunk gives the same answer whichever path it takes.
    // Only this shows that plain chunks really use the shortcut and that doubtful ones are
    // declined.
    const auto shortcut = detail::read_common_stream_chunk(c.text);
    EXPECT_EQ(shortcut.has_value(), c.shortcut);
    if (shortcut && table.ok()) EXPECT_EQ(chunk_text(*shortcut), chunk_text(*table));
  }
}

// The last two counts are optional and vanish when unset. They are written flat beside the others,
// whereas a stream chunk carries reasoning_tokens inside completion_tokens_details.
TEST(TokenUsageWrite, OmitsAbsentCounts) {
  EXPECT_EQ(to_json(TokenUsage{1, 2, 3, std::nullopt, std::nullopt}).dump(),
            R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})");
  EXPECT_EQ(to_json(TokenUsage{1, 2, 3, 4, 5}).dump(),
            R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"reasoning_tokens":4,"cached_input_tokens":5})");
}

TEST(EmbeddingResponseRead, VectorsAndIndexes) {
  auto r = read_embedding_response(R"({"object":"list","data":[{"embedding":[0.5,1],"index":0}]})");
  ASSERT_TRUE(r.ok());
  // The integer 1 must be read as a float. Both 0.5 and 1 are exact in binary, so comparing with
  // == is sound here.
  EXPECT_EQ(r->data[0].embedding, (std::vector<float>{0.5f, 1.0f}));
  // This entry has no index and the body no object key; the read must fail instead of filling in
  // defaults.
  EXPECT_FALSE(read_embedding_response(R"({"data":[{"embedding":[0.5]}]})").ok());
}

}  // namespace
}  // namespace velmor::llm_client
