import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../lib/ipc", () => import("../test/bridge"));

import { invoke } from "../lib/ipc";
import { answers, resetBridge } from "../test/bridge";
import { DEFAULT_CONFIG, useConfig, withPageChanges } from "./config";
import { useUi } from "./ui";

beforeEach(() => {
  resetBridge();
  useConfig.setState({ config: DEFAULT_CONFIG, loaded: false, startFailure: null });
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

describe("configuration save", () => {
  // A back end that keeps the configuration: update_integration changes its
  // integrations section, update_config replaces the whole of it.
  function backEnd(start: Record<string, unknown>) {
    let saved: Record<string, unknown> = structuredClone(start);
    answers.set("get_config", () => structuredClone(saved) as never);
    answers.set("update_config", ({ config }) => {
      saved = structuredClone(config) as Record<string, unknown>;
      return null as never;
    });
    answers.set("update_integration", ({ integration, enabled }) => {
      const integrations = { ...(saved.integrations as Record<string, unknown>), [`${integration}_enabled`]: enabled };
      saved = { ...saved, integrations };
      return null as never;
    });
    return () => saved;
  }

  it("keeps what another command changed after the page loaded its copy", async () => {
    const saved = backEnd({
      ...DEFAULT_CONFIG,
      integrations: { teams_enabled: false, outlook_enabled: false },
      ai_models: { active_model_id: "modelo-a" },
      max_file_size_mb: 50,
    });
    await useConfig.getState().load();
    // Meanwhile another command switches Teams on.
    await invoke("update_integration", { integration: "teams", enabled: true });
    // The settings view saves from the copy it loaded at start.
    const { config } = useConfig.getState();
    expect(await useConfig.getState().save({ ...config, max_file_size_mb: 80 })).toBe(true);
    expect(saved().integrations).toEqual({ teams_enabled: true, outlook_enabled: false });
    expect(saved().max_file_size_mb).toBe(80);
    expect(saved().ai_models).toEqual({ active_model_id: "modelo-a" });
    expect(useConfig.getState().config.integrations).toEqual({ teams_enabled: true, outlook_enabled: false });
  });

  it("changes only the members the user changed inside a section", async () => {
    const saved = backEnd({ ...DEFAULT_CONFIG, integrations: { teams_enabled: false, outlook_enabled: false } });
    await useConfig.getState().load();
    await invoke("update_integration", { integration: "teams", enabled: true });
    const { config } = useConfig.getState();
    const integrations = { ...(config.integrations as Record<string, unknown>), outlook_enabled: true };
    await useConfig.getState().save({ ...config, integrations });
    expect(saved().integrations).toEqual({ teams_enabled: true, outlook_enabled: true });
  });

  it("sends what it read with its change, so a change landing between the two calls stays", async () => {
    // The back end lays over its copy only what differs between `base` and `config`.
    let saved: Record<string, unknown> = { ...DEFAULT_CONFIG, ai_models: { custom_models: [] } };
    let reads = 0;
    answers.set("get_config", () => {
      const read = structuredClone(saved);
      // Another command adds a model right after the save's read is answered.
      if (++reads === 2) saved = { ...saved, ai_models: { custom_models: ["modelo-nuevo"] } };
      return read as never;
    });
    answers.set("update_config", ({ config, base }) => {
      saved = (base ? withPageChanges<unknown>(saved, base, config) : structuredClone(config)) as Record<string, unknown>;
      return null as never;
    });
    await useConfig.getState().load();
    const { config } = useConfig.getState();
    expect(await useConfig.getState().save({ ...config, survey_last_shown_at: 1700000000 })).toBe(true);
    expect(saved.ai_models).toEqual({ custom_models: ["modelo-nuevo"] });
    expect(saved.survey_last_shown_at).toBe(1700000000);
  });
});
