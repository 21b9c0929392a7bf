import { useCallback, useId, type ReactNode } from "react";

const CONTROLS = "input:not([type=hidden]), select, textarea";

// Names each control of a row by the row's title (and describes it by the
// hint), unless the control carries a name of its own.
function nameControls(box: HTMLElement, titleId: string, hintId: string | null): void {
  for (const control of box.querySelectorAll<HTMLElement>(CONTROLS)) {
    const labelled = control.hasAttribute("aria-label") || control.closest("label") !== null ||
      (control.id !== "" && box.ownerDocument.querySelector(`label[for="${CSS.escape(control.id)}"]`) !== null);
    if (!labelled || control.dataset.rowLabel === "1") {
      control.setAttribute("aria-labelledby", titleId);
      control.dataset.rowLabel = "1";
    }
    if (hintId && !control.hasAttribute("aria-describedby")) control.setAttribute("aria-describedby", hintId);
  }
}

// One setting: its title and hint on the left, its control on the right.
export function Row({ title, hint, children }: { title: string; hint?: ReactNode; children: ReactNode }) {
  const id = useId();
  const titleId = `${id}-title`;
  const hintId = hint ? `${id}-hint` : null;
  // Controls come and go with the row's state: each change is named again.
  const box = useCallback(
    (el: HTMLDivElement | null) => {
      if (!el) return;
      nameControls(el, titleId, hintId);
      const watch = new MutationObserver(() => nameControls(el, titleId, hintId));
      watch.observe(el, { childList: true, subtree: true });
      return () => watch.disconnect();
    },
    [titleId, hintId],
  );
  return (
    <div className="setting-row">
      <div>
        <strong id={titleId}>{title}</strong>
        {hint && <p className="muted" id={hintId!}>{hint}</p>}
      </div>
      <div className="setting-control" ref={box}>{children}</div>
    </div>
  );
}
