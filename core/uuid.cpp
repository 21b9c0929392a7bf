/*
 * Makes random UUID text with libuuid, dropping the terminator it writes.
 */
#include "core/uuid.h"

#include <uuid/uuid.h>

namespace velmor::core {

std::string uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace velmor::core
