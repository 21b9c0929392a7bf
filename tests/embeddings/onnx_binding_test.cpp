// The runtime binding on a small graph: float and int64 inputs of any rank,
// an axis of length zero, several outputs by name, and the errors a caller
// meets (wrong value count, an int64 output, a name the graph lacks).

#include "embeddings/onnx_runtime.h"
#include "support/onnx_graphs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmor::embeddings {
namespace {

using ::testing::HasSubstr;

// How a session is opened: the runtime's defaults, tuned threads that spin
// or sleep when idle, or the runtime's shared pool.
enum class Opening { Defaults, Spinning, Sleeping, SharedPool };

std::unique_ptr<OnnxSession> mixed_session(Opening opening = Opening::Defaults) {
  auto rt = OnnxRuntime::shared();
  EXPECT_TRUE(rt.ok()) << rt.error().full_message();
  if (!rt.ok()) return nullptr;
  const auto file = testing::onnx_graphs_dir() / "mixed.onnx";
  auto session = opening == Opening::Defaults     ? (*rt)->open_session(file)
                 : opening == Opening::SharedPool ? (*rt)->open_shared_pool_session(file)
                                                  : (*rt)->open_session(file, 2, opening == Opening::Spinning);
  EXPECT_TRUE(session.ok()) << session.error().full_message();
  return session.ok() ? std::move(session).value() : nullptr;
}

std::vector<TensorInput> inputs(std::int64_t past_len) {
  std::vector<float> past(static_cast<std::size_t>(2 * past_len * 3));
  for (std::size_t i = 0; i < past.size(); ++i) past[i] = float(i) + 0.5f;
  return {{"x", {1, 2, 2}, std::vector<float>{1.0f, -2.0f, 0.25f, 8.0f}},
          {"ids", {1, 3}, std::vector<std::int64_t>{32010, 0, 7}},
          {"past", {1, 2, past_len, 3}, std::move(past)}};
}

TEST(OnnxRuntimeBinding, RunsMixedInputsAndAnswersEveryOutputAsked) {
  for (auto opening : {Opening::Defaults, Opening::Spinning, Opening::Sleeping, Opening::SharedPool})
  for (std::int64_t past_len : {0, 1}) {
    SCOPED_TRACE(::testing::Message() << "opening " << static_cast<int>(opening) << ", past " << past_len);
    auto session = mixed_session(opening);
    ASSERT_TRUE(session);
    EXPECT_THAT(session->output_names(), ::testing::ElementsAre("doubled", "ids_float", "present", "ids_copy"));
    auto out = session->run(inputs(past_len), {"present", "doubled", "ids_float"});
    ASSERT_TRUE(out.ok()) << out.error().full_message();
    ASSERT_EQ(out->size(), 3u);
    EXPECT_EQ((*out)[0].shape, (std::vector<std::int64_t>{1, 2, 2 * past_len, 3}));
    if (past_len == 0) {
      EXPECT_TRUE((*out)[0].values.empty());
    } else {
      // Each head's row, then the same row again.
      EXPECT_EQ((*out)[0].values, (std::vector<float>{0.5f, 1.5f, 2.5f, 0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 3.5f,
                                                      4.5f, 5.5f}));
    }
    EXPECT_EQ((*out)[1].shape, (std::vector<std::int64_t>{1, 2, 2}));
    EXPECT_EQ((*out)[1].values, (std::vector<float>{2.0f, -4.0f, 0.5f, 16.0f}));
    EXPECT_EQ((*out)[2].values, (std::vector<float>{32010.0f, 0.0f, 7.0f}));
  }
}

TEST(OnnxRuntimeBinding, ReportsBadInputsAndOutputs) {
  auto session = mixed_session();
  ASSERT_TRUE(session);
  auto short_x = inputs(0);
  short_x[0].shape = {1, 3, 2};
  auto no_past = inputs(0);
  no_past.pop_back();
  const struct {
    const char* what;
    std::vector<TensorInput> in;
    std::vector<std::string> out;
    const char* message;
  } cases[] = {
      {"value count", short_x, {"doubled"}, "input x has 4 values for shape [1, 3, 2]"},
      {"int64 output", inputs(0), {"doubled", "ids_copy"}, "output ids_copy is not a float tensor"},
      {"unknown output", inputs(0), {"logits"}, "running the model"},
      {"missing input", no_past, {"doubled"}, "running the model"},
  };
  for (const auto& c : cases) {
    auto out = session->run(c.in, c.out);
    ASSERT_FALSE(out.ok()) << c.what;
    EXPECT_THAT(out.error().message(), HasSubstr(c.message)) << c.what;
  }
  // The session stays usable after a failed run.
  EXPECT_TRUE(session->run(inputs(1), {"doubled"}).ok());
}

}  // namespace
}  // namespace velmor::embeddings
