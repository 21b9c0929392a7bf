// Generation settings of the composer, kept per model in local storage.
import { create } from "zustand";
import { GENERATION_KEY_PREFIX, STORAGE_KEYS } from "../lib/storage";

export interface GenerationConfig {
  temperature: number;
  max_tokens: number | null;
  context_window: number | null;
  top_p: number | null;
  top_k: number | null;
  repeat_penalty: number | null;
}

export const DEFAULT_GENERATION: GenerationConfig = {
  temperature: 0.7,
  max_tokens: null,
  context_window: null,
  top_p: null,
  top_k: null,
  repeat_penalty: null,
};

export const GENERATION_PREFIX = GENERATION_KEY_PREFIX;
export const GENERATION_FALLBACK_KEY = STORAGE_KEYS.generation;
export const MIN_RECOMMENDED_CONTEXT = 4096;

export type ModelRef = { kind: "custom"; id: string } | { kind: "azure"; name: string } | null;

export function storageKey(model: ModelRef): string {
  if (!model) return GENERATION_FALLBACK_KEY;
  return model.kind === "custom" ? `${GENERATION_PREFIX}custom_${model.id}` : `${GENERATION_PREFIX}azure_${model.name}`;
}

export interface Limits {
  maxOutput?: number | null;
  maxContext?: number | null;
}

export type Field = keyof GenerationConfig;

// Range and step of each field for a model.
export function fieldRange(field: Field, limits: Limits = {}): { min: number; max: number; step: number } {
  switch (field) {
    case "temperature":
      return { min: 0, max: 2, step: 0.1 };
    case "max_tokens":
      return { min: 256, max: limits.maxOutput || 32_768, step: 256 };
    case "context_window":
      return { min: 1024, max: limits.maxContext || 200_000, step: 1024 };
    case "top_p":
      return { min: 0, max: 1, step: 0.05 };
    case "top_k":
      return { min: 1, max: 100, step: 1 };
    case "repeat_penalty":
      return { min: 0, max: 2, step: 0.1 };
  }
}

// A typed value when its field loses focus: empty means "not set" (the
// temperature keeps its default), otherwise clamped to the range.
export function settle(field: Field, raw: string, limits: Limits = {}): number | null {
  const text = raw.trim();
  if (!text) return field === "temperature" ? DEFAULT_GENERATION.temperature : null;
  let value = Number(text.replace(",", "."));
  if (!Number.isFinite(value)) return field === "temperature" ? DEFAULT_GENERATION.temperature : null;
  const { min, max } = fieldRange(field, limits);
  value = Math.min(max, Math.max(min, value));
  return field === "top_k" ? Math.round(value) : value;
}

// What `send_chat` gets: the temperature always, the others when set.
// Reasoning models take the temperature fixed at 1 and no top P.
export function sendable(config: GenerationConfig, reasoning = false): Record<string, number> {
  const out: Record<string, number> = { temperature: reasoning ? 1 : config.temperature };
  for (const key of ["max_tokens", "context_window", "top_p", "top_k", "repeat_penalty"] as const) {
    if (reasoning && key === "top_p") continue;
    const value = config[key];
    if (value !== null && value !== undefined) out[key] = value;
  }
  return out;
}

function read(key: string, storage: Pick<Storage, "getItem">): GenerationConfig {
  try {
    const parsed = JSON.parse(storage.getItem(key) ?? "null") as Partial<GenerationConfig> | null;
    if (!parsed || typeof parsed !== "object") return { ...DEFAULT_GENERATION };
    const out = { ...DEFAULT_GENERATION };
    for (const k of Object.keys(DEFAULT_GENERATION) as Field[]) {
      const v = parsed[k];
      if (typeof v === "number" && Number.isFinite(v)) out[k] = v;
    }
    return out;
  } catch {
    return { ...DEFAULT_GENERATION };
  }
}

interface GenerationState {
  key: string;
  config: GenerationConfig;
  useModel(model: ModelRef): void;
  set(field: Field, value: number | null): void;
  reset(): void;
}

function storage(): Storage | null {
  return typeof localStorage === "undefined" ? null : localStorage;
}

export const useGeneration = create<GenerationState>((set, get) => ({
  key: GENERATION_FALLBACK_KEY,
  config: { ...DEFAULT_GENERATION },
  useModel(model) {
    const key = storageKey(model);
    if (key === get().key) return;
    const s = storage();
    set({ key, config: s ? read(key, s) : { ...DEFAULT_GENERATION } });
  },
  set(field, value) {
    const config = { ...get().config, [field]: field === "temperature" ? (value ?? DEFAULT_GENERATION.temperature) : value };
    storage()?.setItem(get().key, JSON.stringify(config));
    set({ config });
  },
  reset() {
    storage()?.removeItem(get().key);
    set({ config: { ...DEFAULT_GENERATION } });
  },
}));
