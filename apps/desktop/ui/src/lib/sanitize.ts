// Every piece of HTML that does not come from our own code goes through here.
import { neutralizeOverrides } from "./bidi";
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

// Mail bodies, event descriptions, Teams messages and OneNote pages: a fixed
// list of text tags, links to web and mail addresses only, and images only
// when the back end has already inlined them as data.
const OUTSIDE_TAGS = [
  "p", "br", "strong", "b", "em", "i", "u", "a", "ul", "ol", "li", "h1", "h2", "h3", "h4", "span", "div",
  "table", "tr", "td", "th", "tbody", "thead", "blockquote", "pre", "code", "hr", "img",
];
// `dir` stays: a right-to-left body keeps its direction.
const OUTSIDE_ATTRS = ["href", "target", "rel", "class", "src", "alt", "dir"];
const OUTSIDE_URI = /^(?:https?:|mailto:)/i;
const INLINE_IMAGE = /^data:image\/(?:png|jpeg|gif|webp);base64,[a-z0-9+/=\s]*$/i;

// The hook below acts only while sanitizeOutsideHtml runs (sanitising is
// synchronous), so the page's own answers keep their rules.
let outsideMode = false;
let hookInstalled = false;

function installOutsideHook(): void {
  if (hookInstalled) return;
  hookInstalled = true;
  DOMPurify.addHook("uponSanitizeAttribute", (node, data) => {
    if (!outsideMode) return;
    const tag = node.nodeName.toLowerCase();
    if (data.attrName === "alt" && tag !== "img") data.keepAttr = false;
    if (data.attrName === "src") {
      // A remote image would load from outside; only inlined data stays.
      data.keepAttr = tag === "img" && INLINE_IMAGE.test(data.attrValue.trim());
    }
  });
  // A kept image the sender gave no text for is read as decoration, not by
  // its file name.
  DOMPurify.addHook("afterSanitizeAttributes", (node) => {
    if (outsideMode && node.nodeName.toLowerCase() === "img" && !(node as Element).hasAttribute("alt")) {
      (node as Element).setAttribute("alt", "");
    }
  });
}

export function sanitizeOutsideHtml(html: string): string {
  installOutsideHook();
  outsideMode = true;
  try {
    return neutralizeOverrides(DOMPurify.sanitize(html, {
      ALLOWED_TAGS: OUTSIDE_TAGS,
      ALLOWED_ATTR: OUTSIDE_ATTRS,
      ALLOWED_URI_REGEXP: OUTSIDE_URI,
      FORBID_ATTR: ["style"],
      ALLOW_DATA_ATTR: false,
      ALLOW_ARIA_ATTR: false,
      // Plain-value attributes are not addresses: the address rule skips them.
      ADD_URI_SAFE_ATTR: ["target", "rel", "dir"],
    }));
  } finally {
    outsideMode = false;
  }
}
