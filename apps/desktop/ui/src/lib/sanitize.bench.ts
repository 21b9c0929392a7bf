// @vitest-environment jsdom
// Benchmark (not a test): a 1 MB mail body through the outside-HTML
// sanitiser, beside DOMParser parsing the same text, in one run.
import { bench, describe } from "vitest";
import { sanitizeOutsideHtml } from "./sanitize";

const block =
  '<div class="msg"><p style="color:red">Estimado equipo, <b>adjunto</b> el <a href="https://docs.example.org/acta?id=42" target="_blank">acta</a>' +
  ' y el <a href="javascript:alert(1)">enlace</a>.</p><table><tr><td>Punto</td><td onclick="x()">Responsable</td></tr></table>' +
  '<img src="data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==" alt="logo">' +
  '<img src="https://tracker.example.net/p.gif"><script>steal()</script><iframe src="https://frame.example.net"></iframe>' +
  "<ul><li>Uno</li><li>Dos</li></ul><blockquote>Mensaje anterior</blockquote></div>\n";
// jsdom takes seconds per megabyte: a few rounds say enough.
const rounds = { iterations: 5, time: 0, warmupIterations: 1, warmupTime: 0 };
const body = block.repeat(Math.ceil((1024 * 1024) / block.length));

describe(`a ${(body.length / 1024 / 1024).toFixed(2)} MB mail body`, () => {
  bench("sanitizeOutsideHtml", () => {
    sanitizeOutsideHtml(body);
  }, rounds);
  bench("DOMParser.parseFromString", () => {
    new DOMParser().parseFromString(body, "text/html");
  }, rounds);
});
