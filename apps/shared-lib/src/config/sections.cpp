/*
 * Turns three configuration enumerations into the fixed words written for them, as views of string
 * literals that stay valid for the whole run.
 */
#include "config/sections.h"

namespace velmor::config {

std::string_view to_string(BackgroundPriority value) {
  switch (value) {
    case BackgroundPriority::Low: return "low";
    case BackgroundPriority::Normal: return "normal";
    case BackgroundPriority::High: return "high";
  }
  return "normal";
}

std::string_view to_string(IndexStatus value) {
  switch (value) {
    case IndexStatus::Pending: return "Pending";
    case IndexStatus::InProgress: return "InProgress";
    case IndexStatus::Completed: return "Completed";
    case IndexStatus::Failed: return "Failed";
  }
  // Reached only by a value outside the enumerators, such as a cast integer; the word matches the
  // default of FolderConfig::index_status.
  return "Pending";
}

std::string_view to_string(ImageCaptioningProvider value) {
  switch (value) {
    case ImageCaptioningProvider::None: return "none";
    case ImageCaptioningProvider::Mobilenet: return "mobilenet";
    case ImageCaptioningProvider::Gpt4oVision: return "gpt4ovision";
    case ImageCaptioningProvider::Phi3Vision: return "phi3vision";
  }
  return "none";
}

}  // namespace velmor::config
