// Models the chat can use: the back end's system models and the user's own.
import { create } from "zustand";
import { invoke } from "../lib/ipc";
import { errorText, isMissingCommand } from "../lib/errors";
import { logger } from "../lib/logger";

export interface ModelEntry {
  id: string;
  name: string;
  model_id: string;
  is_system?: boolean;
  supports_reasoning?: boolean;
  max_context_window?: number | null;
  max_output_tokens?: number | null;
  [key: string]: unknown;
}

export const CUSTOM_PREFIX = "custom-";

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

// The selector's value for the current state.
export function selectedValue(s: Pick<ModelsState, "activeCustom" | "selectedSystem">): string {
  return s.activeCustom ? `${CUSTOM_PREFIX}${s.activeCustom.id}` : s.selectedSystem;
}

async function quiet<T>(command: string, fallback: T): Promise<T> {
  try {
    return (await invoke<T>(command)) ?? fallback;
  } catch (error) {
    if (!isMissingCommand(error)) logger.warn("models", `${command} failed`, errorText(error));
    return fallback;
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
      quiet<string>("get_azure_model", "gpt-4o"),
      quiet<ModelEntry[]>("get_system_ai_models", []),
      quiet<ModelEntry | null>("get_active_model_entry", null),
    ]);
    set({ selectedSystem: entry?.is_system ? entry.model_id : azure, systemModels: system, activeEntry: entry });
    await get().reloadCustom();
  },

  async reloadCustom() {
    const [custom, active] = await Promise.all([
      quiet<ModelEntry[]>("get_custom_ai_models", []),
      quiet<ModelEntry | null>("get_active_custom_model", null),
    ]);
    set({ customModels: custom, activeCustom: active });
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
      set({ activeEntry: await quiet<ModelEntry | null>("get_active_model_entry", null) });
    } finally {
      set({ switching: false });
    }
  },
}));
