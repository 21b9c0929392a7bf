import { describe, expect, it } from "vitest";
import { DEFAULT_CONFIG, type Config } from "../stores/config";
import {
  EMPTY_MODEL_FORM,
  endpointAfterProviderChange,
  modelFormProblem,
  providerFromStored,
  readToolPermissions,
  suggestedEndpoint,
  withToolPermissions,
} from "./logic";

describe("custom model form", () => {
  const filled = { ...EMPTY_MODEL_FORM, name: "Mío", endpoint: "http://127.0.0.1:1234/v1", modelId: "qwen" };

  it.each([
    ["LM Studio without a key", { ...filled, provider: "lmstudio" as const }, false, null],
    ["OpenAI without a key", { ...filled, provider: "openai" as const }, false, "La API Key es obligatoria para este proveedor."],
    ["OpenAI edited without a new key", { ...filled, provider: "openai" as const }, true, null],
    ["no model id", { ...filled, modelId: " " }, false, "Completa el nombre, el endpoint y el Model ID."],
  ])("%s", (_, form, editing, problem) => {
    expect(modelFormProblem(form, editing)).toBe(problem);
  });

  it.each([
    ["azure_open_ai", "azure"],
    ["open_ai", "openai"],
    ["lm_studio", "lmstudio"],
    ["ollama", "ollama"],
    ["something", "custom"],
    [null, "custom"],
  ])("stored provider %j is %j in the form", (stored, provider) => {
    expect(providerFromStored(stored)).toBe(provider);
  });

  it.each([
    ["an empty field takes the suggestion", "", "anthropic", suggestedEndpoint("anthropic")],
    ["a suggestion is replaced", suggestedEndpoint("openai"), "anthropic", suggestedEndpoint("anthropic")],
    ["a typed address stays", "https://mi.proxy/v1", "anthropic", "https://mi.proxy/v1"],
    ["a local server always gets its address", "https://mi.proxy/v1", "lmstudio", "http://127.0.0.1:1234/v1"],
  ])("%s", (_, current, next, endpoint) => {
    expect(endpointAfterProviderChange(current, next as never)).toBe(endpoint);
  });
});

describe("tool permissions", () => {
  it("defaults missing or unknown values to asking", () => {
    const config = { ...DEFAULT_CONFIG, tool_permissions: { file_edits: "maybe" } } as unknown as Config;
    expect(readToolPermissions(config)).toEqual({ file_edits: "ask", shell_exec: "ask", block_sub_agents: false });
  });

  it("changes one permission and keeps the rest of the configuration", () => {
    const next = withToolPermissions(DEFAULT_CONFIG, { shell_exec: "block" });
    expect(next.tool_permissions).toEqual({ file_edits: "ask", shell_exec: "block", block_sub_agents: false });
    expect(next.api).toBe(DEFAULT_CONFIG.api);
  });
});
