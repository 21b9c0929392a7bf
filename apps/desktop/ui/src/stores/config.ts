// The configuration object as the back end answers it, and the page's own
// appearance settings kept in local storage.
import { create } from "zustand";
import { invoke } from "../lib/ipc";
import type { Config } from "../lib/ipc_types";
import { errorText, startFailureText } from "../lib/errors";
import { logger } from "../lib/logger";
import { STORAGE_KEYS } from "../lib/storage";
import { toast } from "./ui";

export type { Config };

export const DEFAULT_CONFIG: Config = {
  api: { base_url: "", api_key: "", model: "gpt-4o", embedding_model: "text-embedding-ada-002" },
  folders: [],
  appearance: { theme: "auto", font_size: 14 },
  privacy: { telemetry_enabled: false },
  rag: {
    enabled: false,
    embeddings_ready: false,
    hybrid_search: true,
    max_results: 5,
    advanced_image_search: false,
    image_captioning_provider: "none",
    embedding_timeout_secs: 120,
  },
  background_priority: "normal",
  auto_generate_embeddings: true,
  max_file_size_mb: 50,
  include_hidden_files: false,
  ignored_extensions: [".tmp", ".log", ".cache", ".DS_Store"],
  auto_indexing_enabled: true,
  survey_last_shown_at: null,
  voice: { enabled: false, stt_language: "es-MX", tts_voice: "es-MX-DaliaNeural", tts_speed: 1 },
  tool_permissions: { file_edits: "ask", shell_exec: "ask", block_sub_agents: false },
  // The PIN is never sent to the page; the back end answers it blank.
  advanced: {
    pin: "",
    system_prompt: "",
    mcp_tools: { mcp_localdb_files: true, mcp_ragops_main: true },
    api_endpoints: {},
  },
};

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (Array.isArray(a) && Array.isArray(b)) return a.length === b.length && a.every((x, i) => sameValue(x, b[i]));
  if (isRecord(a) && isRecord(b)) {
    const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
    return [...keys].every((k) => sameValue(a[k], b[k]));
  }
  return false;
}

// `fresh` (the back end's configuration now) with what the page changed from
// `base` (what it had loaded) to `next` laid over it, member by member:
// what another command changed meanwhile stays as that command left it.
export function withPageChanges<T>(fresh: T, base: T, next: T): T {
  if (!isRecord(fresh) || !isRecord(base) || !isRecord(next)) return sameValue(base, next) ? fresh : next;
  const out: Record<string, unknown> = { ...fresh };
  for (const key of Object.keys(next)) {
    if (!(key in fresh)) {
      if (!sameValue(base[key], next[key])) out[key] = next[key];
      continue;
    }
    out[key] = withPageChanges(fresh[key], base[key], next[key]);
  }
  return out as T;
}

interface ConfigState {
  config: Config;
  loaded: boolean;
  // Why the back end could not start, when it could not.
  startFailure: string | null;
  load(): Promise<void>;
  save(next: Config): Promise<boolean>;
}

export const useConfig = create<ConfigState>((set, get) => ({
  config: DEFAULT_CONFIG,
  loaded: false,
  startFailure: null,
  async load() {
    try {
      const { config_notices: notices, ...config } = await invoke("get_config");
      set({ config: { ...DEFAULT_CONFIG, ...config }, loaded: true });
      // A configuration file or a database set aside or mended at start: the user must know where it went.
      (notices ?? []).forEach((text, i) =>
        toast.warning("Aviso al iniciar", { id: `config-notice-${i}`, description: text, duration: Infinity }),
      );
    } catch (error) {
      const failed = startFailureText(error);
      if (failed !== null) set({ startFailure: failed });
      logger.warn("config", "Config load failed, using defaults", errorText(error));
    }
  },
  async save(next) {
    try {
      // Read again right before the write: the copy the page holds may be
      // older than a change another command made since.
      const { config_notices: _notices, ...current } = await invoke("get_config");
      const fresh = { ...DEFAULT_CONFIG, ...current };
      const merged = withPageChanges<Config>(fresh, get().config, next);
      // The back end lays over its own copy only what differs from `base`: a
      // change made between the read above and this write stays too.
      await invoke("update_config", { config: merged, base: fresh });
      set({ config: merged });
      return true;
    } catch (error) {
      logger.error("config", "Config save failed", errorText(error));
      return false;
    }
  },
}));

export type Theme = "light" | "dark" | "system";
export const THEME_KEY = STORAGE_KEYS.theme;
export const FONT_KEY = STORAGE_KEYS.fontSettings;

export function readTheme(storage: Pick<Storage, "getItem"> = localStorage): Theme {
  const value = storage.getItem(THEME_KEY);
  return value === "light" || value === "dark" || value === "system" ? value : "system";
}

export function readFontScale(storage: Pick<Storage, "getItem"> = localStorage): number {
  try {
    const parsed = JSON.parse(storage.getItem(FONT_KEY) ?? "null") as { scale?: unknown } | null;
    const scale = Number(parsed?.scale);
    return Number.isFinite(scale) && scale >= 0.5 && scale <= 2 ? scale : 1.1;
  } catch {
    return 1.1;
  }
}

export function applyTheme(theme: Theme): void {
  const root = document.documentElement;
  const dark = theme === "dark" || (theme === "system" && window.matchMedia?.("(prefers-color-scheme: dark)").matches);
  root.dataset.theme = dark ? "dark" : "light";
}

export function applyFontScale(scale: number): void {
  document.documentElement.style.setProperty("--scale", String(scale));
}

interface ThemeState {
  theme: Theme;
  setTheme(theme: Theme): void;
}

export const useTheme = create<ThemeState>((set) => ({
  theme: typeof localStorage === "undefined" ? "system" : readTheme(),
  setTheme(theme) {
    localStorage.setItem(THEME_KEY, theme);
    applyTheme(theme);
    set({ theme });
  },
}));

// "system" follows the desktop's dark-mode setting while the page runs.
export function followSystemTheme(): () => void {
  const media = window.matchMedia?.("(prefers-color-scheme: dark)");
  if (!media) return () => {};
  const onChange = () => {
    if (useTheme.getState().theme === "system") applyTheme("system");
  };
  media.addEventListener("change", onChange);
  return () => media.removeEventListener("change", onChange);
}
