// @vitest-environment jsdom
// Settings → OneNote counts its notebooks, sections and pages in words.
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../lib/ipc", () => import("../test/bridge"));

import { host, render } from "../test/mount";
import { answers, resetBridge } from "../test/bridge";
import { OneNoteSettings } from "./IntegrationTabs";
import { useIntegrations } from "../stores/integrations";
import { resetSync } from "../stores/sync";

beforeEach(() => {
  resetBridge();
  resetSync();
  useIntegrations.setState({ config: null, updating: null, pendingOAuth: null, error: null });
  answers.set("get_integrations_config", { onenote_enabled: true });
  answers.set("onenote_get_sync_config", { enabled_notebook_ids: [] });
  answers.set("onenote_list_notebooks", []);
});

describe("OneNote's counts", () => {
  it.each([
    [1, 1, 1, "1 libreta · 1 sección · 1 página · 1 con embeddings"],
    [2, 3, 0, "2 libretas · 3 secciones · 0 páginas · 1 con embeddings"],
  ])("%i notebooks, %i sections, %i pages", async (notebooks, sections, pages, text) => {
    answers.set("onenote_get_stats", { total_notebooks: notebooks, total_sections: sections, total_pages: pages, pages_with_embeddings: 1 });
    await render(<OneNoteSettings />);
    expect(host.querySelector("#onenote-stats")?.textContent).toBe(text);
  });
});
