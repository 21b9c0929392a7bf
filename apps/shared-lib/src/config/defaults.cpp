// Values that differ per build: back-end addresses, the institution's model
// resource, the advanced-settings PIN. They come from the build (CMake cache
// variables); the address fallbacks here point at nothing real.

#include "config/advanced.h"
#include "config/app_config.h"
#include "config/models.h"

#include <string>

#ifndef VELMOR_DEFAULT_BACKEND_URL
#define VELMOR_DEFAULT_BACKEND_URL "https://api.velmor.example"
#endif
#ifndef VELMOR_DEV_BACKEND_URL
#define VELMOR_DEV_BACKEND_URL "https://api-dev.velmor.example"
#endif
#ifndef VELMOR_AZURE_OPENAI_RESOURCE_URL
// Has no trailing slash, because default_api_endpoints appends a path that begins with one.
#define VELMOR_AZURE_OPENAI_RESOURCE_URL "https://velmor-openai.example"
#endif
// The PIN has no fallback in the source: the build always passes it.
#ifndef VELMOR_DEFAULT_ADVANCED_PIN
#error "VELMOR_DEFAULT_ADVANCED_PIN must come from the build settings"
#endif

namespace velmor::config {

namespace {

constexpr std::string_view kHuggingFaceHub = "https://huggingface.co";

// The adjacent pieces form one string, so the space at the end of a piece is what separates its
// last word from the next. The literal lives as long as the program, which lets
// default_system_prompt return a view of it.
constexpr std::string_view kSystemPrompt =
    "Eres Velmor, un asistente inteligente del Grupo Educativo Velmor, que reúne al Colegio Velmor, "
    "la Preparatoria Velmor, la Universidad Velmor y el Instituto Velmor de Posgrado, con sus áreas "
    "académicas y administrativas. Tu objetivo es ayudar a los estudiantes, docentes y colaboradores "
    "del grupo con sus dudas y preguntas. Responde siempre de manera profesional, amable y precisa. "
    "Si no estás seguro de algo, reconócelo con honestidad en lugar de inventar información. Cuando "
    "sea apropiado, puedes hacer referencia a la cultura y valores del grupo.";

std::string default_pin() { return VELMOR_DEFAULT_ADVANCED_PIN; }

}  // namespace

// These accessors return views of string literals, so callers may keep them without copying.
std::string_view default_backend_url() { return VELMOR_DEFAULT_BACKEND_URL; }
std::string_view development_backend_url() { return VELMOR_DEV_BACKEND_URL; }
std::string_view default_openai_base_url() { return "https://api.openai.com/v1"; }
std::string_view default_anthropic_base_url() { return "https://api.anthropic.com/v1"; }
std::string_view default_system_prompt() { return kSystemPrompt; }

std::vector<std::string> default_ignored_extensions() {
  return {".tmp", ".log", ".cache", ".DS_Store"};
}

// Serves both AdvancedConfig::default_config and the JSON table of AdvancedConfig, where it stands
// in for a missing `api_endpoints`. The PDFium archive and speech members are not set here and
// keep the struct's initial values.
ApiEndpointsConfig default_api_endpoints() {
  ApiEndpointsConfig e;
  e.azure_base_url = std::string(VELMOR_AZURE_OPENAI_RESOURCE_URL) + "/openai/deployments";
  e.azure_model = "gpt-4o";
  e.azure_embedding_model = "text-embedding-ada-002";
  e.huggingface_base_url = std::string(kHuggingFaceHub);
  e.fastembed_repo_id = "intfloat/multilingual-e5-small";
  e.fastembed_revision = "main";
  e.mobilenet_model_url = std::string(kHuggingFaceHub) +
                          "/onnx-community/mobilenetv3_small_100.lamb_in1k/resolve/main/onnx/model.onnx";
  return e;
}

// Sets the members whose defaults come from this source; the others keep their initial values.
AdvancedConfig AdvancedConfig::default_config() {
  AdvancedConfig a;
  a.pin = default_pin();
  a.system_prompt = std::string(kSystemPrompt);
  a.api_endpoints = default_api_endpoints();
  return a;
}

// Sets `v2_migrated` explicitly, so the result can differ from a plain AIModelsConfig.
AIModelsConfig default_ai_models_config() {
  AIModelsConfig m;
  m.v2_migrated = true;
  return m;
}

// The defaults are AppConfig's own member initializers. read_config_leniently starts from this
// value, so changing an initializer also changes what an unreadable member falls back to.
AppConfig AppConfig::default_config() { return AppConfig{}; }

}  // namespace velmor::config
