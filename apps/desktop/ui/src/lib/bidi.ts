// Outside text shown as plain text (a subject, a sender, a preview, a
// title): the explicit embeddings, overrides and isolates it carries
// (U+202A–U+202E, U+2066–U+2069) are taken out, so "Factura \u202Efdp.exe"
// cannot pass for "…exe.pdf". The text's own direction is kept: it is shown
// isolated with dir="auto" (OutsideText), so a right-to-left subject still
// reads right to left and cannot reorder what stands beside it.
const BIDI_CONTROLS = /[\u202A-\u202E\u2066-\u2069]/g;

export function neutralizeBidi(text: string): string {
  return text.replace(BIDI_CONTROLS, "");
}

// A body keeps its embeddings and isolates (right-to-left mail uses them);
// only the overrides, the spoofing form, go.
const OVERRIDES = /[\u202D\u202E]/g;

export function neutralizeOverrides(html: string): string {
  return html.replace(OVERRIDES, "");
}
