#pragma once
// ONNX Runtime, loaded with dlopen from the library of the pinned npm package.
// Only the few C API entries our models need are declared (ours,
// by their place in the runtime's function table); each is checked once by a
// call with a known answer before anything is run.

#include "core/cancellation.h"
#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velmor::embeddings {

struct OrtTable;
class OnnxSession;

// An int64 input of shape [rows, cols].
struct Int64Input {
  std::string name;
  std::vector<std::int64_t> values;
  std::int64_t rows = 0;
  std::int64_t cols = 0;
};

struct FloatTensor {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

// An input of any shape (axes of length zero included), f32 or i64.
struct TensorInput {
  std::string name;
  std::vector<std::int64_t> shape;
  std::variant<std::vector<float>, std::vector<std::int64_t>> values;
};

class OnnxRuntime : public std::enable_shared_from_this<OnnxRuntime> {
 public:
  // The library: $VELMOR_ONNXRUNTIME_PATH when set (must be absolute), else
  // the path fixed at build time.
  static std::filesystem::path library_path();
  // The pinned version that the library must report ("1.31.1").
  static std::string expected_version();

  // Loads `library`, checks its version and the entries used.
  static core::Result<std::shared_ptr<OnnxRuntime>> load(const std::filesystem::path& library);
  // The process-wide runtime from library_path(), loaded on first use; later
  // calls answer the first call's outcome.
  static core::Result<std::shared_ptr<OnnxRuntime>> shared();

  ~OnnxRuntime();
  OnnxRuntime(const OnnxRuntime&) = delete;
  OnnxRuntime& operator=(const OnnxRuntime&) = delete;

  const std::string& version() const { return version_; }

  // Loads a model with `intra_threads` threads inside each operator. Without
  // `spin`, idle operator threads sleep at once instead of spinning: right
  // when other sessions or threads share the CPUs.
  core::Result<std::unique_ptr<OnnxSession>> open_session(const std::filesystem::path& model, int intra_threads,
                                                          bool spin = true);
  // Loads a model with the runtime's default session options.
  core::Result<std::unique_ptr<OnnxSession>> open_session(const std::filesystem::path& model);
  // Loads a model whose operators run on the runtime's one shared pool
  // instead of threads of its own: sessions that run at the same time then
  // share all of shared_pool_threads() between them rather than each keeping
  // a fixed part while the others' part idles.
  core::Result<std::unique_ptr<OnnxSession>> open_shared_pool_session(const std::filesystem::path& model);
  // The shared pool's threads (the calling thread among them): the CPUs the
  // process could use when the runtime was loaded.
  int shared_pool_threads() const { return shared_threads_; }

 private:
  friend class OnnxSession;
  OnnxRuntime() = default;
  core::Status probe();
  // No thread count: the runtime's defaults, no tuning of ours.
  core::Result<std::unique_ptr<OnnxSession>> open_session_with(const std::filesystem::path& model,
                                                               std::optional<int> intra_threads, bool spin,
                                                               bool shared_pool);

  void* handle_ = nullptr;
  const OrtTable* api_ = nullptr;
  void* env_ = nullptr;
  void* cpu_memory_ = nullptr;
  std::string version_;
  int shared_threads_ = 1;
};

class OnnxSession {
 public:
  ~OnnxSession();
  OnnxSession(const OnnxSession&) = delete;
  OnnxSession& operator=(const OnnxSession&) = delete;

  const std::vector<std::string>& input_names() const { return inputs_; }
  const std::vector<std::string>& output_names() const { return outputs_; }

  // Runs the model on the inputs and answers the output named `output`.
  // Not for concurrent use: one run at a time per session.
  core::Result<FloatTensor> run(const std::vector<Int64Input>& inputs, const std::string& output);
  // The same run with the output read in place: `use` gets its shape and the
  // runtime's own buffer, valid only during the call. Cancelling `stop` ends
  // the run early with a Cancelled error.
  core::Status run_in_place(const std::vector<Int64Input>& inputs, const std::string& output,
                            const std::function<core::Status(const std::vector<std::int64_t>& shape,
                                                             const float* values)>& use,
                            const core::CancellationToken& stop = core::CancellationToken::none());
  // Runs the model and answers the float outputs in the order of `outputs`;
  // an output that is not f32 is an error.
  core::Result<std::vector<FloatTensor>> run(const std::vector<TensorInput>& inputs,
                                             const std::vector<std::string>& outputs);

 private:
  friend class OnnxRuntime;
  OnnxSession(std::shared_ptr<OnnxRuntime> runtime, void* session) : runtime_(std::move(runtime)), session_(session) {}

  std::shared_ptr<OnnxRuntime> runtime_;
  void* session_ = nullptr;
  void* run_options_ = nullptr;  // one run at a time, so one set of options
  std::vector<std::string> inputs_;
  std::vector<std::string> outputs_;
};

}  // namespace velmor::embeddings
