import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../lib/ipc", () => import("../test/bridge"));

import { answers, called, resetBridge } from "../test/bridge";
import { activeSupportsReasoning } from "../chat/generation_model";
import { capabilitiesOf, selectedValue, useModels } from "./models";

const systemOne = { id: "system-modelo-prueba-1", name: "Modelo Prueba 1", model_id: "modelo-prueba-1", is_system: true };
const mini = { id: "system-mini", name: "Mini", model_id: "modelo-prueba-2", is_system: true };
const local = { id: "c1", name: "Local", model_id: "modelo-local-1" };
const second = { id: "c3", name: "Segundo", model_id: "modelo-local-2" };

beforeEach(async () => {
  resetBridge();
  answers.set("get_azure_model", "modelo-prueba-1");
  answers.set("get_system_ai_models", [systemOne, mini]);
  answers.set("get_active_model_entry", systemOne);
  answers.set("get_custom_ai_models", [local]);
  answers.set("get_active_custom_model", null);
  answers.set("switch_azure_model", null);
  answers.set("switch_to_custom_model", null);
  await useModels.getState().load();
});

describe("model selector", () => {
  it.each([
    ["the current system model does nothing", "modelo-prueba-1", [], []],
    ["another system model switches it", "modelo-prueba-2", [{ model: "modelo-prueba-2" }], []],
    ["a custom model switches to it by id", "custom-c1", [], [{ modelId: "c1" }]],
  ])("%s", async (_, value, azure, custom) => {
    await useModels.getState().choose(value);
    expect(called("switch_azure_model").map((c) => c.args)).toEqual(azure);
    expect(called("switch_to_custom_model").map((c) => c.args)).toEqual(custom);
  });

  it("switches back to a system model while a custom one is active", async () => {
    await useModels.getState().choose("custom-c1");
    await useModels.getState().choose("modelo-prueba-1");
    expect(called("switch_azure_model").map((c) => c.args)).toEqual([{ model: "modelo-prueba-1" }]);
    expect(useModels.getState().activeCustom).toBeNull();
  });

  it("loads empty lists when the back end has no model commands", async () => {
    resetBridge();
    await useModels.getState().load();
    expect(useModels.getState()).toMatchObject({ systemModels: [], customModels: [], selectedSystem: "gpt-4o" });
  });
});

describe("the selector shows what the back end has active", () => {
  const lists = { systemModels: [systemOne, mini], customModels: [local] };
  it.each([
    ["the active system entry", { ...lists, activeEntry: mini, activeCustom: null }, "modelo-prueba-2"],
    ["the active custom model", { ...lists, activeEntry: local, activeCustom: local }, "custom-c1"],
    ["nothing when no entry is active", { ...lists, activeEntry: null, activeCustom: null }, ""],
    ["nothing when only custom models are listed", { systemModels: [], customModels: [local], activeEntry: null, activeCustom: null }, ""],
    ["nothing when the active system entry is not listed", { ...lists, systemModels: [mini], activeEntry: systemOne, activeCustom: null }, ""],
    ["nothing when the active custom model was removed", { ...lists, customModels: [], activeEntry: local, activeCustom: local }, ""],
  ])("%s", (_, state, value) => {
    expect(selectedValue(state)).toBe(value);
  });

  it("a first choice while nothing is active activates it through the back end", async () => {
    resetBridge();
    answers.set("get_azure_model", "modelo-prueba-1");
    answers.set("get_system_ai_models", []);
    answers.set("get_active_model_entry", null);
    answers.set("get_custom_ai_models", [local, second]);
    answers.set("get_active_custom_model", null);
    answers.set("switch_to_custom_model", null);
    await useModels.getState().load();
    expect(selectedValue(useModels.getState())).toBe("");
    await useModels.getState().choose("custom-c1");
    expect(called("switch_to_custom_model").map((c) => c.args)).toEqual([{ modelId: "c1" }]);
    expect(selectedValue(useModels.getState())).toBe("custom-c1");
  });
});

describe("a single model is the one in use", () => {
  it.each([
    ["one custom model", [], [local], { switch_to_custom_model: [{ modelId: "c1" }], switch_azure_model: [] }, "custom-c1"],
    ["one system model", [mini], [], { switch_to_custom_model: [], switch_azure_model: [{ model: "modelo-prueba-2" }] }, "modelo-prueba-2"],
  ])("%s with nothing active is switched to", async (_, system, custom, switched, value) => {
    resetBridge();
    answers.set("get_azure_model", "modelo-prueba-1");
    answers.set("get_system_ai_models", system);
    answers.set("get_active_model_entry", null);
    answers.set("get_custom_ai_models", custom);
    answers.set("get_active_custom_model", null);
    answers.set("switch_to_custom_model", null);
    answers.set("switch_azure_model", null);
    // The back end answers the switched-to entry from then on.
    answers.set("get_active_model_entry", () => (called("switch_azure_model").length > 0 ? mini : null));
    await useModels.getState().load();
    expect(called("switch_to_custom_model").map((c) => c.args)).toEqual(switched.switch_to_custom_model);
    expect(called("switch_azure_model").map((c) => c.args)).toEqual(switched.switch_azure_model);
    expect(selectedValue(useModels.getState())).toBe(value);
  });

  it.each([
    ["two models leave the choice to the user", [local, second], null],
    ["an active model stays", [local], local],
  ])("%s", async (_, custom, active) => {
    resetBridge();
    answers.set("get_azure_model", "modelo-prueba-1");
    answers.set("get_system_ai_models", []);
    answers.set("get_active_model_entry", active);
    answers.set("get_custom_ai_models", custom);
    answers.set("get_active_custom_model", active);
    answers.set("switch_to_custom_model", null);
    await useModels.getState().load();
    expect(called("switch_to_custom_model")).toHaveLength(0);
  });
});

// The back end sends what a model can do under `capabilities`; the chat's
// reasoning switch and context gauge read it there.
describe("capabilities of the active model", () => {
  const reasoner = {
    id: "c2",
    name: "Razonador",
    model_id: "modelo-razonador-1",
    provider_config: { type: "open_a_i", base_url: "http://127.0.0.1:1/v1", has_api_key: true },
    capabilities: { supports_reasoning: true, max_context_window: 200000, max_output_tokens: 8192 },
  };
  it.each([
    ["a custom model", { custom: reasoner, entry: null }, { reasoning: true, maxContext: 200000, maxOutput: 8192 }],
    [
      "a system model",
      { custom: null, entry: { ...systemOne, capabilities: { supports_reasoning: false, max_context_window: 128000, max_output_tokens: null } } },
      { reasoning: false, maxContext: 128000, maxOutput: null },
    ],
    ["an entry without capabilities", { custom: local, entry: null }, { reasoning: false, maxContext: null, maxOutput: null }],
  ])("%s", async (_, active, expected) => {
    answers.set("get_custom_ai_models", [local, reasoner]);
    answers.set("get_active_custom_model", active.custom);
    answers.set("get_active_model_entry", active.entry ?? active.custom);
    await useModels.getState().load();
    const s = useModels.getState();
    expect(capabilitiesOf(s.activeCustom ?? s.activeEntry)).toEqual(expected);
    expect(activeSupportsReasoning()).toBe(expected.reasoning);
  });
});
