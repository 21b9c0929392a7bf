/*
 * Builds the HTML pages the browser shows at the end of a sign-in. The success and error pages
 * share one card layout: card_style fills in the colours, the page function formats the card with
 * logos, icon and footer, and document wraps it all into a complete page. The page for an
 * unexpected callback uses a plain style and fixed text. Text from the request enters only through
 * error_page, which escapes it; the helpers insert what they are given unchanged.
 */
#include "auth/callback_pages.h"

#include <fmt/format.h>

namespace velmor::auth {

namespace {

// Shared by the success and the error page; {bg_from}, {bg_to} set the
// background gradient.
constexpr std::string_view kCardStyle = R"(
    * {{ box-sizing: border-box; margin: 0; padding: 0; }}
    body {{
      font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif;
      min-height: 100vh; display: flex; align-items: center; justify-content: center;
      background: linear-gradient(135deg, {bg_from} 0%, {bg_to} 100%); padding: 20px;
    }}
    .card {{
      background: #ffffff; border-radius: 12px; box-shadow: 0 20px 60px rgba(0, 0, 0, 0.3);
      padding: 32px; max-width: 450px; width: 100%; text-align: center;
      animation: appear 0.5s ease-out;
    }}
    @keyframes appear {{ from {{ opacity: 0; transform: translateY(20px); }} to {{ opacity: 1; transform: translateY(0); }} }}
    .logos {{ display: flex; justify-content: center; align-items: center; gap: 16px; margin-bottom: 20px; }}
    .logos img {{ height: 32px; width: auto; }}
    .icon {{
      width: 56px; height: 56px; border-radius: 50%; background: {icon_bg};
      display: flex; align-items: center; justify-content: center; margin: 0 auto 20px;
    }}
    .icon svg {{ width: 28px; height: 28px; }}
    h1 {{ color: #0f172a; font-size: 24px; font-weight: 600; margin-bottom: 12px; }}
    p {{ color: #64748b; font-size: 15px; line-height: 1.5; margin-bottom: 8px; }}
    .highlight {{ color: #0284c7; font-weight: 600; }}
    .details {{
      background: #fef2f2; border: 1px solid #fecaca; border-radius: 8px; color: #991b1b;
      font-size: 13px; text-align: left; padding: 12px; margin: 16px 0;
    }}
    .details code {{ font-family: ui-monospace, Menlo, Consolas, monospace; font-weight: 600; color: #dc2626; }}
    .footer {{ color: #94a3b8; font-size: 13px; margin-top: 24px; padding-top: 16px; border-top: 1px solid #e2e8f0; }}
)";

constexpr std::string_view kCheckIcon =
    R"(<svg viewBox="0 0 24 24" fill="none" stroke="#16a34a" stroke-width="3" stroke-linecap="round" stroke-linejoin="round"><polyline points="20 6 9 17 4 12"/></svg>)";
constexpr std::string_view kCrossIcon =
    R"(<svg viewBox="0 0 24 24" fill="none" stroke="#dc2626" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><line x1="18" y1="6" x2="6" y2="18"/><line x1="6" y1="6" x2="18" y2="18"/></svg>)";

// The images are embedded as data URIs so that the page needs no second request: the listener
// answers nothing but the callback itself and closes soon after it. Both fields go into the markup
// unescaped, so they must be valid attribute text.
std::string logo_block() {
  std::string out = "\n<div class=\"logos\">";
  for (const auto& logo : detail::callback_logos())
    out += fmt::format(R"(<img src="data:image/png;base64,{}" alt="{}">)", logo.png_base64, logo.alt);
  out += "</div>";
  return out;
}

// Nothing is escaped here, so callers must pass finished markup and CSS. Only the template is
// parsed for placeholders; braces inside the arguments, such as those of the CSS rules, come
// through untouched.
std::string document(std::string_view title, std::string_view style, std::string_view body) {
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"es\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>{}</title>\n<style>{}</style>\n</head>\n<body>\n{}\n</body>\n</html>\n",
      title, style, body);
}

// Formatting turns each doubled brace of the style into a single one and fills the named fields:
// "body {{" becomes "body {", and with from "#0c4a6e" the gradient starts "135deg, #0c4a6e 0%". As
// fmt::runtime skips the compile-time check, an undoubled brace or an unknown field name added to
// the style throws fmt::format_error when a page is built.
std::string card_style(std::string_view from, std::string_view to, std::string_view icon_bg) {
  return fmt::format(fmt::runtime(kCardStyle), fmt::arg("bg_from", from), fmt::arg("bg_to", to),
                     fmt::arg("icon_bg", icon_bg));
}

constexpr std::string_view kFooter = "<div class=\"footer\">Grupo Educativo Brenlow de Halvard</div>";

// Passed to document as an argument and never used as a format string, so its braces are single,
// unlike those of the card style.
constexpr std::string_view kSimpleStyle =
    "body { font-family: -apple-system, BlinkMacSystemFont, \"Segoe UI\", Roboto, sans-serif; "
    "padding: 40px; text-align: center; }";

}  // namespace

// Each input character is looked at once and the replacements are not scanned again, so "a<b"
// gives "a&lt;b". Text that is already escaped is escaped a second time: "&lt;" becomes
// "&amp;lt;". Both quote characters are covered, so the result also fits inside a quoted
// attribute. The bytes of multi-byte UTF-8 characters match no case and are copied as they are.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Takes no text from the request: neither the code nor the state appears on the page.
std::string success_page() {
  const std::string body = fmt::format(
      "<div class=\"card\">{}\n<div class=\"icon\">{}</div>\n<h1>¡Autenticación exitosa!</h1>\n"
      "<p>Has iniciado sesión correctamente con tu cuenta institucional.</p>\n"
      "<p>Puedes cerrar esta ventana y volver a <span class=\"highlight\">Velmor Desktop</span>.</p>\n"
      "{}\n</div>",
      logo_block(), kCheckIcon, kFooter);
  return document("Autenticación Exitosa - Velmor", card_style("#0c4a6e", "#075985", "#dcfce7"), body);
}

// Both arguments are expected raw, as decoded from the query. They are escaped here, at the point
// where they enter the markup, so a caller that escaped them first would make the browser show the
// entities themselves.
std::string error_page(std::string_view error_code, std::string_view description) {
  const std::string body = fmt::format(
      "<div class=\"card\">{}\n<div class=\"icon\">{}</div>\n<h1>Error de autenticación</h1>\n"
      "<p>No se pudo completar el inicio de sesión con tu cuenta institucional.</p>\n"
      "<div class=\"details\"><p><strong>Código de error:</strong> <code>{}</code></p>\n"
      "<p><strong>Descripción:</strong> {}</p></div>\n"
      "<p>Puedes cerrar esta ventana e intentar nuevamente desde "
      "<span class=\"highlight\">Velmor Desktop</span>.</p>\n{}\n</div>",
      logo_block(), kCrossIcon, html_escape(error_code), html_escape(description), kFooter);
  return document("Error de Autenticación - Velmor", card_style("#7f1d1d", "#991b1b", "#fee2e2"), body);
}

// Shown while the listener is still waiting, so unlike the other two pages it does not tell the
// user that the window can be closed.
std::string unexpected_callback_page() {
  return document("Callback Inesperado", kSimpleStyle,
                  "<h1 style=\"color: #f57c00;\">Callback inesperado</h1>\n"
                  "<p>No se recibió código de autorización.</p>\n"
                  "<p style=\"color: #666;\">Por favor, intenta iniciar sesión nuevamente.</p>");
}

}  // namespace velmor::auth
