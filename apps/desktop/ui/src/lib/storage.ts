// What the page keeps in the web view's local storage: every fixed key in one
// table, and readers and writers for which storage that is missing or
// refuses a write means "nothing stored" (the value lasts for this page only).

export const STORAGE_KEYS = {
  theme: "velmor-theme",
  fontSettings: "velmor-font-settings",
  notifications: "velmor_notifications",
  miniChat: "velmor_mini_chat_ui",
  pinnedContext: "velmor_chat_context",
  // Generation settings when no model is chosen; per model, the prefix below.
  generation: "velmor_generation_config",
  updatedFrom: "velmor_updated_from",
  sidebarOpen: "velmor-sidebar-open",
  calendar: {
    year: "calendar-view-year",
    month: "calendar-view-month",
    isoWeek: "calendar-view-iso-week",
    isoYear: "calendar-view-iso-year",
    day: "calendar-view-day",
  },
  teams: {
    ragTeams: "teams-rag-teams",
    ragChannels: "teams-rag-channels",
    ragChats: "teams-rag-chats",
    viewTeam: "teams-view-team",
    viewChannel: "teams-view-channel",
    viewChat: "teams-view-chat",
  },
  onenote: {
    ragNotebooks: "onenote-rag-notebooks",
    ragSections: "onenote-rag-sections",
    viewNotebook: "onenote-view-notebook",
    viewSection: "onenote-view-section",
  },
} as const;

// Generation settings of one model: this prefix, then the model.
export const GENERATION_KEY_PREFIX = "velmor_gen_cfg_";

export function readText(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

// A stored JSON list of texts; anything else reads as empty.
export function readList(key: string): string[] {
  try {
    const v = JSON.parse(localStorage.getItem(key) ?? "[]");
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}

export function readInt(key: string): number | null {
  const raw = readText(key);
  if (raw === null) return null;
  const n = Number.parseInt(raw, 10);
  return Number.isInteger(n) ? n : null;
}

// A list is stored as JSON; null removes the key.
export function writeText(key: string, value: string | string[] | null): void {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, Array.isArray(value) ? JSON.stringify(value) : value);
  } catch {
    // no storage
  }
}
