import { describe, expect, it } from "vitest";
import { DEFAULT_CONFIG, type Config } from "../stores/config";
import {
  EMPTY_MODEL_FORM,
  connectionTest,
  endpointAfterProviderChange,
  formFromStored,
  modelFormProblem,
  providerFromStored,
  providerOptions,
  readToolPermissions,
  suggestedEndpoint,
  withToolPermissions,
} from "./logic";

describe("custom model form", () => {
  const filled = { ...EMPTY_MODEL_FORM, name: "Mío", endpoint: "http://127.0.0.1:1234/v1", modelId: "modelo-local-1" };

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

describe("editing a stored model", () => {
  const stored = (type: string, base_url: string) => ({
    id: "c1",
    name: "Local",
    model_id: "modelo-local-1",
    provider_config: { type, base_url, api_key: "", has_api_key: true },
    is_system: false,
    is_default: false,
    created_at: 1,
    capabilities: { supports_reasoning: true, max_context_window: null, max_output_tokens: null },
  });

  it.each([
    ["custom", "http://127.0.0.1:8080/v1", "custom"],
    ["open_a_i", "https://api.openai.com/v1", "openai"],
    ["azure_open_a_i", "https://r.openai.azure.com", "azure"],
    ["lm_studio", "http://127.0.0.1:1234/v1", "lmstudio"],
  ])("a %s entry opens with its provider and address", (type, endpoint, provider) => {
    const form = formFromStored(stored(type, endpoint));
    expect(form).toEqual({ name: "Local", provider, endpoint, apiKey: "", modelId: "modelo-local-1", supportsReasoning: true });
    expect(providerOptions(form.provider).map((p) => p.value)).toContain(provider);
  });

  it("offers only the four providers for a new model", () => {
    expect(providerOptions("openai").map((p) => p.value)).toEqual(["openai", "azure", "anthropic", "lmstudio"]);
  });
});

describe("connection test", () => {
  const filled = { ...EMPTY_MODEL_FORM, name: "Mío", endpoint: " http://127.0.0.1:1234/v1 ", modelId: "modelo-local-1" };
  const base = { endpoint: "http://127.0.0.1:1234/v1", modelId: "modelo-local-1", provider: "openai" };

  it.each([
    ["an empty new form sends nothing", { ...EMPTY_MODEL_FORM, endpoint: suggestedEndpoint("openai") }, null,
      { problem: "Completa el nombre, el endpoint y el Model ID." }],
    ["a new form without the required key sends nothing", filled, null,
      { problem: "La API Key es obligatoria para este proveedor." }],
    ["a new form sends its key", { ...filled, apiKey: "sk-new" }, null, { args: { ...base, apiKey: "sk-new" } }],
    ["an edit with the key untouched names the stored entry", filled, "c1",
      { args: { ...base, apiKey: "", modelEntryId: "c1" } }],
    ["an edit with a typed key sends it", { ...filled, apiKey: "sk-new" }, "c1", { args: { ...base, apiKey: "sk-new" } }],
  ])("%s", (_, form, editing, planned) => {
    expect(connectionTest(form, editing)).toEqual(planned);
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
