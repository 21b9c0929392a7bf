/*
 * Sets up what a pipeline run needs around a FakeApp, and keeps handles so tests can steer it.
 * SetUp leaves out the embeddings manager and the access token: a test calls load_model before a
 * run that should succeed, and sign_in when the integration needs a token. What a run finds is
 * scripted through files_ and mail_, which the registered factories share, and what it announces
 * is collected in app_.recorder. HookedModel wraps the real model so that a test can act at the
 * moment texts are embedded.
 */
#pragma once
// A pipeline behind the managed states as the program has it: a real
// database, the test's small embedding model, a token manager, and the
// scripted provider registered for files (and, with a token, for mail).

#include "auth/token_manager.h"
#include "config/app_config.h"
#include "config/config_access.h"
#include "embeddings/embeddings_manager.h"
#include "embeddings/onnx_runtime.h"
#include "embeddings/text_embedding_model.h"
#include "model_fixture.h"
#include "state/app_state.h"
#include "store/store_test_support.h"
#include "support/fake_app.h"
#include "support/scripted_provider.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace velmor::testing {

// The small model, with a hook run before each call.
class HookedModel final : public embeddings::EmbeddingModel {
 public:
  explicit HookedModel(std::unique_ptr<embeddings::EmbeddingModel> inner) : inner_(std::move(inner)) {}
  core::Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts,
                                                      std::size_t batch_size) override {
    // The hook is copied under the lock and called after its release, so a hook may itself call
    // set_hook, or block, without holding mu_; a replacement takes effect at the next embed call.
    std::function<void()> hook;
    {
      std::lock_guard g(mu_);
      hook = before_call;
    }
    if (hook) hook();
    return inner_->embed(texts, batch_size);
  }
  // nullptr switches the hook off, since embed skips an empty function.
  void set_hook(std::function<void()> h) {
    std::lock_guard g(mu_);
    before_call = std::move(h);
  }

 private:
  std::unique_ptr<embeddings::EmbeddingModel> inner_;
  std::mutex mu_;
  std::function<void()> before_call;
};

class PipelineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_store(dir_.path() / "velmor.db");
    ASSERT_TRUE(opened.ok()) << opened.error().full_message();
    store_ = std::make_shared<store::Store>(std::move(opened).value());
    create_full_schema(*store_);

    app_state_ = std::make_shared<state::AppState>();
    app_state_->store = store_;
    app_state_->config = std::make_shared<config::LockedConfig>(config::AppConfig::default_config(),
                                                                [](const config::AppConfig&) { return core::ok(); });
    pipeline_ = std::make_shared<state::PipelineState>();
    tokens_ = std::make_shared<auth::TokenManager>(auth::kRefreshBufferSeconds);
    app_.managed.manage(app_state_);
    app_.managed.manage(pipeline_);
    app_.managed.manage(std::make_shared<state::TokenManagerState>(state::TokenManagerState{tokens_}));

    // A run for an integration without a provider, such as OneNote, still sends its started event
    // and then fails with "Provider not found".
    files_ = std::make_shared<ScriptedProvider>(pipeline::IntegrationType::Files);
    mail_ = std::make_shared<ScriptedProvider>(pipeline::IntegrationType::Email);
    register_factory(files_);
    register_factory(mail_);
  }

  // The small model as the application's embeddings manager.
  void load_model() {
    auto runtime = embeddings::OnnxRuntime::shared();
    ASSERT_TRUE(runtime.ok()) << runtime.error().full_message();
    const auto& f = model_fixture();
    auto model = embeddings::OnnxEmbeddingModel::load(*runtime, embeddings::ModelPaths{f.model(), f.tokenizer()},
                                                      embeddings::RunnerOptions{});
    ASSERT_TRUE(model.ok()) << model.error().full_message();
    auto hooked = std::make_unique<HookedModel>(std::move(model).value());
    // The pointer has to be taken before the wrapper moves into the manager, which owns it from
    // then on; model_ is valid only while that manager lives.
    model_ = hooked.get();
    std::vector<std::unique_ptr<embeddings::EmbeddingModel>> instances;
    instances.push_back(std::move(hooked));
    app_state_->embeddings = std::make_shared<embeddings::EmbeddingsManager>(std::move(instances));
  }

  void sign_in() { tokens_->update_cached_token("graph-token", core::Instant::now() + std::chrono::hours(1)); }

  // The factory ignores its context and hands out the same object each time, so what a test
  // changes on files_ or mail_ reaches the provider the pipeline uses.
  void register_factory(std::shared_ptr<ScriptedProvider> provider) {
    pipeline_->providers->add(provider->integration(),
                              [provider](const pipeline::ProviderContext&)
                                  -> core::Result<std::shared_ptr<pipeline::SyncProvider>> {
                                return std::shared_ptr<pipeline::SyncProvider>(provider);
                              });
  }

  // Needs a run that has built the components: before that components() is null and this would
  // dereference it.
  pipeline::PipelineCoordinator& coordinator() { return *pipeline_->components()->coordinator; }

  // A failed query gives -1, which no COUNT can return, so the caller's comparison fails too. The
  // SQL must yield a row whose first column is an integer.
  std::int64_t count(const std::string& sql) {
    auto rows = store_->fetch_rows(sql, {});
    EXPECT_TRUE(rows.ok()) << sql;
    return rows.ok() ? rows->front().value(0).integer() : -1;
  }

  // Event names in order.
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : app_.recorder.events()) out.push_back(e.name);
    return out;
  }

  // Declared first and so destroyed last: the directory object outlives the fixture's references
  // to the database inside it.
  TempDir dir_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<state::AppState> app_state_;
  std::shared_ptr<state::PipelineState> pipeline_;
  std::shared_ptr<auth::TokenManager> tokens_;
  std::shared_ptr<ScriptedProvider> files_;
  std::shared_ptr<ScriptedProvider> mail_;
  HookedModel* model_ = nullptr;
  FakeApp app_;
};

// The cloud vision model as the active custom model, served at `url`.
inline void choose_cloud_vision_model(config::AppConfig& cfg, const std::string& url) {
  cfg.backend_url.clear();
  cfg.advanced.api_endpoints.azure_model = "vision-dep";
  config::AIModelEntry entry;
  entry.id = "nube";
  entry.name = "Nube";
  entry.model_id = "modelo-prueba-1";
  entry.provider_config.kind = config::AzureOpenAIProvider{url, "clave", "vision-dep"};
  cfg.ai_models.custom_models = {entry};
  cfg.ai_models.system_models.clear();
  // Must equal entry.id above, since the selection names the model by it.
  cfg.ai_models.active_selection.model_entry_id = "nube";
}

}  // namespace velmor::testing
