// @vitest-environment jsdom
// Settings → Mis Archivos follows the files runs the page did not start.
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../lib/ipc", () => import("../test/bridge"));

import { act } from "react";
import { host, render } from "../test/mount";
import { answers, resetBridge } from "../test/bridge";
import { FilesSettings } from "./LocalTabs";
import { eventHandlers, resetSync } from "../stores/sync";
import { useFiles } from "../files/store";

beforeEach(async () => {
  resetBridge();
  resetSync();
  useFiles.setState({ lastSyncAt: null });
  answers.set("get_config", { folders: [{ path: "/datos/clases", name: "clases" }], ignored_extensions: [] });
  await render(<FilesSettings />);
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
