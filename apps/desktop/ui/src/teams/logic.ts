// Teams rules without a store: the choice for answers, message order,
// pinned titles, chat filters and headers.
import { parseDate } from "../lib/dates";

export interface TeamsChannel {
  id: string;
  team_id?: string;
  display_name: string;
  include_in_rag?: boolean;
  message_count?: number;
  messages_with_embeddings?: number;
}

export interface Team {
  id: string;
  display_name: string;
  include_in_rag?: boolean;
  channels: TeamsChannel[];
}

export interface TeamsChat {
  id: string;
  topic?: string | null;
  members?: (string | { display_name?: string | null; name?: string | null })[] | null;
  chat_type?: string | null;
  include_in_rag?: boolean;
  message_count?: number;
  messages_with_embeddings?: number;
  last_message_preview?: string | null;
}

export interface TeamsMessage {
  id: string;
  source_type?: string;
  source_id?: string;
  source_name?: string | null;
  team_name?: string | null;
  from_user_id?: string | null;
  from_user_name?: string | null;
  body_preview?: string | null;
  body_content?: string | null;
  created_date_time?: string;
  has_embeddings?: boolean;
  web_url?: string | null;
}

export interface RagChoice {
  teams: string[];
  channels: string[];
}

const without = (list: string[], drop: string[]) => list.filter((x) => !drop.includes(x));
const withAll = (list: string[], add: string[]) => [...list, ...add.filter((x) => !list.includes(x))];

// A team goes in or out with all its channels.
export function toggleTeam(choice: RagChoice, team: Team): RagChoice {
  const channelIds = team.channels.map((c) => c.id);
  if (choice.teams.includes(team.id)) return { teams: without(choice.teams, [team.id]), channels: without(choice.channels, channelIds) };
  return { teams: [...choice.teams, team.id], channels: withAll(choice.channels, channelIds) };
}

// Removing a channel removes its team; adding the last missing one adds it.
export function toggleChannel(choice: RagChoice, team: Team, channelId: string): RagChoice {
  if (choice.channels.includes(channelId)) {
    return { teams: without(choice.teams, [team.id]), channels: without(choice.channels, [channelId]) };
  }
  const channels = [...choice.channels, channelId];
  const complete = team.channels.every((c) => channels.includes(c.id));
  return { teams: complete && !choice.teams.includes(team.id) ? [...choice.teams, team.id] : choice.teams, channels };
}

export function oldestFirst(messages: TeamsMessage[]): TeamsMessage[] {
  const at = (m: TeamsMessage) => parseDate(m.created_date_time) ?? 0;
  return [...messages].sort((a, b) => at(a) - at(b));
}

export function plainText(html: string): string {
  return html.replace(/<[^>]*>/g, " ").replace(/&nbsp;/g, " ").replace(/\s+/g, " ").trim();
}

export function messageText(m: Pick<TeamsMessage, "body_preview" | "body_content">): string {
  return (m.body_preview ?? "").trim() || plainText(m.body_content ?? "");
}

export function pinTitle(m: Pick<TeamsMessage, "from_user_name" | "body_preview" | "body_content">): string {
  const text = Array.from(messageText(m)).slice(0, 50).join("");
  return `${m.from_user_name || "Desconocido"}: ${text || "(mensaje vacío)"}`;
}

export function memberNames(chat: Pick<TeamsChat, "members">): string[] {
  return (chat.members ?? [])
    .map((m) => (typeof m === "string" ? m : m.display_name || m.name || ""))
    .filter((n) => n !== "");
}

export function chatName(chat: TeamsChat): string {
  return chat.topic || memberNames(chat).join(", ") || "Chat";
}

export function fullyEmbedded(c: { message_count?: number; messages_with_embeddings?: number }): boolean {
  const n = c.message_count ?? 0;
  return n > 0 && (c.messages_with_embeddings ?? 0) >= n;
}

export interface ChatFilters {
  type: string | null;
  indexed: "with" | "without" | null;
  sort: "recent" | "active" | "name";
}

export function filterChats(chats: TeamsChat[], f: ChatFilters, text = ""): TeamsChat[] {
  const needle = text.trim().toLowerCase();
  const out = chats.filter(
    (c) =>
      (f.type === null || c.chat_type === f.type) &&
      (f.indexed === null || (f.indexed === "with") === fullyEmbedded(c)) &&
      (!needle || chatName(c).toLowerCase().includes(needle)),
  );
  if (f.sort === "active") return [...out].sort((a, b) => (b.message_count ?? 0) - (a.message_count ?? 0));
  if (f.sort === "name") return [...out].sort((a, b) => chatName(a).localeCompare(chatName(b), "es"));
  return out; // the back end's order: most recent first
}

export function countHeader(c: { message_count?: number; messages_with_embeddings?: number }, channel: boolean): string {
  const n = c.message_count ?? 0;
  const e = c.messages_with_embeddings ?? 0;
  return `${n} mensajes${e > 0 ? ` · ${e} ${channel ? "indexados" : "con embeddings"}` : ""}`;
}

// Included chats and channels with messages still to embed, in list order.
export function pendingEmbeddings(teams: Team[], chats: TeamsChat[]): { kind: "chat" | "channel"; id: string }[] {
  const pending = (c: { include_in_rag?: boolean; message_count?: number; messages_with_embeddings?: number }) =>
    c.include_in_rag === true && (c.message_count ?? 0) > 0 && (c.messages_with_embeddings ?? 0) < (c.message_count ?? 0);
  return [
    ...chats.filter(pending).map((c) => ({ kind: "chat" as const, id: c.id })),
    ...teams.flatMap((t) => t.channels.filter(pending).map((c) => ({ kind: "channel" as const, id: c.id }))),
  ];
}
