/*
 * Loads the Phi-3-Vision sessions and tokenizer and captions an image by greedy decoding. A
 * request holds the executor's lock while the prompt is wrapped in the chat template, the image
 * goes through the vision session and the token ids through the embedding session. Both results
 * are spliced into one sequence for the text session. That session runs once per step: its cache
 * outputs become the next step's cache inputs, and the chosen token is embedded as the next input.
 */
#include "vision/phi3_vision.h"

#include "logger/logger.h"
#include "vision/phi3_preprocess.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>

namespace velmor::vision {

namespace {

constexpr std::string_view kLogModule = "phi3_vision";

using embeddings::FloatTensor;
using embeddings::TensorInput;

core::Result<std::unique_ptr<embeddings::OnnxSession>> open(embeddings::OnnxRuntime& runtime,
                                                            const std::filesystem::path& file, const char* what) {
  auto session = runtime.open_session(file);
  if (!session.ok()) return std::move(session).error().context(what);
  return std::move(session).value();
}

}  // namespace

core::Result<std::unique_ptr<Phi3VisionExecutor>> phi3_load_models(const std::filesystem::path& models_dir) {
  logger::info(kLogModule, "Creating direct Phi-3-Vision executor (CLI mode)");
  logger::info(kLogModule, fmt::format("Loading Phi-3-Vision models from: {}", models_dir.string()));
  // Checks for all four files before any session is opened, so an incomplete folder fails early
  // with the path that is missing. With the error_code overload, a path that can't be examined
  // counts as missing too.
  for (std::string_view file : {kPhi3VisionFile, kPhi3EmbeddingFile, kPhi3TextFile, kPhi3TokenizerFile}) {
    const auto path = models_dir / std::string(file);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      const std::string message = fmt::format("Required file not found: {}", path.string());
      logger::error(kLogModule, message);
      return core::Error(message, core::ErrorKind::NotFound);
    }
  }
  auto runtime = embeddings::OnnxRuntime::shared();
  Phi3VisionModels models;
  // Each entry points into models, so models must stay in place until the loop has filled its
  // three sessions; it is moved into the executor only at the end.
  const struct {
    std::string_view file;
    const char* what;
    std::unique_ptr<embeddings::OnnxSession>* into;
  } sessions[] = {{kPhi3VisionFile, "Failed to load Phi-3-Vision vision model", &models.vision},
                  {kPhi3EmbeddingFile, "Failed to load Phi-3-Vision text embedding model", &models.embedding},
                  {kPhi3TextFile, "Failed to load Phi-3-Vision generation model", &models.text}};
  for (const auto& s : sessions) {
    // A runtime that failed to start is reported here rather than where it was obtained, so the
    // error carries the context of the first model in the table.
    if (!runtime.ok()) return core::Error(runtime.error()).context(s.what);
    VELMOR_ASSIGN_OR_RETURN(*s.into, open(**runtime, models_dir / std::string(s.file), s.what));
  }
  auto tokenizer = embeddings::BpeTokenizer::from_file(models_dir / std::string(kPhi3TokenizerFile));
  if (!tokenizer.ok())
    return tokenizer.error().outermost().prefixed("Failed to load tokenizer");
  models.tokenizer = std::make_unique<embeddings::BpeTokenizer>(std::move(tokenizer).value());
  logger::info(kLogModule, "Phi-3-Vision models loaded successfully");
  models.image_mean = kPhi3Mean;
  models.image_std = kPhi3Std;
  models.num_crops = 1;
  return std::make_unique<Phi3VisionExecutor>(std::move(models));
}

core::Result<std::string> phi3_caption_request(Phi3VisionExecutor& executor, const Image& image,
                                               std::string_view prompt) {
  // Held for the whole generation, so requests on one executor run one after another. Calling
  // phi3_generate_caption directly takes no lock.
  std::lock_guard lock(executor.mutex_);
  return phi3_generate_caption(executor.models_, image, prompt);
}

// Taking the pointer by value moves ownership in, and the models are released before the function
// returns.
void phi3_drop_models(std::unique_ptr<Phi3VisionExecutor> executor) { executor.reset(); }

core::Result<Phi3VisualFeatures> phi3_preprocess_image(Phi3VisionModels& models, const Image& image) {
  VELMOR_ASSIGN_OR_RETURN(Phi3ImageInput input, phi3_image_input(image, models.num_crops));
  logger::debug(kLogModule, fmt::format("Image preprocessed: pixel_values shape={}, image_sizes shape={}, num_img_tokens={}",
                                        input.pixel_values_shape, std::vector<int>{1, 2}, input.num_img_tokens));
  std::vector<TensorInput> inputs;
  // Only the pixel vector is moved out of input; its sizes and token count are still read below.
  inputs.push_back({"pixel_values", {input.pixel_values_shape.begin(), input.pixel_values_shape.end()},
                    std::move(input.pixel_values)});
  inputs.push_back({"image_sizes", {1, 2}, std::vector<std::int64_t>{input.image_sizes[0], input.image_sizes[1]}});
  VELMOR_ASSIGN_OR_RETURN(auto out, models.vision->run(inputs, {"visual_features"}));
  FloatTensor& features = out[0];
  if (features.shape.size() != 3)
    return core::Error(fmt::format("visual_features has shape {}, expected three dimensions", features.shape));
  logger::debug(kLogModule, fmt::format("Visual features shape: {}", features.shape));
  return Phi3VisualFeatures{std::move(features), input.num_img_tokens};
}

core::Result<FloatTensor> phi3_embed_input_ids(Phi3VisionModels& models, const std::vector<std::int64_t>& ids) {
  std::vector<TensorInput> inputs;
  inputs.push_back({"input_ids", {1, static_cast<std::int64_t>(ids.size())}, ids});
  VELMOR_ASSIGN_OR_RETURN(auto out, models.embedding->run(inputs, {"inputs_embeds"}));
  // The merge in phi3_generate_caption computes offsets from one embedding row per id, so another
  // row count is refused here.
  if (out[0].shape.size() != 3 || out[0].shape[1] != static_cast<std::int64_t>(ids.size()))
    return core::Error(fmt::format("inputs_embeds has shape {} for {} ids", out[0].shape, ids.size()));
  return std::move(out[0]);
}

core::Result<std::string> phi3_generate_caption(Phi3VisionModels& models, const Image& image, std::string_view prompt) {
  // The image placeholder stands before the prompt, so the search for the first image token finds
  // this one even if the prompt encodes to another.
  const std::string text = fmt::format("<|user|>\n<|image_1|>\n{}<|end|>\n<|assistant|>\n", prompt);
  logger::debug(kLogModule, fmt::format("Generating caption with prompt: '{}'", prompt));
  VELMOR_ASSIGN_OR_RETURN(Phi3VisualFeatures visual, phi3_preprocess_image(models, image));
  auto encoded = models.tokenizer->encode(text);
  if (!encoded.ok()) return encoded.error().outermost().prefixed("Error encoding");
  const std::vector<std::int64_t>& ids = *encoded;
  VELMOR_ASSIGN_OR_RETURN(FloatTensor embeds, phi3_embed_input_ids(models, ids));

  const std::int64_t hidden = embeds.shape[2];
  const FloatTensor& features = visual.features;
  // Image and text rows are joined in one flat buffer with a single row width, so the two must
  // agree.
  if (features.shape[2] != hidden)
    return core::Error(fmt::format("visual_features has width {}, the embeddings {}", features.shape[2], hidden));
  const std::size_t n = ids.size();
  const std::size_t rows = static_cast<std::size_t>(features.shape[1]);
  const std::size_t h = static_cast<std::size_t>(hidden);
  // Index of the first image token; it stays 0 when the ids hold none, which puts the image rows
  // in front.
  std::size_t p = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (ids[i] == kPhi3ImageToken) {
      p = i;
      break;
    }

  // Inserts the image rows before the placeholder's row, which is kept. With n = 20, p = 2 and 300
  // image rows, the order is 2 text rows, 300 image rows and 18 text rows, 320 in all, the same
  // length as the mask.
  std::vector<float> merged;
  merged.reserve((n + rows) * h);
  merged.insert(merged.end(), embeds.values.begin(), embeds.values.begin() + std::ptrdiff_t(p * h));
  merged.insert(merged.end(), features.values.begin(), features.values.begin() + std::ptrdiff_t(rows * h));
  merged.insert(merged.end(), embeds.values.begin() + std::ptrdiff_t(p * h), embeds.values.end());
  // The tokenizer pads nothing, so the prompt's mask is all ones.
  std::vector<std::int64_t> mask(n + rows, 1);
  logger::debug(kLogModule, fmt::format("Merged embeddings shape: {}, attention_mask shape: {}",
                                        std::vector<std::size_t>{1, n + rows, h}, std::vector<std::size_t>{1, n + rows}));

  // The order matters: logits come first, then key and value for each layer, in step with cache.
  // The loop below pairs outputs and inputs by position.
  std::vector<std::string> outputs{"logits"};
  std::vector<TensorInput> cache;
  for (int layer = 0; layer < kPhi3Layers; ++layer)
    for (const char* kind : {"key", "value"}) {
      // A third dimension of 0 means nothing is cached yet, which matches the empty value vector.
      cache.push_back({fmt::format("past_key_values.{}.{}", layer, kind), {1, 32, 0, 96}, std::vector<float>{}});
      outputs.push_back(fmt::format("present.{}.{}", layer, kind));
    }

  std::vector<std::int64_t> generated;
  FloatTensor step_embeds{{1, std::int64_t(n + rows), hidden}, std::move(merged)};
  // The first step feeds the whole merged prompt, later ones a single token. Reaching
  // kPhi3MaxNewTokens is no error; the tokens so far are decoded.
  for (std::size_t step = 0; step < kPhi3MaxNewTokens; ++step) {
    std::vector<TensorInput> inputs;
    inputs.reserve(2 + cache.size());
    // The embeddings and the cache are moved in, as both are replaced before the next step; the
    // mask is copied because it goes on growing.
    inputs.push_back({"inputs_embeds", step_embeds.shape, std::move(step_embeds.values)});
    inputs.push_back({"attention_mask", {1, std::int64_t(mask.size())}, mask});
    for (TensorInput& c : cache) inputs.push_back(std::move(c));
    VELMOR_ASSIGN_OR_RETURN(auto out, models.text->run(inputs, outputs));

    const FloatTensor& logits = out[0];
    if (logits.shape.size() != 3 || logits.shape[1] < 1)
      return core::Error(fmt::format("logits has shape {}", logits.shape));
    const std::size_t vocab = static_cast<std::size_t>(logits.shape[2]);
    // Only the last position's scores choose the next token, so the rows before it are skipped.
    const float* last = logits.values.data() + (static_cast<std::size_t>(logits.shape[1]) - 1) * vocab;
    // Among equal largest values the highest id wins; a value that is not a
    // number is never the largest.
    std::int64_t best = -1;
    float best_value = 0;
    // Ids from kPhi3Vocabulary upwards can't be chosen, even if the model returns a wider row.
    for (std::size_t id = 0; id < std::min<std::size_t>(vocab, kPhi3Vocabulary); ++id) {
      if (std::isnan(last[id])) continue;
      if (best < 0 || last[id] >= best_value) {
        best = std::int64_t(id);
        best_value = last[id];
      }
    }
    if (best < 0) return core::Error("the model's logits hold no number");

    cache.clear();
    // Inputs start with the embeddings and the mask, so output k belongs to input k + 1:
    // present.0.key at 1 returns as past_key_values.0.key, which was input 2.
    for (std::size_t k = 1; k < outputs.size(); ++k)
      cache.push_back({inputs[k + 1].name, std::move(out[k].shape), std::move(out[k].values)});

    // Leaves before the token is stored, so the end token is not passed to decode.
    if (best == kPhi3EndToken) {
      logger::debug(kLogModule, fmt::format("EOS token generated at step {}", step));
      break;
    }
    generated.push_back(best);
    // The cache stands for the earlier positions, so just the new token is embedded, while the
    // mask must cover old and new: after 320 prompt rows, the second step has one row and a mask
    // of 321.
    VELMOR_ASSIGN_OR_RETURN(step_embeds, phi3_embed_input_ids(models, {best}));
    mask.assign(mask.size() + 1, 1);
  }

  auto decoded = models.tokenizer->decode(generated);
  if (!decoded.ok()) return decoded.error().outermost().prefixed("Failed to decode");
  logger::info(kLogModule, fmt::format("Generated text: {}", *decoded));
  return std::move(decoded).value();
}

}  // namespace velmor::vision
