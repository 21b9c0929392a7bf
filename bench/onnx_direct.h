#pragma once
// The benchmarks' ONNX Runtime anchor: the runtime's Run on pre-made
// tensors, mean-pooled and normalised by the plainest loop. The texts go in
// the runs the program makes (`batch` texts at a time, split where a run
// would pass its token slots), so both sides run tensors of the same shapes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/result.h"
#include "embeddings/embeddings_manager.h"
#include "embeddings/onnx_runtime.h"
#include "embeddings/text_embedding_model.h"

namespace velmor::bench {

inline core::Result<std::vector<std::vector<float>>> onnx_direct_embed(
    embeddings::OnnxSession& session, const std::vector<std::vector<std::int64_t>>& ids, bool token_types,
    std::size_t batch) {
  std::vector<std::vector<float>> all;
  batch = std::max<std::size_t>(batch, 1);
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t first = 0; first < ids.size(); first += batch) {
    const std::vector<std::vector<std::int64_t>> slice(
        ids.begin() + static_cast<std::ptrdiff_t>(first),
        ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), first + batch)));
    for (const auto& [from, to] : embeddings::runner_batches(slice, batch)) runs.emplace_back(first + from, first + to);
  }
  for (const auto& [start, end] : runs) {
    const std::size_t n = end - start;
    std::size_t seq = 0;
    for (std::size_t r = 0; r < n; ++r) seq = std::max(seq, ids[start + r].size());
    const auto rows = static_cast<std::int64_t>(n), cols = static_cast<std::int64_t>(seq);
    std::vector<embeddings::Int64Input> inputs{{"input_ids", std::vector<std::int64_t>(n * seq, 0), rows, cols},
                                               {"attention_mask", std::vector<std::int64_t>(n * seq, 0), rows, cols}};
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t c = 0; c < ids[start + r].size(); ++c) {
        inputs[0].values[r * seq + c] = ids[start + r][c];
        inputs[1].values[r * seq + c] = 1;
      }
    if (token_types) inputs.push_back({"token_type_ids", std::vector<std::int64_t>(n * seq, 0), rows, cols});
    auto st = session.run_in_place(
        inputs, "last_hidden_state", [&](const std::vector<std::int64_t>& shape, const float* h) -> core::Status {
          const auto width = static_cast<std::size_t>(shape.at(2));
          for (std::size_t r = 0; r < n; ++r) {
            std::vector<float> v(width, 0.0f);
            const std::size_t len = ids[start + r].size();
            for (std::size_t t = 0; t < len; ++t)
              for (std::size_t j = 0; j < width; ++j) v[j] += h[(r * seq + t) * width + j];
            for (float& x : v) x /= float(len);
            all.push_back(embeddings::l2_normalize(std::move(v)));
          }
          return core::ok();
        });
    if (!st.ok()) return st.error();
  }
  return all;
}

}  // namespace velmor::bench
