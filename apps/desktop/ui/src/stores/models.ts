// Models the chat can use: the back end's system models and the user's own.
import { create } from "zustand";
import { invoke, type AnswerOf } from "../lib/ipc";
import type { ModelEntry, NoArgCommand } from "../lib/ipc_types";
import { errorText, isMissingCommand } from "../lib/errors";
import { logger } from "../lib/logger";

export type { ModelEntry };

// The capabilities of an entry: the back end sends them under `capabilities`.
export function capabilitiesOf(m: ModelEntry | null | undefined): {
  reasoning: boolean;
  maxContext: number | null;
  maxOutput: number | null;
} {
  const c = m?.capabilities;
  return {
    reasoning: c?.supports_reasoning === true,
    maxContext: typeof c?.max_context_window === "number" ? c.max_context_window : null,
    maxOutput: typeof c?.max_output_tokens === "number" ? c.max_output_tokens : null,
  };
}

export const CUSTOM_PREFIX = "custom-";

// What the header's picker shows: nothing before sign-in without models of
// one's own, a disabled picker that says there is no model yet for a
// signed-in user, else the choices.
export type PickerState = "hidden" | "empty" | "choices";
export function pickerState(systemCount: number, customCount: number, signedIn: boolean): PickerState {
  if (systemCount + customCount > 0) return "choices";
  return signedIn ? "empty" : "hidden";
}

interface ModelsState {
  systemModels: ModelEntry[];
  customModels: ModelEntry[];
  activeCustom: ModelEntry | null;
  activeEntry: ModelEntry | null;
  selectedSystem: string;
  switching: boolean;
  load(): Promise<void>;
  reloadCustom(): Promise<void>;
  choose(value: string): Promise<void>;
}

// The selector's value: the model the back end has active, or "" (no entry
// is active, "Selecciona un modelo") when its selection names no listed model.
type Listed = { id: string; model_id: string; is_system?: boolean };
export function selectedValue(s: {
  activeCustom: Listed | null;
  activeEntry: Listed | null;
  systemModels: Listed[];
  customModels: Listed[];
}): string {
  if (s.activeCustom && s.customModels.some((m) => m.id === s.activeCustom!.id)) {
    return `${CUSTOM_PREFIX}${s.activeCustom.id}`;
  }
  const entry = s.activeEntry;
  if (entry?.is_system && s.systemModels.some((m) => m.model_id === entry.model_id)) return entry.model_id;
  return "";
}

async function quiet<K extends NoArgCommand>(command: K, fallback: AnswerOf<K>): Promise<AnswerOf<K>> {
  try {
    return (await invoke(command)) ?? fallback;
  } catch (error) {
    if (!isMissingCommand(error)) logger.warn("models", `${command} failed`, errorText(error));
    return fallback;
  }
}

// The value of the one model listed, when there is exactly one.
export function onlyModel(s: { systemModels: Listed[]; customModels: Listed[] }): string | null {
  if (s.systemModels.length + s.customModels.length !== 1) return null;
  return s.customModels.length === 1 ? `${CUSTOM_PREFIX}${s.customModels[0]!.id}` : s.systemModels[0]!.model_id;
}

// A single model is the one in use: nobody has to pick it from a list of one.
async function adoptOnlyModel(): Promise<void> {
  const s = useModels.getState();
  const only = onlyModel(s);
  if (only === null || s.switching || selectedValue(s) !== "") return;
  try {
    await s.choose(only);
  } catch (error) {
    logger.warn("models", "Could not use the only model", errorText(error));
  }
}

export const useModels = create<ModelsState>((set, get) => ({
  systemModels: [],
  customModels: [],
  activeCustom: null,
  activeEntry: null,
  selectedSystem: "gpt-4o",
  switching: false,

  async load() {
    const [azure, system, entry] = await Promise.all([
      quiet("get_azure_model", "gpt-4o"),
      quiet("get_system_ai_models", []),
      quiet("get_active_model_entry", null),
    ]);
    set({ selectedSystem: entry?.is_system ? entry.model_id : azure, systemModels: system, activeEntry: entry });
    await get().reloadCustom();
  },

  async reloadCustom() {
    const [custom, active] = await Promise.all([
      quiet("get_custom_ai_models", []),
      quiet("get_active_custom_model", null),
    ]);
    set({ customModels: custom, activeCustom: active });
    await adoptOnlyModel();
  },

  async choose(value) {
    const s = get();
    if (s.switching || value === selectedValue(s)) return;
    set({ switching: true });
    try {
      if (value.startsWith(CUSTOM_PREFIX)) {
        const modelId = value.slice(CUSTOM_PREFIX.length);
        await invoke("switch_to_custom_model", { modelId });
        set({ activeCustom: s.customModels.find((m) => m.id === modelId) ?? null });
      } else {
        await invoke("switch_azure_model", { model: value });
        set({ selectedSystem: value, activeCustom: null });
      }
      set({ activeEntry: await quiet("get_active_model_entry", null) });
    } finally {
      set({ switching: false });
    }
  },
}));
