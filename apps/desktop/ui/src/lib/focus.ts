// Focus for what sits over the page. Pass `trapFocus` as the `ref` of a
// dialog or popover: while it is mounted it holds the focus (Tab and
// Shift+Tab go round its own controls), and when it goes the focus goes
// back to what had it before, usually the button that opened it. Layers
// opened over another one stack: only the topmost holds the focus.
//
// The layer is named by its first heading unless it carries a name already.

const FOCUSABLE = [
  "a[href]",
  "button:not([disabled])",
  "input:not([disabled]):not([type=hidden])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "[tabindex]:not([tabindex='-1'])",
  "[contenteditable='true']",
].join(",");

interface Trap {
  el: HTMLElement;
  opener: HTMLElement | null;
  // A dialog over the page; a popover lets a press elsewhere take the focus.
  modal: boolean;
}

let traps: Trap[] = [];
let headingIds = 0;

function shown(el: HTMLElement): boolean {
  if (el.closest("[hidden], [inert]")) return false;
  // Engines without a layout (the unit tests' DOM) have no boxes at all.
  const check = (el as HTMLElement & { checkVisibility?: () => boolean }).checkVisibility;
  return check ? check.call(el) : true;
}

export function focusables(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(shown);
}

function top(): Trap | undefined {
  return traps[traps.length - 1];
}

function onKeyDown(e: KeyboardEvent): void {
  const trap = top();
  if (!trap || e.key !== "Tab" || e.defaultPrevented) return;
  const items = focusables(trap.el);
  if (items.length === 0) {
    e.preventDefault();
    trap.el.focus();
    return;
  }
  const first = items[0]!;
  const last = items[items.length - 1]!;
  const active = document.activeElement as HTMLElement | null;
  const inside = active !== null && trap.el.contains(active);
  if (e.shiftKey && (!inside || active === first || active === trap.el)) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (!inside || active === last)) {
    e.preventDefault();
    first.focus();
  }
}

// Focus that lands behind the layer (a click on the page, a script) comes back.
function onFocusIn(e: FocusEvent): void {
  const trap = top();
  const target = e.target as Node | null;
  if (!trap || !trap.modal || !target || trap.el.contains(target)) return;
  // A toast's button stays usable by pointer; only keyboard focus is pulled back.
  if (target instanceof Element && target.closest(".toasts")) return;
  enter(trap.el);
}

function enter(el: HTMLElement): void {
  const wanted = el.querySelector<HTMLElement>("[autofocus], [data-autofocus]");
  const target = wanted && shown(wanted) ? wanted : focusables(el)[0];
  (target ?? el).focus();
}

// Answers whether the name is ours to keep up to date (a layer whose
// steps change its heading, as the first-run setup does).
function name(el: HTMLElement): boolean {
  if (el.hasAttribute("aria-label") || el.hasAttribute("aria-labelledby")) return false;
  rename(el);
  return true;
}

function rename(el: HTMLElement): void {
  const current = el.getAttribute("aria-labelledby");
  const named = current ? el.ownerDocument.getElementById(current) : null;
  if (named && el.contains(named)) return;
  const heading = el.querySelector<HTMLElement>("h1, h2, h3, h4");
  if (!heading) {
    el.removeAttribute("aria-labelledby");
    return;
  }
  if (!heading.id) heading.id = `layer-title-${++headingIds}`;
  el.setAttribute("aria-labelledby", heading.id);
}

export function trapFocus(el: HTMLElement | null): (() => void) | undefined {
  if (!el) return undefined;
  const active = document.activeElement;
  const modal = el.getAttribute("aria-modal") === "true";
  const trap: Trap = { el, opener: active instanceof HTMLElement && active !== document.body ? active : null, modal };
  if (traps.length === 0) {
    document.addEventListener("keydown", onKeyDown, true);
    document.addEventListener("focusin", onFocusIn);
  }
  traps.push(trap);
  if (!el.hasAttribute("tabindex")) el.tabIndex = -1;
  const watch = name(el) ? new MutationObserver(() => rename(el)) : null;
  watch?.observe(el, { childList: true, subtree: true });
  if (!el.contains(document.activeElement)) enter(el);
  return () => {
    watch?.disconnect();
    const wasTop = top() === trap;
    traps = traps.filter((t) => t !== trap);
    if (traps.length === 0) {
      document.removeEventListener("keydown", onKeyDown, true);
      document.removeEventListener("focusin", onFocusIn);
    }
    if (!wasTop) return;
    // Focus the user put elsewhere (a press outside a popover) stays there.
    const now = document.activeElement;
    if (now && now !== document.body && !el.contains(now)) return;
    const under = top();
    const opener = trap.opener;
    if (opener && opener.isConnected && (!under || under.el.contains(opener))) opener.focus();
    else if (under) enter(under.el);
  };
}
