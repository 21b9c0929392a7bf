// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { safeUrl, sanitizeHtml } from "./sanitize";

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
