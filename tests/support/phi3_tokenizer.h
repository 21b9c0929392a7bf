#pragma once
// The tokenizer.json that goes with the small image-model graphs of
// make_onnx_graphs.py.

#include <string>

namespace velmor::testing {

// Byte fallback for the prompt; "P{k}" for the ids 400 + k, "▁a" and "▁b" for
// 300 and 301; the chat markers as added tokens (the image one optional).
std::string phi3_tokenizer_json(bool image_marker = true);

}  // namespace velmor::testing
