// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { safeUrl, sanitizeHtml, sanitizeOutsideHtml } from "./sanitize";

describe("sanitizeHtml", () => {
  it.each([
    ["keeps highlighted code", '<span class="hljs-keyword">int</span>', '<span class="hljs-keyword">int</span>'],
    ["drops scripts", "a<script>alert(1)</script>b", "ab"],
    ["drops event handlers", '<img src="x.png" onerror="alert(1)">', '<img src="x.png">'],
    ["drops javascript links", '<a href="javascript:alert(1)">x</a>', "<a>x</a>"],
    ["drops inline styles and frames", '<p style="color:red">t</p><iframe src="https://x"></iframe>', "<p>t</p>"],
  ])("%s", (_, html, clean) => {
    expect(sanitizeHtml(html)).toBe(clean);
  });
});

describe("safeUrl", () => {
  it.each([
    ["https://example.org/a", "https://example.org/a"],
    ["mailto:a@b.c", "mailto:a@b.c"],
    ["#cite-1", "#cite-1"],
    ["javascript:alert(1)", ""],
    ["data:text/html,x", ""],
    ["file:///etc/passwd", ""],
  ])("%j becomes %j", (url, out) => {
    expect(safeUrl(url)).toBe(out);
  });
});

describe("sanitizeOutsideHtml", () => {
  const png = "data:image/png;base64,iVBORw0KGgo=";
  it.each([
    ["keeps text tags and classes", '<p class="x"><strong>a</strong><br><em>b</em></p>', '<p class="x"><strong>a</strong><br><em>b</em></p>'],
    ["drops scripts", "a<script>alert(1)</script>b", "ab"],
    ["drops frames, objects and forms", '<iframe src="https://x"></iframe><object data="x"></object><form><input></form>t', "t"],
    ["drops event handlers and remote images", '<img src=x onerror="alert(1)"><p onclick="x()">t</p>', "<img alt=\"\"><p>t</p>"],
    ["keeps inlined images with their text", `<img src="${png}" alt="logo">`, `<img src="${png}" alt="logo">`],
    ["drops other data images", '<img src="data:image/svg+xml;base64,PHN2Zz4=">', "<img alt=\"\">"],
    ["drops javascript and data links", '<a href="javascript:alert(1)">x</a><a href="data:text/html,x">y</a>', "<a>x</a><a>y</a>"],
    ["keeps web and mail links", '<a href="https://a.example/x" target="_blank" rel="noopener">x</a><a href="mailto:a@b.example">m</a>',
      '<a href="https://a.example/x" target="_blank" rel="noopener">x</a><a href="mailto:a@b.example">m</a>'],
    ["drops inline styles and unknown tags", '<p style="color:red">t</p><font>f</font><svg><circle/></svg>', "<p>t</p>f"],
    ["drops alt outside images and ids", '<span alt="x" id="y">t</span>', "<span>t</span>"],
    ["keeps a body's direction and drops the overrides", '<p dir="rtl">a\u202Eb\u202Dc\u2067d\u2069</p>', '<p dir="rtl">abc\u2067d\u2069</p>'],
  ])("%s", (_, html, clean) => {
    expect(sanitizeOutsideHtml(html)).toBe(clean);
  });

  it("leaves the answers' rules alone", () => {
    sanitizeOutsideHtml("<p>x</p>");
    expect(sanitizeHtml('<img src="x.png">')).toBe('<img src="x.png">');
  });
});
