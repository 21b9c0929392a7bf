// Rules of the settings forms that do not depend on the screen.
import type { Config } from "../stores/config";
import type { ArgsOf } from "../lib/ipc";
import type { ModelEntry } from "../lib/ipc_types";
import { capabilitiesOf } from "../stores/models";

export type Provider = "openai" | "azure" | "anthropic" | "lmstudio" | "ollama" | "vllm" | "custom";

export const PROVIDERS: { value: Provider; label: string }[] = [
  { value: "openai", label: "OpenAI" },
  { value: "azure", label: "Azure OpenAI" },
  { value: "anthropic", label: "Anthropic" },
  { value: "lmstudio", label: "LM Studio" },
];

// Kinds a stored model may have that a new one is not offered.
const STORED_ONLY: { value: Provider; label: string }[] = [
  { value: "ollama", label: "Ollama" },
  { value: "vllm", label: "vLLM" },
  { value: "custom", label: "Personalizado (compatible con OpenAI)" },
];

// The provider choices for a form: the offered ones, plus the stored kind
// being edited, so the form never shows another provider than the stored one.
export function providerOptions(current: Provider): { value: Provider; label: string }[] {
  const extra = STORED_ONLY.find((p) => p.value === current);
  return extra ? [...PROVIDERS, extra] : PROVIDERS;
}

const SUGGESTED: Record<Provider, string> = {
  openai: "https://api.openai.com/v1",
  azure: "https://<recurso>.openai.azure.com",
  anthropic: "https://api.anthropic.com/v1",
  lmstudio: "http://127.0.0.1:1234/v1",
  ollama: "http://127.0.0.1:11434/v1",
  vllm: "http://127.0.0.1:8000/v1",
  custom: "",
};

const LOCAL = new Set<Provider>(["lmstudio", "ollama", "vllm"]);

export function suggestedEndpoint(provider: Provider): string {
  return SUGGESTED[provider];
}

// The stored provider type as the form names it.
export function providerFromStored(type: string | null | undefined): Provider {
  // The back end writes "azure_open_a_i" and "open_a_i"; older files may hold
  // the other spellings.
  switch (type) {
    case "azure_open_ai":
    case "azure_open_a_i":
      return "azure";
    case "open_ai":
    case "open_a_i":
      return "openai";
    case "anthropic":
      return "anthropic";
    case "ollama":
      return "ollama";
    case "lm_studio":
    case "l_m_studio":
      return "lmstudio";
    case "vllm":
      return "vllm";
    default:
      return "custom";
  }
}

// Changing the provider replaces an empty or suggested endpoint; local
// servers always get their own address.
export function endpointAfterProviderChange(current: string, next: Provider): string {
  const wasSuggestion = current.trim() === "" || Object.values(SUGGESTED).includes(current.trim());
  return LOCAL.has(next) || wasSuggestion ? SUGGESTED[next] : current;
}

export interface ModelForm {
  name: string;
  provider: Provider;
  endpoint: string;
  apiKey: string;
  modelId: string;
  supportsReasoning: boolean;
}

export const EMPTY_MODEL_FORM: ModelForm = {
  name: "",
  provider: "openai",
  endpoint: "",
  apiKey: "",
  modelId: "",
  supportsReasoning: false,
};

// The edit form of a stored entry, as the back end sends it: where it is
// reached under `provider_config`, its capabilities under `capabilities`. The
// key is never sent; an empty field keeps the stored one.
export function formFromStored(m: ModelEntry): ModelForm {
  const provider = m.provider_config ?? {};
  return {
    name: m.name ?? "",
    provider: providerFromStored(provider.type),
    endpoint: provider.base_url ?? "",
    apiKey: "",
    modelId: m.model_id ?? "",
    supportsReasoning: capabilitiesOf(m).reasoning,
  };
}

// Answers the first problem of the form, or null. When editing, an empty
// key keeps the stored one.
export function modelFormProblem(form: ModelForm, editing: boolean): string | null {
  if (!form.name.trim() || !form.endpoint.trim() || !form.modelId.trim()) {
    return "Completa el nombre, el endpoint y el Model ID.";
  }
  const keyOptional = editing || form.provider === "ollama" || form.provider === "lmstudio";
  if (!keyOptional && !form.apiKey.trim()) return "La API Key es obligatoria para este proveedor.";
  return null;
}

// What "Probar conexión" sends, or the form's first problem: the same
// required fields as saving, so a half-filled form sends nothing. An edited
// entry's untouched key field tests with the key stored for that entry.
export function connectionTest(
  form: ModelForm,
  editing: string | null,
): { problem: string } | { args: ArgsOf<"test_custom_model_connection"> } {
  const problem = modelFormProblem(form, editing !== null);
  if (problem) return { problem };
  const keepKey = editing !== null && !form.apiKey.trim();
  const args: ArgsOf<"test_custom_model_connection"> = {
    endpoint: form.endpoint.trim(),
    apiKey: keepKey ? "" : form.apiKey,
    modelId: form.modelId.trim(),
    provider: form.provider,
  };
  if (keepKey) args.modelEntryId = editing;
  return { args };
}

export type Permission = "block" | "ask" | "allow";

export interface ToolPermissions {
  file_edits: Permission;
  shell_exec: Permission;
  block_sub_agents: boolean;
}

function permission(value: unknown): Permission {
  return value === "block" || value === "allow" ? value : "ask";
}

export function readToolPermissions(config: Partial<Config>): ToolPermissions {
  const raw = (config.tool_permissions ?? {}) as Partial<Record<keyof ToolPermissions, unknown>>;
  return {
    file_edits: permission(raw.file_edits),
    shell_exec: permission(raw.shell_exec),
    block_sub_agents: raw.block_sub_agents === true,
  };
}

export function withToolPermissions(config: Config, change: Partial<ToolPermissions>): Config {
  return { ...config, tool_permissions: { ...readToolPermissions(config), ...change } };
}
