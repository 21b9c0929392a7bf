import { beforeEach, describe, expect, it } from "vitest";
import {
  DEFAULT_GENERATION,
  GENERATION_FALLBACK_KEY,
  sendable,
  settle,
  storageKey,
  useGeneration,
  type Field,
} from "./generation";

class MemoryStorage {
  items = new Map<string, string>();
  getItem(k: string) {
    return this.items.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.items.set(k, v);
  }
  removeItem(k: string) {
    this.items.delete(k);
  }
}

const store = new MemoryStorage();
(globalThis as Record<string, unknown>).localStorage = store;

beforeEach(() => {
  store.items.clear();
  useGeneration.setState({ key: GENERATION_FALLBACK_KEY, config: { ...DEFAULT_GENERATION } });
});

describe("generation settings", () => {
  it.each([
    [{ kind: "custom", id: "m1" } as const, "velmor_gen_cfg_custom_m1"],
    [{ kind: "azure", name: "modelo-prueba-1" } as const, "velmor_gen_cfg_azure_modelo-prueba-1"],
    [null, "velmor_generation_config"],
  ])("are kept under the model's key %#", (model, key) => {
    expect(storageKey(model)).toBe(key);
  });

  it.each<[Field, string, number | null, { maxOutput?: number; maxContext?: number }?]>([
    ["temperature", "3", 2],
    ["temperature", "", 0.7],
    ["temperature", "0,5", 0.5],
    ["max_tokens", "10", 256],
    ["max_tokens", "999999", 32768],
    ["max_tokens", "999999", 8000, { maxOutput: 8000 }],
    ["context_window", "999999", 200000],
    ["context_window", "", null],
    ["top_p", "-1", 0],
    ["top_k", "7.6", 8],
    ["top_k", "abc", null],
    ["repeat_penalty", "5", 2],
  ])("settles %s from %j to %j", (field, raw, expected, limits) => {
    expect(settle(field, raw, limits)).toBe(expected);
  });

  it("sends the temperature always and the rest only when set", () => {
    const config = { ...DEFAULT_GENERATION, max_tokens: 1024, top_p: 0.9 };
    expect(sendable(config)).toEqual({ temperature: 0.7, max_tokens: 1024, top_p: 0.9 });
    expect(sendable(config, true)).toEqual({ temperature: 1, max_tokens: 1024 });
  });

  it("switching the model loads that model's settings", () => {
    const g = useGeneration.getState();
    g.useModel({ kind: "custom", id: "a" });
    useGeneration.getState().set("max_tokens", 2048);
    useGeneration.getState().useModel({ kind: "custom", id: "b" });
    expect(useGeneration.getState().config.max_tokens).toBeNull();
    useGeneration.getState().useModel({ kind: "custom", id: "a" });
    expect(useGeneration.getState().config.max_tokens).toBe(2048);
    useGeneration.getState().reset();
    expect(store.getItem("velmor_gen_cfg_custom_a")).toBeNull();
    expect(useGeneration.getState().config).toEqual(DEFAULT_GENERATION);
  });
});
