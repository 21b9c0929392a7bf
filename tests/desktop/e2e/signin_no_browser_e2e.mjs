// End-to-end run of the real program under Xvfb on a desktop where no
// browser can be opened (xdg-open finds nothing to open the address with):
// the sign-in's dialog says so and shows the sign-in address, and opening
// that address elsewhere (here: fetched as a browser would) completes the
// sign-in. Screenshot to the artifacts folder.
//
// Usage (from CTest): private_bus.sh -- xvfb-run -a node signin_no_browser_e2e.mjs <velmor> <artifacts> <fake services>

import { execFileSync } from "node:child_process";
import { chmodSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { openApp, callCommand, check, clickElement, environment, runAndExit, saveScreenshot, scratchDir, shownElement,
  signInEnvironment, startKeyring, startSession, syncScript, typeInto, until, wd } from "./harness.mjs";

const [velmor, artifacts, fakeServices] = process.argv.slice(2);
if (!velmor || !artifacts || !fakeServices) {
  console.error("usage: signin_no_browser_e2e.mjs <velmor binary> <artifacts dir> <fake services>");
  process.exit(2);
}

await runAndExit("velmor-signin-no-browser-e2e-", async () => {
  const env = environment("signin");
  await signInEnvironment(env, fakeServices);
  // xdg-open as it ends on a desktop without a browser: status 3.
  const bin = join(scratchDir(), "no-browser");
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(bin, "xdg-open"), "#!/bin/sh\necho 'xdg-open: no method available for opening' >&2\nexit 3\n");
  chmodSync(join(bin, "xdg-open"), 0o755);
  env.PATH = `${bin}:${env.PATH}`;
  await startKeyring(env);

  const { sid, stop } = await startSession(env, velmor);
  try {
    await openApp(sid);
    await wd("POST", `/session/${sid}/url`, { url: "velmor://app/" });
    await typeInto(sid, "#signin-email", "usuaria.uno@alumnos.brenlow.example");
    await clickElement(sid, "#signin-submit");
    await shownElement(sid, "#signin-no-browser", 20000);
    const dialog = await syncScript(sid, `const d = document.getElementById('signin-waiting');
      return { text: d.textContent, url: document.getElementById('signin-url')?.value ?? '' };`);
    check(dialog.text.includes("No se pudo abrir el navegador") &&
      !dialog.text.includes("Se ha abierto una ventana en tu navegador"),
      "the dialog says that no browser could be opened", dialog.text);
    check(/^https?:\/\//.test(dialog.url), "the dialog shows the sign-in address to copy", dialog.url);
    await saveScreenshot(sid, artifacts, "velmor-signin-no-browser");

    // The user opens the address in a browser elsewhere.
    execFileSync("curl", ["-s", "-L", "-o", "/dev/null", "--max-time", "10", dialog.url]);
    const phase = await until("the application after the sign-in", async () =>
      (await syncScript(sid, "return document.querySelector('.app')?.dataset.phase;")) === "app", 40000)
      .catch(() => false);
    check(phase, "opening the shown address completes the sign-in");
  } finally {
    await stop();
  }
});
