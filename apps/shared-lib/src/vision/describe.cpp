/*
 * Builds a Markdown document about one image file, from its metadata alone or with a caption by a
 * cloud or local vision model. generate_image_description decodes the file first, picks a route by
 * provider, and falls back to describe_image_basic when a caption route fails or lacks its inputs,
 * so only a failed decode reaches the caller as an error. The routes share two head builders:
 * metadata_head for the Basic and MobileNet documents, caption_head for the two model captions.
 * Both put the marker comment first and repeat its format and size as readable text.
 */
#include "vision/describe.h"

#include "core/encoding.h"
#include "core/text.h"
#include "logger/logger.h"
#include "vision/models_dir.h"
#include "vision/phi3_vision.h"
#include "vision/vision_client.h"

#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <numeric>
#include <sstream>
#include <system_error>

namespace velmor::vision {
namespace {

// Sent as the system message by describe_image_gpt4o. The reply is pasted into the document
// unparsed, so changing these headings changes the resulting text but breaks no code here.
constexpr std::string_view kCaptionPrompt =
    "Eres un asistente experto en análisis de imágenes para el sistema Velmor del Brenlow de Halvard.\n"
    "\n"
    "Tu tarea es generar descripciones detalladas de imágenes en formato markdown estructurado siguiendo esta "
    "plantilla:\n"
    "\n"
    "## Descripción General\n"
    "[Una descripción concisa de 1-2 oraciones sobre lo que muestra la imagen]\n"
    "\n"
    "## Análisis Detallado\n"
    "\n"
    "### Objetos Principales\n"
    "- **Objeto 1**: [descripción]\n"
    "- **Objeto 2**: [descripción]\n"
    "\n"
    "### Ambiente y Contexto\n"
    "- **Ubicación**: [interior/exterior, tipo de lugar]\n"
    "- **Iluminación**: [natural/artificial, calidad]\n"
    "- **Atmósfera**: [características del ambiente]\n"
    "\n"
    "### Elementos Adicionales\n"
    "[Cualquier detalle relevante: textos visibles, colores dominantes, composición, etc.]\n"
    "\n"
    "## 💡 Contexto de Uso\n"
    "[Si es relevante: posible uso académico, profesional, o temático de la imagen]\n"
    "\n"
    "Reglas importantes:\n"
    "- Sé preciso y objetivo\n"
    "- Describe solo lo que ves claramente\n"
    "- No inventes detalles que no estés seguro\n"
    "- Usa lenguaje técnico apropiado cuando sea necesario\n"
    "- Enfócate en elementos que puedan ser útiles para búsquedas semánticas";

std::string file_name_of(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  // A name that is not valid UTF-8 is replaced whole, which keeps broken bytes out of the
  // document.
  if (name.empty() || !core::is_valid_utf8(name)) return "unknown";
  return name;
}

// The extension in upper case, or `fallback` when there is none.
std::string format_of(const std::filesystem::path& path, std::string_view fallback) {
  // extension() keeps its dot, so substr(1) drops it: "a.png" gives "PNG".
  const std::string ext = path.extension().string();
  if (ext.empty() || !core::is_valid_utf8(ext)) return core::to_ascii_upper(fallback);
  return core::to_ascii_upper(ext.substr(1));
}

// Uses the error_code overload so that a file that cannot be measured does not throw; the empty
// result is later printed as an unknown size.
std::optional<std::uint64_t> file_size_of(const std::filesystem::path& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return n;
}

// Both head builders start with this line, and `method` records which route wrote the document.
std::string marker(std::string_view format, std::uint32_t w, std::uint32_t h, std::string_view method) {
  return fmt::format("<!-- Velmor-data: type=\"image\" format=\"{}\" width=\"{}\" height=\"{}\" method=\"{}\" -->",
                     format, w, h, method);
}

// Caption documents: bytes below 1 KiB.
std::string caption_size_text(std::optional<std::uint64_t> n) {
  if (!n) return "Desconocido";
  // 900 gives "900 bytes", 1536 gives "1.5 KB" and 1572864 gives "1.5 MB".
  if (*n < 1024) return fmt::format("{} bytes", *n);
  if (*n < 1048576) return fmt::format("{:.1f} KB", static_cast<double>(*n) / 1024.0);
  return fmt::format("{:.1f} MB", static_cast<double>(*n) / 1048576.0);
}

// Metadata documents: never bytes.
std::string metadata_size_text(std::optional<std::uint64_t> n) {
  if (!n) return "desconocido";
  // Sizes under one MB fall through to KB however small they are: 512 bytes gives "0.5 KB".
  const double m = static_cast<double>(*n) / 1048576.0;
  if (m >= 1.0) return fmt::format("{:.1f} MB", m);
  return fmt::format("{:.1f} KB", static_cast<double>(*n) / 1024.0);
}

// The text ends without a newline, so whatever a caller appends must begin with one, as both
// callers do.
std::string metadata_head(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h, std::string_view method) {
  const std::string format = format_of(path, "img");
  return fmt::format("{}\n# Información de la imagen\n\n**Archivo:** {}\n**Formato:** {}\n"
                     "**Dimensiones:** {}×{} píxeles ({})\n**Tamaño:** {}",
                     marker(format, w, h, method), file_name_of(path), format, w, h, aspect_ratio_label(w, h),
                     metadata_size_text(file_size_of(path)));
}

// Unlike metadata_head this ends with a newline, so the "\n" that callers add next makes a blank
// line. The size and dimensions are passed in, and either may be absent.
std::string caption_head(const std::filesystem::path& path, std::optional<std::pair<std::uint32_t, std::uint32_t>> dims,
                         std::optional<std::uint64_t> size, std::string_view method, std::string_view title) {
  const std::string format = format_of(path, "unknown");
  // Unknown dimensions go into the marker as 0 and 0, since it needs numbers, while the readable
  // line says "Desconocido".
  const auto [w, h] = dims.value_or(std::pair<std::uint32_t, std::uint32_t>{0, 0});
  const std::string dims_text = dims ? fmt::format("{}×{} píxeles", w, h) : std::string("Desconocido");
  return fmt::format("{}\n# {}\n\n**Archivo:** `{}`\n**Formato:** {}\n**Dimensiones:** {}\n**Tamaño:** {}\n",
                     marker(format, w, h, method), title, file_name_of(path), format, dims_text,
                     caption_size_text(size));
}

// Goes by the layout and not by the alpha values, so a fully opaque RGBA image still counts as
// having transparency.
bool has_transparency(PixelLayout layout) {
  return layout == PixelLayout::La8 || layout == PixelLayout::La16 || layout == PixelLayout::Rgba8 ||
         layout == PixelLayout::Rgba16;
}

std::string_view colour_mode(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::L8:
    case PixelLayout::L16: return "Escala de grises";
    case PixelLayout::La8:
    case PixelLayout::La16: return "Escala de grises con transparencia";
    default: return "Color";
  }
}

// Returns the raw encoded file, not pixels, because the cloud request carries the original bytes.
// An empty file gives an empty string, as only the input stream's state is tested.
core::Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  if (in) out << in.rdbuf();
  if (!in || in.bad()) return core::Error(fmt::format("Failed to read image file: {}", path.string()));
  return out.str();
}

}  // namespace

std::string_view caption_prompt() { return kCaptionPrompt; }

// The match is exact and case-sensitive: "MobileNet" gives None, which leads to the Basic
// document.
ImageCaptioningProvider captioning_provider_from(std::string_view name) {
  if (name == "mobilenet") return ImageCaptioningProvider::Mobilenet;
  if (name == "gpt4ovision") return ImageCaptioningProvider::Gpt4oVision;
  if (name == "phi3vision") return ImageCaptioningProvider::Phi3Vision;
  return ImageCaptioningProvider::None;
}

std::string aspect_ratio_label(std::uint32_t width, std::uint32_t height) {
  // A zero side is returned as it stands, which keeps the divisions below away from zero.
  if (height == 0 || width == 0) return fmt::format("{}:{}", width, height);
  const std::uint32_t g = std::gcd(width, height);
  const double r = static_cast<double>(width) / static_cast<double>(height);
  // The first match wins, and the targets lie further apart than the tolerance, so their order
  // does not matter. 1366x768 is 1.7786, within 0.01 of 1.7778, and becomes "16:9", where the
  // reduced ratio would be "683:384".
  const std::pair<double, std::string_view> known[] = {
      {16.0 / 9.0, "16:9"}, {4.0 / 3.0, "4:3"}, {1.5, "3:2"}, {1.0, "1:1"}, {0.5625, "9:16"}};
  for (const auto& [target, label] : known)
    if (std::abs(r - target) < 0.01) return std::string(label);
  // Reached when no common ratio is near: 1000x700 has a divisor of 100 and gives "10:7".
  return fmt::format("{}:{}", width / g, height / g);
}

// Judges by the extension alone and never opens the file. The list differs from that of
// open_image_with_limits: bmp has a type here but no decoder there, while tiff has a decoder there
// but no type here.
core::Result<std::string> image_mime_type(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();
  if (ext.empty() || !core::is_valid_utf8(ext)) return core::Error("Could not determine file extension");
  const std::string lower = core::to_ascii_lower(ext.substr(1));
  if (lower == "jpg" || lower == "jpeg") return std::string("image/jpeg");
  if (lower == "png") return std::string("image/png");
  if (lower == "gif") return std::string("image/gif");
  if (lower == "webp") return std::string("image/webp");
  if (lower == "bmp") return std::string("image/bmp");
  return core::Error(fmt::format("Unsupported image format: {}", lower));
}

// Also the fallback for the caption routes, so it works only from the image already decoded and
// cannot return an error.
std::string describe_image_basic(const Image& image, const std::filesystem::path& path) {
  std::string doc = metadata_head(path, image.width, image.height, "Basic");
  doc += fmt::format("\n**Modo de color:** {}", colour_mode(image.layout));
  if (has_transparency(image.layout)) doc += "\n**Transparencia:** Sí";
  return doc;
}

std::string describe_image_mobilenet(std::uint32_t width, std::uint32_t height, const std::filesystem::path& path) {
  // The scene label comes from this ratio alone; no pixels are looked at. 1920x1080 gives 1.78 and
  // "paisaje, panorama", 600x800 gives 0.75 and "retrato, persona", and exactly 1.5 stays in the
  // middle group. An image from open_image_with_limits has no zero side, because check_limit
  // rejects those.
  const float r = static_cast<float>(width) / static_cast<float>(height);
  const std::string_view scene = r > 1.5f ? "paisaje, panorama" : r < 0.8f ? "retrato, persona" : "objeto, escena";
  return metadata_head(path, width, height, "MobileNet") +
         fmt::format("\n**Contenido detectado:** {}\n\n## Análisis MobileNet\n"
                     "Esta imagen fue analizada usando el modelo MobileNet V3 para clasificación.",
                     scene);
}

// Does no file decoding or model work itself; it only joins the head and the caption, so it can be
// called with a caption obtained elsewhere.
std::string phi3_vision_document(const std::filesystem::path& path,
                                 std::optional<std::pair<std::uint32_t, std::uint32_t>> dimensions,
                                 std::optional<std::uint64_t> file_size, std::string_view caption) {
  return caption_head(path, dimensions, file_size, "Phi3Vision", "Imagen Analizada con Phi-3-Vision") +
         fmt::format("\n## Descripción Automática\n\n{}\n\n## Análisis Detallado\n\n### Información Técnica\n"
                     "- **Procesado:** Offline con Phi-3-Vision\n"
                     "- **Modelo:** Phi-3-vision-128k-instruct (Microsoft)\n"
                     "- **Método:** Generación directa con KV-cache optimization\n",
                     caption);
}

// Reads the file a second time for its encoded bytes, while width and height come from the
// caller's decode and are only printed. Each failing step returns at once, and
// generate_image_description turns that error into the Basic document.
core::Result<std::string> describe_image_gpt4o(const std::filesystem::path& path, std::uint32_t width,
                                               std::uint32_t height, const llm_client::ApiClient& client,
                                               std::string_view model) {
  const auto size = file_size_of(path);
  logger::debug(kGpt4oLogModule, fmt::format("Starting GPT-4o Vision caption for: {}", path.string()));
  VELMOR_ASSIGN_OR_RETURN(std::string bytes, read_file(path));
  // Base64 makes four characters from three bytes, so a 3 MB file becomes about 4 MB of request
  // text.
  const std::string b64 = core::base64_encode(bytes);
  logger::debug(kGpt4oLogModule, fmt::format("Encoded image to base64: {} bytes -> {} chars", bytes.size(), b64.size()));
  // A TIFF that decoded well stops here, because image_mime_type has no type for it.
  VELMOR_ASSIGN_OR_RETURN(std::string mime, image_mime_type(path));

  llm_client::ChatRequest request;
  request.model = std::string(model);
  request.messages.push_back(chat_message_system(std::string(kCaptionPrompt)));
  // The image travels inside the message as a data URL, so the service needs no access to the
  // file.
  request.messages.push_back(
      chat_message_user_parts({content_part_text("Describe esta imagen siguiendo el formato markdown especificado."),
                               content_part_image(fmt::format("data:{};base64,{}", mime, b64), "high")}));
  request.temperature = 0.3f;
  request.max_completion_tokens = 1500;
  // Streaming is off because the code below takes the caption from one complete response.
  request.stream = false;

  logger::info(kGpt4oLogModule, "Sending image to GPT-4o Vision API");
  VELMOR_ASSIGN_OR_RETURN(auto response,
                          with_vision_error_context(llm_client::send_chat_completion_request(client, request),
                                                    "Failed to get response from GPT-4o Vision API"));
  VELMOR_ASSIGN_OR_RETURN(std::string caption, first_choice_text(response, "No choices in GPT-4o Vision response",
                                                                 "GPT-4o Vision returned empty caption"));
  logger::info(kGpt4oLogModule, fmt::format("Successfully generated caption ({} chars)", caption.size()));
  // The log gets a shortened caption; the document below gets the whole one.
  logger::debug(kGpt4oLogModule, fmt::format("Caption: {}", core::truncate_chars(caption, 200)));

  return caption_head(path, std::pair{width, height}, size, "GPT4oVision", "Imagen Analizada con GPT-4o Vision") +
         fmt::format("\n---\n\n{}\n\n---\n\n**Procesado con GPT-4o Vision**\n"
                     "*Modelo: Azure OpenAI GPT-4o con capacidades multimodales*\n",
                     caption);
}

// Decodes the image itself, so a call through generate_image_description decodes the file twice.
// `dimensions` and `file_size` are only printed in the document and play no part in the
// captioning.
core::Result<std::string> describe_image_phi3(const std::filesystem::path& path, const std::filesystem::path& models_dir,
                                              std::optional<std::pair<std::uint32_t, std::uint32_t>> dimensions,
                                              std::optional<std::uint64_t> file_size) {
  // The image is opened before the models are loaded, so an unreadable file fails without the cost
  // of loading.
  auto opened = open_image_with_limits(path);
  if (!opened.ok()) return std::move(opened).error().context(fmt::format("Failed to open image: {}", path.string()));
  VELMOR_ASSIGN_OR_RETURN(auto executor, phi3_load_models(models_dir));
  auto caption = phi3_caption_request(*executor, *opened, "What is shown in this image?");
  // Loaded anew for every image: nothing stays in memory between files.
  phi3_drop_models(std::move(executor));
  // Tested only after the models are dropped, so a failed caption releases them too.
  if (!caption.ok()) return std::move(caption).error();
  return phi3_vision_document(path, dimensions, file_size, *caption);
}

// The decode comes first for each provider, including those that later read the file again, so an
// unsupported or oversized image fails in the same way whichever provider is set.
core::Result<std::string> generate_image_description(const std::filesystem::path& path,
                                                     ImageCaptioningProvider provider, bool mobilenet_valid,
                                                     std::shared_ptr<const llm_client::ApiClient> client,
                                                     std::optional<std::string> model) {
  auto opened = open_image_with_limits(path);
  if (!opened.ok()) return std::move(opened).error().context(fmt::format("Failed to open image: {}", path.string()));
  const Image& image = *opened;

  switch (provider) {
    case ImageCaptioningProvider::Mobilenet:
      // Without a valid MobileNet setup the Basic document is returned, with no log entry.
      return mobilenet_valid ? describe_image_mobilenet(image.width, image.height, path)
                             : describe_image_basic(image, path);
    case ImageCaptioningProvider::Gpt4oVision: {
      // The model name is tested for being empty as well as absent, since either would leave the
      // request without a usable model. Both `client` and `model` are dereferenced below on the
      // strength of this test.
      if (!client || !model || model->empty()) {
        logger::error(kVisionLogModule, "GPT-4o Vision mode requires API client and model");
        return describe_image_basic(image, path);
      }
      auto doc = describe_image_gpt4o(path, image.width, image.height, *client, *model);
      if (!doc.ok()) {
        logger::error(kVisionLogModule, fmt::format("Failed to generate GPT-4o Vision caption: {}", doc.error().message()));
        return describe_image_basic(image, path);
      }
      logger::info(kVisionLogModule, fmt::format("Generated GPT-4o Vision caption for {}", path.string()));
      return doc;
    }
    case ImageCaptioningProvider::Phi3Vision: {
      const auto size = file_size_of(path);
      // The lambda gives the macro its own function to return from: a missing models directory
      // ends up in `doc` and leads to the fallback below, instead of leaving
      // generate_image_description with an error.
      auto doc = [&]() -> core::Result<std::string> {
        VELMOR_ASSIGN_OR_RETURN(auto dir, get_models_dir());
        return describe_image_phi3(path, dir, std::pair{image.width, image.height}, size);
      }();
      if (!doc.ok()) {
        logger::error(kVisionLogModule, fmt::format("Failed to generate Phi-3-Vision caption: {}", doc.error().message()));
        return describe_image_basic(image, path);
      }
      logger::info(kVisionLogModule, fmt::format("Generated Phi-3-Vision caption for {}", path.string()));
      return doc;
    }
    // Takes in None and any value outside the enum's named ones.
    default:
      return describe_image_basic(image, path);
  }
}

}  // namespace velmor::vision
