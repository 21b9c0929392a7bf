import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../lib/ipc", () => import("../test/bridge"));

import { answers, resetBridge } from "../test/bridge";
import { useConfig } from "./config";
import { useUi } from "./ui";

beforeEach(() => {
  resetBridge();
  useUi.setState({ toasts: [] });
});

describe("configuration load", () => {
  it.each([
    ["no notice shows nothing", undefined, []],
    ["each notice stays on screen until dismissed", ["Se guardó aparte como «config.json.broken-1»."], [
      "Se guardó aparte como «config.json.broken-1».",
    ]],
  ])("%s", async (_, notices, shown) => {
    answers.set("get_config", { developer_mode: true, ...(notices ? { config_notices: notices } : {}) });
    await useConfig.getState().load();
    const toasts = useUi.getState().toasts;
    expect(toasts.map((t) => t.description)).toEqual(shown);
    expect(toasts.every((t) => t.kind === "warning" && t.duration === Infinity)).toBe(true);
    // The notice is not a setting: it is never sent back with the record.
    expect(useConfig.getState().config).not.toHaveProperty("config_notices");
    expect(useConfig.getState().config.developer_mode).toBe(true);
  });

  it("a second load replaces the notice instead of stacking it", async () => {
    answers.set("get_config", { config_notices: ["uno"] });
    await useConfig.getState().load();
    await useConfig.getState().load();
    expect(useUi.getState().toasts).toHaveLength(1);
  });
});
