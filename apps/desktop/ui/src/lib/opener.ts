// Web addresses open in the system browser, never in the window. The
// back-end command does it where it exists; otherwise the page asks the
// window to go there, and the window's navigation rules refuse to leave the
// app and hand the address to the system opener instead.
import { invoke } from "./ipc";
import { errorText, isMissingCommand } from "./errors";
import { logger } from "./logger";

const WEB = /^https?:\/\/\S+$/i;

let navigate: (url: string) => void = (url) => window.location.assign(url);

// For tests: how the page asks the window to go to an address.
export function setNavigator(fn: (url: string) => void): void {
  navigate = fn;
}

// The shell's opener: what the sign-in uses for the authorisation address.
export function openWithSystem(url: string): void {
  if (!WEB.test(url)) {
    logger.warn("opener", "Refusing to open a non-web address");
    return;
  }
  navigate(url);
}

// A link of the page (answers, citations).
export async function openInBrowser(url: string): Promise<void> {
  try {
    await invoke("open_url_in_browser", { url });
  } catch (error) {
    if (isMissingCommand(error)) openWithSystem(url);
    else logger.warn("opener", "Could not open the link", errorText(error));
  }
}
