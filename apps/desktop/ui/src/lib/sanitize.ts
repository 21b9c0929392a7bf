// Every piece of HTML that does not come from our own code goes through here.
import DOMPurify from "dompurify";

export function sanitizeHtml(html: string): string {
  return DOMPurify.sanitize(html, {
    USE_PROFILES: { html: true },
    FORBID_TAGS: ["style", "form", "input", "button", "iframe", "object", "embed"],
    FORBID_ATTR: ["style"],
  });
}

// Links in answers: web and mail addresses and our own anchors; anything
// else (javascript:, data:, file:) is dropped.
export function safeUrl(url: string): string {
  const value = url.trim();
  if (/^(https?:|mailto:)/i.test(value) || value.startsWith("#")) return value;
  return "";
}
