// @vitest-environment jsdom
import { beforeEach, expect, it, vi } from "vitest";

vi.mock("../lib/ipc", () => import("../test/bridge"));

import { act } from "react";
import { host, render } from "../test/mount";
import { answers, resetBridge } from "../test/bridge";
import { MicrosoftEntries, NOT_ENABLED } from "./Nav";
import { useUi } from "../stores/ui";
import { useIntegrations } from "../stores/integrations";

beforeEach(() => {
  resetBridge();
  useUi.setState({ view: "chat" });
  useIntegrations.setState({ config: null });
});

it("greys out the Microsoft entries whose switch is off, and reads the switches when shown", async () => {
  answers.set("get_integrations_config", { onedrive_enabled: true, calendar_enabled: true, outlook_enabled: false, teams_enabled: false, onenote_enabled: true });
  await render(<MicrosoftEntries />);
  const entry = (id: string) => host.querySelector<HTMLButtonElement>(`#nav-${id}`)!;
  expect(["onedrive", "calendar", "teams", "outlook", "onenote"].map((id) => [id, entry(id).disabled])).toEqual([
    ["onedrive", false], ["calendar", false], ["teams", true], ["outlook", true], ["onenote", false],
  ]);
  expect(entry("outlook").title).toBe(NOT_ENABLED);
  expect(entry("outlook").textContent).toContain("Email");
  await act(async () => entry("outlook").click());
  expect(useUi.getState().view).toBe("chat");
  await act(async () => entry("calendar").click());
  expect(useUi.getState().view).toBe("calendar");
  await act(async () => entry("onedrive").click());
  expect(useUi.getState().view).toBe("onedrive");
});
