import { useCallback, useId, useRef, type ReactNode } from "react";

const CONTROLS = "input:not([type=hidden]), select, textarea";
let controlIds = 0;

// Names each control of a row by the row's title (and describes it by the
// hint), unless the control carries a name of its own: the title is the
// first such control's label, any further one is labelled by it.
function nameControls(box: HTMLElement, title: HTMLLabelElement, hintId: string | null): void {
  let first = true;
  for (const control of box.querySelectorAll<HTMLElement>(CONTROLS)) {
    const ours = control.dataset.rowLabel === "1";
    const labelled = control.hasAttribute("aria-label") || control.closest("label") !== null ||
      (control.id !== "" && Array.from(box.ownerDocument.querySelectorAll("label")).some((l) => l !== title && l.htmlFor === control.id));
    if (labelled && !ours) continue;
    control.dataset.rowLabel = "1";
    if (first) {
      if (!control.id) control.id = `row-control-${++controlIds}`;
      title.htmlFor = control.id;
      first = false;
    } else {
      control.setAttribute("aria-labelledby", title.id);
    }
    if (hintId && !control.hasAttribute("aria-describedby")) control.setAttribute("aria-describedby", hintId);
  }
}

// One setting: its title and hint on the left, its control on the right.
export function Row({ title, hint, children }: { title: string; hint?: ReactNode; children: ReactNode }) {
  const id = useId();
  const titleId = `${id}-title`;
  const hintId = hint ? `${id}-hint` : null;
  const titleRef = useRef<HTMLLabelElement | null>(null);
  // Controls come and go with the row's state: each change is named again.
  const box = useCallback(
    (el: HTMLDivElement | null) => {
      const label = titleRef.current;
      if (!el || !label) return;
      nameControls(el, label, hintId);
      const watch = new MutationObserver(() => nameControls(el, label, hintId));
      watch.observe(el, { childList: true, subtree: true });
      return () => watch.disconnect();
    },
    [titleId, hintId],
  );
  return (
    <div className="setting-row">
      <div>
        <label className="row-title" id={titleId} ref={titleRef}>
          <strong>{title}</strong>
        </label>
        {hint && <p className="muted" id={hintId!}>{hint}</p>}
      </div>
      <div className="setting-control" ref={box}>{children}</div>
    </div>
  );
}
