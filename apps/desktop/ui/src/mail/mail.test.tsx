// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../lib/ipc", () => import("../test/bridge"));

import { act } from "react";
import { host, render } from "../test/mount";
import { answers, called, Failure, resetBridge } from "../test/bridge";
import { applyMailFilters, MAIL_WEB_URL, noFilters, oneAtATime, outlookLink, PAGE, useMail } from "./store";
import { MailView } from "./MailView";
import { useUi } from "../stores/ui";
import type { MailItem as StoredMail } from "../lib/ipc_types";

// Shaped as the back end answers a stored message, usable as the page's record too.
const mail = (i: number, extra: Partial<StoredMail> = {}) => ({
  message_id: `m${i}`, subject: `Asunto ${i}`, from_name: "Ana Prieto", received_datetime: `2026-05-${String(10 + (i % 10)).padStart(2, "0")}T10:00:00`,
  is_read: false, has_attachments: false, has_embeddings: true, folder_id: "inbox", importance: "normal", ...extra,
});
const page = (from: number, n: number) => Array.from({ length: n }, (_, i) => mail(from + i));

beforeEach(() => {
  resetBridge();
  useUi.setState({ toasts: [] });
  useMail.setState({ messages: [], hasMore: false, results: null, query: "", semantic: false, open: null, error: null, filters: noFilters(), folderId: null });
});

describe("mail list", () => {
  it("loads pages of 50 while a page came back full", async () => {
    answers.set("email_get_local_emails", ({ skip }: Record<string, unknown>) => (skip === 0 ? page(0, PAGE) : page(PAGE, 7)));
    await useMail.getState().load();
    expect(useMail.getState().hasMore).toBe(true);
    await useMail.getState().more();
    expect(called("email_get_local_emails").map((c) => c.args)).toEqual([
      { limit: 50, skip: 0, folderId: null },
      { limit: 50, skip: 50, folderId: null },
    ]);
    expect(useMail.getState()).toMatchObject({ hasMore: false });
    expect(useMail.getState().messages).toHaveLength(57);
    await useMail.getState().more();
    expect(called("email_get_local_emails")).toHaveLength(2);
  });

  it("a failed load shows its error and empties the list", async () => {
    useMail.setState({ messages: [mail(1)] });
    answers.set("email_get_local_emails", new Failure("database is locked"));
    await useMail.getState().load();
    expect(useMail.getState()).toMatchObject({ messages: [], error: "database is locked" });
  });

  it.each([
    [false, "email_fts_search"],
    [true, "email_rag_search"],
  ] as const)("a search by meaning=%s calls %s with limit 50", async (semantic, command) => {
    answers.set(command, [mail(3)]);
    await useMail.getState().search("  acta ", semantic);
    expect(called(command)[0].args).toEqual({ query: "acta", limit: 50 });
    expect(useMail.getState().results).toHaveLength(1);
  });

  it("filters read state and attachments one at a time and sorts by date", () => {
    const list = [mail(1, { is_read: true }), mail(2, { has_attachments: true }), mail(3, { is_read: true, has_attachments: true, importance: "high" })];
    const ids = (f: Partial<ReturnType<typeof noFilters>>) => applyMailFilters(list, { ...noFilters(), ...f }).map((m) => m.message_id);
    expect(ids({})).toEqual(["m3", "m2", "m1"]);
    expect(ids({ newestFirst: false })).toEqual(["m1", "m2", "m3"]);
    expect(ids({ read: "unread" })).toEqual(["m2"]);
    expect(ids({ attachments: "with", read: "read" })).toEqual(["m3"]);
    expect(ids({ importance: ["high"] })).toEqual(["m3"]);
    expect(oneAtATime<"read" | "unread">("read", "read")).toBeNull();
    expect(oneAtATime<"read" | "unread">("read", "unread")).toBe("unread");
  });

  it("opens Outlook at the message, else at the mail web address", () => {
    expect(outlookLink({ web_link: "https://mail.example/m1" })).toBe("https://mail.example/m1");
    expect(outlookLink({ web_link: null })).toBe(MAIL_WEB_URL);
  });
});

describe("mail view", () => {

  it("marks mail without embeddings and shows a hostile body without its active parts", async () => {
    answers.set("email_get_local_emails", [mail(1, { has_embeddings: false })]);
    answers.set("email_get_sync_status_local", { folders: [] });
    answers.set("open_url_in_browser", null);
    answers.set("email_get_content", {
      message_id: "m1",
      body_content:
        '<p>Hola</p><script>window.hit=1</script><img src=x onerror="window.hit=2"><a href="javascript:alert(1)">mal</a><iframe src="https://frame.example"></iframe><a id="ok" href="https://127.0.0.1:9/doc">doc</a>',
    });
    await render(<MailView />);
    expect(host.querySelector("[data-message=m1]")?.textContent).toContain("Pendiente de indexar");
    // The row is a button: the keyboard reaches and opens it.
    expect(host.querySelector("[data-message=m1]")?.tagName).toBe("BUTTON");
    await act(async () => host.querySelector<HTMLElement>("[data-message=m1]")!.click());
    const body = host.querySelector(".mail-body")!;
    expect(body.textContent).toContain("Hola");
    expect(body.querySelector("script, iframe, [onerror]")).toBeNull();
    expect(body.querySelector("img")?.getAttribute("alt")).toBe("");
    expect(body.querySelector("a:not([href])")?.textContent).toBe("mal");
    await act(async () => body.querySelector<HTMLAnchorElement>("#ok, a[href^='https']")!.click());
    expect(called("open_url_in_browser").map((c) => c.args)).toEqual([{ url: "https://127.0.0.1:9/doc" }]);
  });

  it("shows a subject's override neutralised and isolated, and keeps a right-to-left body's direction", async () => {
    answers.set("email_get_local_emails", [
      mail(1, { subject: "Factura pendiente \u202Efdp.exe", body_preview: "Vea el adjunto \u202Efdp.exe" }),
    ]);
    answers.set("email_get_sync_status_local", {
      folders: [{ id: "inbox", display_name: "Bandeja de entrada" }, { id: "notes", display_name: "Notas del curso" }],
    });
    answers.set("email_get_content", { message_id: "m1", subject: "Factura pendiente \u202Efdp.exe", body_content: '<p dir="rtl">שלום \u202Efdp.exe</p>' });
    await render(<MailView />);
    const row = host.querySelector("[data-message=m1]")!;
    expect(row.textContent).toContain("Factura pendiente fdp.exe");
    expect(row.textContent).not.toMatch(/[\u202A-\u202E\u2066-\u2069]/);
    for (const bdi of row.querySelectorAll("bdi")) expect(bdi.getAttribute("dir")).toBe("auto");
    expect(row.querySelectorAll("bdi").length).toBeGreaterThanOrEqual(3);
    await act(async () => host.querySelector<HTMLElement>("[data-message=m1]")!.click());
    const body = host.querySelector(".mail-body")!;
    expect(body.querySelector("p")?.getAttribute("dir")).toBe("rtl");
    expect(body.textContent).toBe("שלום fdp.exe");
    // Only a folder that Settings → Email can choose has a switch here.
    const switches = [...host.querySelectorAll<HTMLInputElement>('.side-panel input[type=checkbox][title]')];
    expect(switches.map((s) => s.disabled)).toEqual([false, true]);
  });
});

describe("mail folders", () => {
  it("a folder's choice, its own sync and the history length reach the back end", async () => {
    answers.set("email_set_folder_sync", null);
    answers.set("email_sync_folder", 2);
    answers.set("email_set_history_days", null);
    answers.set("email_get_sync_status_local", { folders: [{ id: "inbox", display_name: "Bandeja" }], history_days: 15 });
    answers.set("email_get_sync_config", { history_days: 15, sync_interval_minutes: 60, include_inbox: true, folders: [] });
    answers.set("email_update_sync_config", null);
    answers.set("email_get_local_emails", []);
    await useMail.getState().setFolderSync("inbox", true, false);
    await useMail.getState().syncFolder("inbox");
    await useMail.getState().setHistoryDays(30);
    expect(called("email_set_folder_sync")[0].args).toEqual({ folderId: "inbox", syncEnabled: true, includeInRag: false });
    expect(called("email_sync_folder")[0].args).toEqual({ folderId: "inbox" });
    // Saved in the mail settings, with what they held, and for the folder syncs.
    expect(called("email_update_sync_config").map((c) => c.args)).toEqual([
      { config: { history_days: 30, sync_interval_minutes: 60, include_inbox: true } },
    ]);
    expect(called("email_set_history_days").at(-1)?.args).toEqual({ days: 30 });
    expect(useMail.getState().historyDays).toBe(30);
    expect(useMail.getState().busyFolders.inbox).toBe(false);
  });
});

describe("mail synchronisation and status", () => {
  it("Sincronizar runs the full mail synchronisation, then reloads the list and the folders", async () => {
    let release: (n: number) => void = () => {};
    answers.set("email_sync_all", () => new Promise<number>((r) => (release = r)));
    answers.set("email_get_local_emails", [mail(1)]);
    answers.set("email_get_sync_status_local", { folders: [{ id: "inbox", display_name: "Bandeja" }], history_days: 30 });
    answers.set("email_get_sync_status", new Failure("Not authenticated"));
    const running = useMail.getState().syncAll();
    expect(useMail.getState().syncingAll).toBe(true);
    // A second press while it runs starts nothing.
    await useMail.getState().syncAll();
    release(3);
    await running;
    expect(called("email_sync_all")).toHaveLength(1);
    expect(useMail.getState().syncingAll).toBe(false);
    expect(useMail.getState().messages.map((m) => m.message_id)).toEqual(["m1"]);
    expect(useMail.getState().folders.map((f) => f.id)).toEqual(["inbox"]);
    expect(useUi.getState().toasts.at(-1)).toMatchObject({ kind: "success", title: "3 correos sincronizados" });
  });

  it("a failed synchronisation says so and ends", async () => {
    answers.set("email_sync_all", new Failure("Ya hay una sincronización de correos en progreso"));
    answers.set("email_get_local_emails", []);
    answers.set("email_get_sync_status_local", { folders: [] });
    await useMail.getState().syncAll();
    expect(useMail.getState().syncingAll).toBe(false);
    expect(useUi.getState().toasts.at(-1)).toMatchObject({
      kind: "error", title: "Error al sincronizar correos", description: "Ya hay una sincronización de correos en progreso",
    });
  });

  // The history shown is always the mail settings' (15 here), whatever the
  // status rows hold; the folder syncs' window is brought in step.
  it.each([
    ["the mailbox's own list wins", { folders: [{ id: "inbox", display_name: "Bandeja" }, { id: "sent", display_name: "Enviados" }], history_days: 15 }, ["inbox", "sent"]],
    ["an unreachable mailbox keeps the stored list", new Failure("Not authenticated"), ["inbox"]],
    ["an empty answer keeps the stored list", { folders: [] }, ["inbox"]],
  ])("folder status: %s", async (_, remote, ids) => {
    answers.set("email_get_sync_status_local", { folders: [{ id: "inbox", display_name: "Bandeja" }], history_days: 30 });
    answers.set("email_get_sync_status", remote);
    answers.set("email_get_sync_config", { history_days: 15, folders: [] });
    answers.set("email_set_history_days", null);
    await useMail.getState().loadStatus();
    expect(useMail.getState().folders.map((f) => f.id)).toEqual(ids);
    expect(useMail.getState().historyDays).toBe(15);
    expect(called("email_set_history_days").map((c) => c.args)).toEqual([{ days: 15 }]);
  });

  it.each([
    [true, false],
    [false, true],
  ])("an opened message shows its own embedding state (%s in the index, %s in the list)", async (indexed, listed) => {
    useMail.setState({ messages: [mail(1, { has_embeddings: listed })] });
    answers.set("email_get_content", { message_id: "m1", body_content: "<p>Hola</p>" });
    answers.set("email_has_embeddings", indexed);
    await useMail.getState().openMessage("m1");
    expect(called("email_has_embeddings")[0]!.args).toEqual({ messageId: "m1" });
    expect(useMail.getState().open?.has_embeddings).toBe(indexed);
    expect(useMail.getState().messages[0]!.has_embeddings).toBe(indexed);
  });
});
