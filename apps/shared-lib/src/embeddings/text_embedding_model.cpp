/*
 * Turns texts into vectors with an ONNX model. load hands out a runner only when the tokenizer,
 * the session and the model's input and output names all check out. embed_or_stop tokenizes a
 * slice of texts, runner_batches divides the slice into runs, run_batch pads each run into
 * rectangular tensors, and mean_pool reduces each text's hidden states to one vector. Order is
 * kept at each stage, so the n-th vector belongs to the n-th text. The first error ends the call,
 * and the vectors gathered so far are dropped with it.
 */
#include "embeddings/text_embedding_model.h"

#include "embeddings/onnx_runtime.h"
#include "embeddings/unigram_tokenizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace velmor::embeddings {

namespace {
constexpr const char* kInputIds = "input_ids";
constexpr const char* kAttentionMask = "attention_mask";
constexpr const char* kTokenTypeIds = "token_type_ids";
constexpr const char* kHiddenState = "last_hidden_state";
}  // namespace

// Defaulted here and not in the header, which only forward-declares the session and tokenizer
// classes: unique_ptr needs their full types to delete them.
OnnxEmbeddingModel::~OnnxEmbeddingModel() = default;

core::Result<std::unique_ptr<OnnxEmbeddingModel>> OnnxEmbeddingModel::load(std::shared_ptr<OnnxRuntime> runtime,
                                                                           const ModelPaths& paths,
                                                                           RunnerOptions options) {
  // Plain new, because the constructor is private and make_unique could not reach it.
  std::unique_ptr<OnnxEmbeddingModel> m(new OnnxEmbeddingModel());
  m->options_ = options;
  VELMOR_ASSIGN_OR_RETURN(UnigramTokenizer tok, UnigramTokenizer::from_file(paths.tokenizer));
  m->tokenizer_ = std::make_unique<UnigramTokenizer>(std::move(tok));
  VELMOR_ASSIGN_OR_RETURN(m->session_, options.shared_pool
                                            ? runtime->open_shared_pool_session(paths.model)
                                            : runtime->open_session(paths.model, options.intra_threads, options.spin));
  // Each input the model declares must be one run_batch can fill, so an unknown name fails the
  // load. token_type_ids is optional; token_types_ remembers whether run_batch has to supply it.
  bool ids = false, mask = false;
  for (const std::string& name : m->session_->input_names()) {
    if (name == kInputIds) ids = true;
    else if (name == kAttentionMask) mask = true;
    else if (name == kTokenTypeIds) m->token_types_ = true;
    else return core::Error(fmt::format("Failed to load model {}: unexpected input {}", paths.model.string(), name));
  }
  if (!ids || !mask)
    return core::Error(fmt::format("Failed to load model {}: it must take {} and {}", paths.model.string(), kInputIds,
                                   kAttentionMask));
  const auto& outs = m->session_->output_names();
  // Checked at load, since run_batch asks for this output by name on each run.
  if (std::find(outs.begin(), outs.end(), kHiddenState) == outs.end())
    return core::Error(fmt::format("Failed to load model {}: no output {}", paths.model.string(), kHiddenState));
  return m;
}

std::vector<std::int64_t> OnnxEmbeddingModel::token_ids(const std::string& text) const {
  return tokenizer_->encode(text, options_.max_length);
}

std::vector<float> mean_pool(const float* hidden, std::size_t seq, std::size_t width,
                             const std::vector<std::int64_t>& mask) {
  // With width 2, rows {1,2}, {3,4}, {9,9} and mask 1,1,0, the sum is {4,6} over a count of 2,
  // giving {2,3}; the padded row has no influence.
  std::vector<float> sum(width, 0.0f);
  float count = 0;
  for (std::size_t t = 0; t < seq && t < mask.size(); ++t) {
    if (mask[t] == 0) continue;
    count += 1;
    for (std::size_t j = 0; j < width; ++j) sum[j] += hidden[t * width + j];
  }
  // A text whose mask is all zero keeps the zero vector instead of being divided by zero.
  if (count > 0)
    for (float& v : sum) v /= count;
  return sum;
}

core::Result<std::vector<std::vector<float>>> OnnxEmbeddingModel::run_batch(
    const std::vector<std::vector<std::int64_t>>& ids, const core::CancellationToken& stop) {
  // The longest row sets the width of the run. Rows of 3 and 5 tokens become a 2 by 5 tensor, with
  // the last two slots of the first row as padding.
  std::size_t seq = 0;
  for (const auto& row : ids) seq = std::max(seq, row.size());
  const auto rows = static_cast<std::int64_t>(ids.size());
  const auto cols = static_cast<std::int64_t>(seq);
  std::vector<Int64Input> inputs;
  // Slots start out as the pad id with mask 0, so the loop below writes only real tokens and
  // whatever it leaves alone is padding.
  Int64Input input{kInputIds, std::vector<std::int64_t>(ids.size() * seq, tokenizer_->pad_id()), rows, cols};
  Int64Input mask{kAttentionMask, std::vector<std::int64_t>(ids.size() * seq, 0), rows, cols};
  // The mask again, one row per text: the flat one is moved into `inputs`, and mean_pool takes the
  // mask of a single text.
  std::vector<std::vector<std::int64_t>> masks(ids.size(), std::vector<std::int64_t>(seq, 0));
  for (std::size_t r = 0; r < ids.size(); ++r)
    for (std::size_t c = 0; c < ids[r].size(); ++c) {
      input.values[r * seq + c] = ids[r][c];
      mask.values[r * seq + c] = 1;
      masks[r][c] = 1;
    }
  inputs.push_back(std::move(input));
  inputs.push_back(std::move(mask));
  if (token_types_) inputs.push_back(Int64Input{kTokenTypeIds, std::vector<std::int64_t>(ids.size() * seq, 0), rows, cols});
  std::vector<std::vector<float>> vectors(ids.size());
  // Pooled straight from the runtime's output; a run is small enough (see
  // runner_batches) that one thread does it sooner than several would.
  VELMOR_TRY(session_->run_in_place(
      inputs, kHiddenState, [&](const std::vector<std::int64_t>& shape, const float* hidden) -> core::Status {
        // The offsets below rely on exactly this layout, so the shape is checked before `hidden`
        // is read.
        if (shape.size() != 3 || shape[0] != rows || shape[1] != cols || shape[2] <= 0)
          return core::Error(fmt::format("{} has an unexpected shape", kHiddenState));
        const auto width = static_cast<std::size_t>(shape[2]);
        // Text r starts at r * seq * width: with seq 5 and width 384, text 2 starts at float 3840.
        for (std::size_t r = 0; r < ids.size(); ++r) vectors[r] = mean_pool(hidden + r * seq * width, seq, width, masks[r]);
        return core::ok();
      },
      stop));
  return vectors;
}

core::Result<std::vector<std::vector<float>>> OnnxEmbeddingModel::embed(const std::vector<std::string>& texts,
                                                                        std::size_t batch_size) {
  return embed_or_stop(texts, batch_size, core::CancellationToken::none());
}

std::vector<std::pair<std::size_t, std::size_t>> runner_batches(const std::vector<std::vector<std::int64_t>>& ids,
                                                                std::size_t max_rows) {
  // A limit of 0 counts as 1.
  max_rows = std::max<std::size_t>(max_rows, 1);
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t from = 0, longest = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The cost of a run is its row count times its longest row, so one long text raises the cost
    // of all the others in it. Lengths 100, 200, 300 with max_rows 8: two rows cost 2 * 200 = 400
    // and fit, a third would make 3 * 300 = 900, so the ranges are [0,2) and [2,3). The test i >
    // from lets a first text in even when it alone exceeds the limit.
    const std::size_t grown = std::max(longest, ids[i].size());
    const std::size_t rows = i - from + 1;
    if (i > from && (rows > max_rows || rows * grown > kBatchTokenSlots)) {
      out.emplace_back(from, i);
      from = i;
      longest = ids[i].size();
    } else {
      longest = grown;
    }
  }
  // Closes the range still open at the end; empty `ids` give no range.
  if (from < ids.size()) out.emplace_back(from, ids.size());
  return out;
}

core::Result<std::vector<std::vector<float>>> OnnxEmbeddingModel::embed_or_stop(const std::vector<std::string>& texts,
                                                                                std::size_t batch_size,
                                                                                const core::CancellationToken& stop) {
  std::vector<std::vector<float>> all;
  all.reserve(texts.size());
  // With a step of 0 the loop below would never advance.
  batch_size = std::max<std::size_t>(batch_size, 1);
  // Tokenized `batch_size` texts at a time, so a cancel never waits for a
  // whole long list to be tokenized.
  for (std::size_t start = 0; start < texts.size(); start += batch_size) {
    std::vector<std::vector<std::int64_t>> ids;
    for (std::size_t i = start; i < std::min(texts.size(), start + batch_size); ++i) ids.push_back(token_ids(texts[i]));
    for (const auto& [from, to] : runner_batches(ids, batch_size)) {
      // Checked before each run, and `stop` also goes into the run itself.
      VELMOR_TRY(stop.check());
      // The rows are moved out of `ids`, not copied. The ranges are already computed and do not
      // overlap, so no row is read after it was moved.
      const auto first = ids.begin() + static_cast<std::ptrdiff_t>(from);
      const std::vector<std::vector<std::int64_t>> batch(std::make_move_iterator(first),
                                                         std::make_move_iterator(first + static_cast<std::ptrdiff_t>(to - from)));
      VELMOR_ASSIGN_OR_RETURN(auto vectors, run_batch(batch, stop));
      for (auto& v : vectors) all.push_back(std::move(v));
    }
  }
  return all;
}

}  // namespace velmor::embeddings
