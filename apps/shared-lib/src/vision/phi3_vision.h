#pragma once
// The local vision model: three ONNX graphs (vision encoder, token embedding,
// text decoder) and the BPE tokenizer, run on the caller's thread. An
// executor owns them; one request uses it at a time.

#include "core/mutex.h"
#include "core/result.h"
#include "embeddings/bpe_tokenizer.h"
#include "embeddings/onnx_runtime.h"
#include "vision/image.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::vision {

inline constexpr std::string_view kPhi3VisionFile = "phi-3-v-128k-instruct-vision.onnx";
inline constexpr std::string_view kPhi3EmbeddingFile = "phi-3-v-128k-instruct-text-embedding.onnx";
inline constexpr std::string_view kPhi3TextFile = "phi-3-v-128k-instruct-text.onnx";
inline constexpr std::string_view kPhi3TokenizerFile = "tokenizer.json";

inline constexpr std::int64_t kPhi3ImageToken = 32010;
inline constexpr std::int64_t kPhi3EndToken = 32007;
inline constexpr std::int64_t kPhi3Vocabulary = 32064;
inline constexpr std::size_t kPhi3MaxNewTokens = 1000;
inline constexpr int kPhi3Layers = 32;

struct Phi3VisionModels {
  std::unique_ptr<embeddings::OnnxSession> vision;
  std::unique_ptr<embeddings::OnnxSession> embedding;
  std::unique_ptr<embeddings::OnnxSession> text;
  std::unique_ptr<embeddings::BpeTokenizer> tokenizer;
  std::array<float, 3> image_mean{};
  std::array<float, 3> image_std{};
  std::uint32_t num_crops = 1;
};

class Phi3VisionExecutor {
 public:
  explicit Phi3VisionExecutor(Phi3VisionModels models) : models_(std::move(models)) {}

 private:
  friend core::Result<std::string> phi3_caption_request(Phi3VisionExecutor&, const Image&, std::string_view);
  core::Mutex mutex_;
  Phi3VisionModels models_ VELMOR_GUARDED_BY(mutex_);
};

// Checks the four files in order ("Required file not found: {}"), loads the
// sessions with the runtime's default options, then the tokenizer.
core::Result<std::unique_ptr<Phi3VisionExecutor>> phi3_load_models(const std::filesystem::path& models_dir);

// Takes the executor for this request only; it stays usable after an error.
core::Result<std::string> phi3_caption_request(Phi3VisionExecutor& executor, const Image& image,
                                               std::string_view prompt);

struct Phi3VisualFeatures {
  embeddings::FloatTensor features;  // 1 x r x h
  std::uint32_t num_img_tokens = 0;
};

core::Result<Phi3VisualFeatures> phi3_preprocess_image(Phi3VisionModels& models, const Image& image);
core::Result<embeddings::FloatTensor> phi3_embed_input_ids(Phi3VisionModels& models,
                                                           const std::vector<std::int64_t>& ids);
core::Result<std::string> phi3_generate_caption(Phi3VisionModels& models, const Image& image, std::string_view prompt);

// Frees the sessions and the tokenizer.
void phi3_drop_models(std::unique_ptr<Phi3VisionExecutor> executor);

}  // namespace velmor::vision
