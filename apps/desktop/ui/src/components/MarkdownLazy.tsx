import { lazy, memo, Suspense } from "react";
import type { Citation } from "../chat/types";

// The Markdown renderer, with its parser, math and code highlighter, is a
// chunk of its own: the page's start and the sign-in screen neither load nor
// run it. Until it is in, the text shows as it is, in the same frame.
const load = () => import("./Markdown");
const Rendered = lazy(() => load().then((m) => ({ default: m.Markdown })));

// Fetches the renderer ahead of the first answer (once signed in).
export function preloadMarkdown(): void {
  void load();
}

export const Markdown = memo(function Markdown(props: { text: string; sources?: Citation[] }) {
  return (
    <Suspense fallback={<div className="markdown">{props.text}</div>}>
      <Rendered {...props} />
    </Suspense>
  );
});
