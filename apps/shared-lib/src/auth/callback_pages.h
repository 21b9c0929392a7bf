#pragma once
// The pages the browser sees at the end of a sign-in.

#include <string>
#include <string_view>
#include <vector>

namespace velmor::auth {

// "&", "<", ">", '"' and "'" as character references.
std::string html_escape(std::string_view text);

std::string success_page();
// The code and the description are shown as text.
std::string error_page(std::string_view error_code, std::string_view description);
std::string unexpected_callback_page();

namespace detail {
struct Logo {
  const char* alt;
  const char* png_base64;
};
const std::vector<Logo>& callback_logos();
}  // namespace detail

}  // namespace velmor::auth
