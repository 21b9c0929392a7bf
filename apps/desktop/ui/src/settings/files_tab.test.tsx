// @vitest-environment jsdom
// Settings → Mis Archivos follows the files runs the page did not start.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../lib/ipc", () => import("../test/bridge"));

import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { answers, resetBridge } from "../test/bridge";
import { FilesSettings } from "./LocalTabs";
import { eventHandlers, resetSync } from "../stores/sync";
import { useFiles } from "../files/store";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;

beforeEach(async () => {
  resetBridge();
  resetSync();
  useFiles.setState({ lastSyncAt: null });
  answers.set("get_config", { folders: [{ path: "/datos/clases", name: "clases" }], ignored_extensions: [] });
  host = document.createElement("div");
  document.body.appendChild(host);
  await act(async () => {
    root = createRoot(host);
    root.render(<FilesSettings />);
  });
});

afterEach(async () => {
  await act(async () => root.unmount());
  host.remove();
});

describe("Settings → Mis Archivos", () => {
  it("an automatic files run moves \"Última sincronización\" off \"Nunca\"", async () => {
    const hint = () => host.querySelector("[data-settings='files']")?.textContent ?? "";
    expect(hint()).toContain("Última sincronización: Nunca");
    await act(async () =>
      eventHandlers.completed({ integration: "files", success: true, items_synced: 1, items_deleted: 0, items_failed: 0, errors: [] }),
    );
    expect(hint()).toContain("Última sincronización: ");
    expect(hint()).not.toContain("Última sincronización: Nunca");
  });
});
