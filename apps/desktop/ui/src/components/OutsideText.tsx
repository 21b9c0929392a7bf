import { neutralizeBidi } from "../lib/bidi";

// Plain text from mail, Teams or OneNote, isolated from its neighbours and
// without the controls that could make it read as something else.
export function OutsideText({ text }: { text: string }) {
  return <bdi dir="auto">{neutralizeBidi(text)}</bdi>;
}
