/*
 * Declares one json_table overload per wire record, which gives the generic JSON code the keys and
 * members of that record. The overloads differ only in their Tag argument, so a type's table is
 * found by overload resolution at compile time. Tables down to EmbeddingResponse are defined in
 * chat_types_read.cpp and the written-only ones in chat_types_write.cpp. Writing a request draws
 * on both groups, since its messages use tables from the first.
 */
#pragma once
// Field tables of the Chat Completions records, for the readers and writers
// in chat_types_read.cpp and chat_types_write.cpp. Other areas read and write
// these records through llm_client/chat_types.h.

#include "core/json_record.h"
#include "llm_client/chat_types.h"

namespace velmor::llm_client {

// The definitions leave the Tag unnamed: it carries no data and exists to select the overload.
const core::json::Record<ImageUrl>& json_table(core::json::Tag<ImageUrl>);
const core::json::Record<TextPart>& json_table(core::json::Tag<TextPart>);
const core::json::Record<ImageUrlPart>& json_table(core::json::Tag<ImageUrlPart>);
// Tagged variants name their alternative in a key of the object, here "type".
const core::json::Tagged<ContentPart>& json_table(core::json::Tag<ContentPart>);
// Untagged variants carry no such key, so the JSON shape alone, a string or an array, tells the
// alternatives apart.
const core::json::Untagged<MessageContent>& json_table(core::json::Tag<MessageContent>);
const core::json::Record<FunctionCallData>& json_table(core::json::Tag<FunctionCallData>);
const core::json::Record<ToolCall>& json_table(core::json::Tag<ToolCall>);
const core::json::Record<ChatMessage>& json_table(core::json::Tag<ChatMessage>);
const core::json::Record<Choice>& json_table(core::json::Tag<Choice>);
const core::json::Record<ChatResponse>& json_table(core::json::Tag<ChatResponse>);

// Stream records are kept apart from the whole-reply ones because a chunk may hold just a
// fragment, which makes nearly all their fields optional.
const core::json::Record<FunctionCallDelta>& json_table(core::json::Tag<FunctionCallDelta>);
const core::json::Record<ToolCallDelta>& json_table(core::json::Tag<ToolCallDelta>);
const core::json::Record<StreamDelta>& json_table(core::json::Tag<StreamDelta>);
const core::json::Record<StreamChoice>& json_table(core::json::Tag<StreamChoice>);
const core::json::Record<CompletionTokensDetails>& json_table(core::json::Tag<CompletionTokensDetails>);
const core::json::Record<StreamUsage>& json_table(core::json::Tag<StreamUsage>);
const core::json::Record<StreamChunk>& json_table(core::json::Tag<StreamChunk>);
const core::json::Record<EmbeddingData>& json_table(core::json::Tag<EmbeddingData>);
const core::json::Record<EmbeddingResponse>& json_table(core::json::Tag<EmbeddingResponse>);

// Written only.
const core::json::Record<FunctionDefinition>& json_table(core::json::Tag<FunctionDefinition>);
const core::json::Record<ToolDefinition>& json_table(core::json::Tag<ToolDefinition>);
const core::json::Record<FunctionCallByName>& json_table(core::json::Tag<FunctionCallByName>);
// Like ToolChoice below, either a bare mode string or an object naming one function.
const core::json::Untagged<FunctionCall>& json_table(core::json::Tag<FunctionCall>);
const core::json::Record<ToolChoiceFunction>& json_table(core::json::Tag<ToolChoiceFunction>);
const core::json::Record<ToolChoiceNamed>& json_table(core::json::Tag<ToolChoiceNamed>);
const core::json::Untagged<ToolChoice>& json_table(core::json::Tag<ToolChoice>);
const core::json::Record<ChatRequest>& json_table(core::json::Tag<ChatRequest>);
const core::json::Record<TokenUsage>& json_table(core::json::Tag<TokenUsage>);

}  // namespace velmor::llm_client
