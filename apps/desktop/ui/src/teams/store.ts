// The Teams view: teams with channels, chats, the messages of the choice,
// searches, the choice for answers and embeddings per chat or channel.
import { create } from "zustand";
import { invoke } from "../lib/ipc";
import { errorText } from "../lib/errors";
import { logger } from "../lib/logger";
import { toast } from "../stores/ui";
import { readList, readText as readId, STORAGE_KEYS, writeText as write } from "../lib/storage";
import { oldestFirst, pendingEmbeddings, toggleChannel, toggleTeam, type RagChoice, type Team, type TeamsChat, type TeamsMessage } from "./logic";
import type { TeamsSearchHit } from "../lib/ipc_types";

export const TEAMS_KEYS = STORAGE_KEYS.teams;

export const MESSAGES_PAGE = 100;

// A search hit names its message and text its own way.
export function fromHit(h: TeamsSearchHit): TeamsMessage {
  return { ...h, id: h.message_id, body_preview: h.content_preview };
}

export type Selection = { kind: "team" | "channel" | "chat"; id: string } | null;

function restoreSelection(): Selection {
  const channel = readId(TEAMS_KEYS.viewChannel);
  if (channel) return { kind: "channel", id: channel };
  const team = readId(TEAMS_KEYS.viewTeam);
  if (team) return { kind: "team", id: team };
  const chat = readId(TEAMS_KEYS.viewChat);
  return chat ? { kind: "chat", id: chat } : null;
}

export function messageArgs(sel: Selection) {
  return {
    teamIds: sel?.kind === "team" ? [sel.id] : null,
    channelIds: sel?.kind === "channel" ? [sel.id] : null,
    chatIds: sel?.kind === "chat" ? [sel.id] : null,
    page: 0,
    pageSize: MESSAGES_PAGE,
  };
}

// Photos once per user for the page's life; a failure is kept as no photo.
const photos = new Map<string, Promise<string | null>>();

export function userPhoto(userId: string): Promise<string | null> {
  let p = photos.get(userId);
  if (!p) {
    p = invoke("teams_get_user_photo", { userId })
      .then((v) => (typeof v === "string" && v ? v : null))
      .catch(() => null);
    photos.set(userId, p);
  }
  return p;
}

export function resetPhotos(): void {
  photos.clear();
}

interface TeamsState {
  teams: Team[];
  chats: TeamsChat[];
  messages: TeamsMessage[];
  selection: Selection;
  rag: RagChoice;
  ragChats: string[];
  error: string | null;
  loading: boolean;
  query: string;
  semantic: boolean;
  results: TeamsMessage[] | null;
  busy: Record<string, boolean>;
  loadLists(): Promise<void>;
  select(sel: Selection): Promise<void>;
  search(query: string, semantic?: boolean): Promise<void>;
  chooseTeam(team: Team): Promise<void>;
  chooseChannel(team: Team, channelId: string): Promise<void>;
  chooseChat(chatId: string): Promise<void>;
  embeddings(kind: "chat" | "channel", id: string, action: "generate" | "delete" | "regenerate"): Promise<void>;
  generateAllPending(): Promise<void>;
}

const COMMANDS = {
  chat: { generate: "teams_generate_chat_embeddings", delete: "teams_delete_chat_embeddings", regenerate: "teams_regenerate_chat_embeddings" },
  channel: { generate: "teams_generate_channel_embeddings", delete: "teams_delete_channel_embeddings", regenerate: "teams_regenerate_channel_embeddings" },
} as const;

export const useTeams = create<TeamsState>((set, get) => {
  const setChannelRag = async (ids: string[], enabled: boolean) => {
    for (const channelId of ids) {
      try {
        await invoke("teams_set_channel_rag_enabled", { channelId, enabled });
      } catch (error) {
        logger.warn("teams", "Channel choice failed", errorText(error));
      }
    }
  };
  const applyRag = async (next: RagChoice) => {
    const before = get().rag;
    set({ rag: next });
    write(TEAMS_KEYS.ragTeams, next.teams);
    write(TEAMS_KEYS.ragChannels, next.channels);
    const added = next.channels.filter((c) => !before.channels.includes(c));
    const removed = before.channels.filter((c) => !next.channels.includes(c));
    await setChannelRag(added, true);
    await setChannelRag(removed, false);
    await get().loadLists();
  };
  return {
    teams: [],
    chats: [],
    messages: [],
    selection: restoreSelection(),
    rag: { teams: readList(TEAMS_KEYS.ragTeams), channels: readList(TEAMS_KEYS.ragChannels) },
    ragChats: readList(TEAMS_KEYS.ragChats),
    error: null,
    loading: false,
    query: "",
    semantic: false,
    results: null,
    busy: {},
    async loadLists() {
      try {
        const [teams, chats] = await Promise.all([invoke("teams_get_teams"), invoke("teams_get_chats")]);
        set({ teams: teams ?? [], chats: chats ?? [], error: null });
      } catch (error) {
        set({ teams: [], chats: [], error: errorText(error) });
      }
    },
    async select(sel) {
      set({ selection: sel, loading: true });
      write(TEAMS_KEYS.viewTeam, sel?.kind === "team" ? sel.id : null);
      write(TEAMS_KEYS.viewChannel, sel?.kind === "channel" ? sel.id : null);
      write(TEAMS_KEYS.viewChat, sel?.kind === "chat" ? sel.id : null);
      try {
        const list = (await invoke("teams_get_messages", messageArgs(sel))) ?? [];
        if (get().selection === sel) set({ messages: oldestFirst(list), error: null });
      } catch (error) {
        if (get().selection === sel) set({ messages: [], error: errorText(error) });
      } finally {
        if (get().selection === sel) set({ loading: false });
      }
    },
    async search(query, semantic = get().semantic) {
      set({ query, semantic });
      const text = query.trim();
      if (!text) {
        set({ results: null });
        return;
      }
      try {
        const hits = (await invoke(semantic ? "teams_rag_search" : "teams_fts_search", { query: text })) ?? [];
        const results = hits.map(fromHit);
        if (get().query === query && get().semantic === semantic) set({ results });
      } catch (error) {
        toast.error("Error al buscar", { description: errorText(error) });
        set({ results: [] });
      }
    },
    chooseTeam: (team) => applyRag(toggleTeam(get().rag, team)),
    chooseChannel: (team, channelId) => applyRag(toggleChannel(get().rag, team, channelId)),
    async chooseChat(chatId) {
      const on = !get().ragChats.includes(chatId);
      const ragChats = on ? [...get().ragChats, chatId] : get().ragChats.filter((c) => c !== chatId);
      set({ ragChats });
      write(TEAMS_KEYS.ragChats, ragChats);
      try {
        await invoke("teams_set_chat_rag_enabled", { chatId, enabled: on });
      } catch (error) {
        toast.error("No se pudo cambiar el chat", { description: errorText(error) });
      }
      await get().loadLists();
    },
    async embeddings(kind, id, action) {
      // An item already busy ignores further requests.
      if (get().busy[id]) return;
      set((s) => ({ busy: { ...s.busy, [id]: true } }));
      try {
        const command = COMMANDS[kind][action];
        if (kind === "chat") await invoke(command as (typeof COMMANDS)["chat"][typeof action], { chatId: id });
        else await invoke(command as (typeof COMMANDS)["channel"][typeof action], { channelId: id });
      } catch (error) {
        toast.error("Error en los embeddings", { description: errorText(error) });
      } finally {
        set((s) => ({ busy: { ...s.busy, [id]: false } }));
      }
      await get().loadLists();
    },
    async generateAllPending() {
      for (const item of pendingEmbeddings(get().teams, get().chats)) await get().embeddings(item.kind, item.id, "generate");
    },
  };
});
