// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../lib/ipc", () => import("../test/bridge"));

import { answers, called, Failure, resetBridge, type Given } from "../test/bridge";
import {
  chatName, countHeader, filterChats, oldestFirst, pendingEmbeddings, pinTitle, toggleChannel, toggleTeam, type Team, type TeamsChat,
} from "./logic";
import { messageArgs, resetPhotos, TEAMS_KEYS, userPhoto, useTeams } from "./store";

const team: Team = { id: "t1", display_name: "Proyecto Rioja", channels: [{ id: "c1", display_name: "General" }, { id: "c2", display_name: "Diseño" }] };

describe("choice for answers", () => {
  it.each([
    ["adding a team adds its channels", { teams: [], channels: ["x"] }, (c: { teams: string[]; channels: string[] }) => toggleTeam(c, team), { teams: ["t1"], channels: ["x", "c1", "c2"] }],
    ["removing a team removes its channels", { teams: ["t1"], channels: ["c1", "c2", "x"] }, (c: { teams: string[]; channels: string[] }) => toggleTeam(c, team), { teams: [], channels: ["x"] }],
    ["removing a channel removes its team", { teams: ["t1"], channels: ["c1", "c2"] }, (c: { teams: string[]; channels: string[] }) => toggleChannel(c, team, "c2"), { teams: [], channels: ["c1"] }],
    ["adding the last missing channel adds the team", { teams: [], channels: ["c1"] }, (c: { teams: string[]; channels: string[] }) => toggleChannel(c, team, "c2"), { teams: ["t1"], channels: ["c1", "c2"] }],
    ["adding one of two channels leaves the team out", { teams: [], channels: [] }, (c: { teams: string[]; channels: string[] }) => toggleChannel(c, team, "c1"), { teams: [], channels: ["c1"] }],
  ])("%s", (_, before, run, after) => {
    expect(run(before)).toEqual(after);
  });
});

describe("messages", () => {
  it.each([
    [{ kind: "team", id: "t1" }, { teamIds: ["t1"], channelIds: null, chatIds: null }],
    [{ kind: "channel", id: "c2" }, { teamIds: null, channelIds: ["c2"], chatIds: null }],
    [{ kind: "chat", id: "h1" }, { teamIds: null, channelIds: null, chatIds: ["h1"] }],
  ] as const)("a %j selection asks for its own messages", (sel, ids) => {
    expect(messageArgs(sel)).toEqual({ ...ids, page: 0, pageSize: 100 });
  });

  it("shows the newest page oldest first", () => {
    const list = [{ id: "b", created_date_time: "2026-05-02T10:00:00Z" }, { id: "a", created_date_time: "2026-05-01T10:00:00" }];
    expect(oldestFirst(list).map((m) => m.id)).toEqual(["a", "b"]);
  });

  it.each([
    [{ from_user_name: "Lía Mora", body_preview: "x".repeat(60) }, `Lía Mora: ${"x".repeat(50)}`],
    [{ from_user_name: "Lía Mora", body_preview: "", body_content: "<p>Hola <b>equipo</b></p>" }, "Lía Mora: Hola equipo"],
    [{ from_user_name: "Lía Mora", body_preview: null, body_content: "<img>" }, "Lía Mora: (mensaje vacío)"],
    [{ from_user_name: null, body_preview: "ok" }, "Desconocido: ok"],
  ])("pinned title of %j", (m, title) => {
    expect(pinTitle(m)).toBe(title);
  });

  it("loads the selection's messages and keeps the stored rows of a failed load out of view", async () => {
    resetBridge();
    answers.set("teams_get_messages", [{ id: "m2", created_date_time: "2026-05-02T00:00:00Z" }, { id: "m1", created_date_time: "2026-05-01T00:00:00Z" }]);
    await useTeams.getState().select({ kind: "channel", id: "c2" });
    expect(useTeams.getState().messages.map((m) => m.id)).toEqual(["m1", "m2"]);
    expect(localStorage.getItem(TEAMS_KEYS.viewChannel)).toBe("c2");
    answers.set("teams_get_messages", new Failure("Graph 500"));
    await useTeams.getState().select({ kind: "chat", id: "h1" });
    expect(useTeams.getState()).toMatchObject({ messages: [], error: "Graph 500" });
    expect(localStorage.getItem(TEAMS_KEYS.viewChannel)).toBeNull();
  });
});

describe("chats", () => {
  const chats: TeamsChat[] = [
    { id: "a", topic: null, members: ["Zoe Alba", "Iker Sol"], chat_type: "group", message_count: 3, messages_with_embeddings: 3 },
    { id: "b", topic: "Becas", chat_type: "oneOnOne", message_count: 9, messages_with_embeddings: 2 },
    { id: "c", topic: "Aulas", chat_type: "group", message_count: 0, messages_with_embeddings: 0 },
  ];
  it.each([
    [{ type: null, indexed: null, sort: "recent" }, ["a", "b", "c"]],
    [{ type: "group", indexed: null, sort: "recent" }, ["a", "c"]],
    [{ type: null, indexed: "with", sort: "recent" }, ["a"]],
    [{ type: null, indexed: "without", sort: "active" }, ["b", "c"]],
    [{ type: null, indexed: null, sort: "name" }, ["c", "b", "a"]],
  ] as const)("%j", (f, ids) => {
    expect(filterChats(chats, { ...f }).map((c) => c.id)).toEqual(ids);
  });

  it("names and headers", () => {
    expect(chatName(chats[0])).toBe("Zoe Alba, Iker Sol");
    expect(countHeader({ message_count: 9, messages_with_embeddings: 2 }, false)).toBe("9 mensajes · 2 con embeddings");
    expect(countHeader({ message_count: 9, messages_with_embeddings: 2 }, true)).toBe("9 mensajes · 2 indexados");
    expect(countHeader({ message_count: 4, messages_with_embeddings: 0 }, true)).toBe("4 mensajes");
  });

  it("pending embeddings are the included items with messages left to embed", () => {
    const withRag = chats.map((c) => ({ ...c, include_in_rag: true }));
    const t: Team = { ...team, channels: [{ id: "c1", display_name: "G", include_in_rag: true, message_count: 2, messages_with_embeddings: 1 }, { id: "c2", display_name: "D", include_in_rag: false, message_count: 5 }] };
    expect(pendingEmbeddings([t], withRag)).toEqual([{ kind: "chat", id: "b" }, { kind: "channel", id: "c1" }]);
  });
});

describe("store actions", () => {
  beforeEach(() => {
    resetBridge();
    resetPhotos();
    localStorage.clear();
    answers.set("teams_get_teams", [team]);
    answers.set("teams_get_chats", []);
    useTeams.setState({ rag: { teams: [], channels: [] }, ragChats: [], busy: {} });
  });

  it("choosing a team includes its channels and stores the choice", async () => {
    answers.set("teams_set_channel_rag_enabled", null);
    await useTeams.getState().chooseTeam(team);
    expect(called("teams_set_channel_rag_enabled").map((c) => c.args)).toEqual([{ channelId: "c1", enabled: true }, { channelId: "c2", enabled: true }]);
    expect(JSON.parse(localStorage.getItem(TEAMS_KEYS.ragTeams)!)).toEqual(["t1"]);
    await useTeams.getState().chooseChannel(team, "c1");
    expect(called("teams_set_channel_rag_enabled").at(-1)!.args).toEqual({ channelId: "c1", enabled: false });
    expect(useTeams.getState().rag).toEqual({ teams: [], channels: ["c2"] });
  });

  it("a busy item ignores further requests", async () => {
    let finish: (v: Given<"teams_generate_chat_embeddings">) => void = () => {};
    answers.set("teams_generate_chat_embeddings", () => new Promise((r) => (finish = r)));
    const first = useTeams.getState().embeddings("chat", "h1", "generate");
    await useTeams.getState().embeddings("chat", "h1", "generate");
    finish(3);
    await first;
    expect(called("teams_generate_chat_embeddings")).toHaveLength(1);
  });

  it("fetches a user's photo once, keeping a failure as no photo", async () => {
    answers.set("teams_get_user_photo", new Failure("404"));
    expect(await userPhoto("u1")).toBeNull();
    expect(await userPhoto("u1")).toBeNull();
    answers.set("teams_get_user_photo", "data:image/png;base64,AAAA");
    expect(await userPhoto("u2")).toBe("data:image/png;base64,AAAA");
    expect(called("teams_get_user_photo")).toHaveLength(2);
  });

  it.each([
    [false, "teams_fts_search"],
    [true, "teams_rag_search"],
  ] as const)("search by meaning=%s uses %s", async (semantic, command) => {
    answers.set(command, []);
    await useTeams.getState().search("beca", semantic);
    expect(called(command)[0].args).toEqual({ query: "beca" });
  });
});

describe("search hits", () => {
  it("a hit becomes a message with its id and text", async () => {
    const { fromHit } = await import("./store");
    expect(fromHit({
      message_id: "m9", source_type: "chat", source_name: "Becas", team_name: null, from_user_name: "Lía Mora",
      created_date_time: "2026-02-01T09:00:00Z", content_preview: "beca aprobada", score: 1, matched_keywords: [],
      web_url: "https://teams.brenlow.example/m9",
    })).toMatchObject({
      id: "m9", body_preview: "beca aprobada", from_user_name: "Lía Mora",
    });
  });
});
