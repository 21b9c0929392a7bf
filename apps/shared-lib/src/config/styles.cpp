/*
 * Supplies the built-in response styles and looks styles up by id. Both lookup overloads and the
 * active-style query end in one linear search, which answers a pointer into the vector it was
 * given, or null. That pointer lasts only until the vector is destroyed or changed in a way that
 * moves its elements.
 */
#include "config/styles.h"

namespace velmor::config {

namespace {

// Styles is deduced with its constness, so one body serves both overloads: a const vector gives a
// const pointer.
template <class Styles>
auto* find_style_in(Styles& styles, std::string_view id) {
  for (auto& style : styles) {
    if (style.id == id) return &style;
  }
  // Both returns must have one type for auto* to be deduced, so null is cast to it; decltype does
  // not evaluate front(), so an empty vector is fine.
  return static_cast<decltype(&styles.front())>(nullptr);
}

AIStyleEntry preset(const char* id, const char* name, const char* description, const char* instructions) {
  return AIStyleEntry{id, name, description, instructions, true, 0};
}

}  // namespace

const std::vector<AIStyleEntry>& preset_ai_styles() {
  // Built once, on the first call, and shared afterwards; a default AIStylesConfig starts with its
  // own copy, so changing a configuration's styles leaves this list as it is.
  static const std::vector<AIStyleEntry> kPresets = {
      preset("preset-conciso", "Conciso", "Respuestas cortas y directas",
             "ESTILO DE RESPUESTA: Sé extremadamente conciso y directo. Usa frases cortas. No repitas "
             "información. Ve al punto sin introducciones ni conclusiones innecesarias. Usa listas y "
             "bullet points cuando sea posible en lugar de párrafos largos."),
      preset("preset-formal", "Formal", "Tono profesional y académico",
             "ESTILO DE RESPUESTA: Usa un tono formal, profesional y académico. Estructura tus respuestas "
             "de manera clara y organizada. Evita coloquialismos y expresiones informales. Usa vocabulario "
             "técnico cuando sea apropiado y proporciona contexto para términos especializados."),
      preset("preset-detallado", "Detallado", "Explicaciones exhaustivas con ejemplos",
             "ESTILO DE RESPUESTA: Proporciona explicaciones exhaustivas y detalladas. Incluye ejemplos "
             "concretos cuando sea posible. Desglosa conceptos complejos paso a paso. Ofrece contexto "
             "adicional y consideraciones relevantes que enriquezcan la respuesta."),
      preset("preset-creativo", "Creativo", "Tono amigable con analogías y ejemplos creativos",
             "ESTILO DE RESPUESTA: Sé amigable y creativo en tus respuestas. Usa analogías y metáforas "
             "para explicar conceptos. Haz las explicaciones interesantes y memorables. Mantén un tono "
             "cercano y accesible sin perder precisión."),
  };
  return kPresets;
}

const AIStyleEntry* find_style_by_id(const std::vector<AIStyleEntry>& styles, std::string_view id) {
  return find_style_in(styles, id);
}

AIStyleEntry* find_style_by_id(std::vector<AIStyleEntry>& styles, std::string_view id) {
  return find_style_in(styles, id);
}

const AIStyleEntry* AIStylesConfig::active_style() const {
  if (!active_style_id) return nullptr;
  return find_style_by_id(styles, *active_style_id);
}

const AIStyleEntry* find_active_style(const AIStylesConfig& styles) { return styles.active_style(); }

}  // namespace velmor::config
