// @vitest-environment jsdom
// Each view drawn over fixture answers: what it shows, and that it renders at all.
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../lib/ipc", () => import("../test/bridge"));

import { act, type ReactNode } from "react";
import { host, render } from "../test/mount";
import { answers, called, resetBridge } from "../test/bridge";
import { CalendarView } from "../calendar/CalendarView";
import { useCalendar } from "../calendar/store";
import { TeamsView } from "../teams/TeamsView";
import { resetPhotos, useTeams } from "../teams/store";
import { OneNoteView } from "../onenote/OneNoteView";
import { useOneNote } from "../onenote/store";
import { SchedulerView } from "../scheduler/SchedulerView";
import { useScheduler } from "../scheduler/store";
import { NotificationBell, SyncPanel } from "./HeaderStatus";
import { useNotifications } from "../stores/notifications";
import { eventHandlers, resetSync, setProgress } from "../stores/sync";
import { useComposer } from "../chat/attachments";
import { Toasts } from "./Overlays";
import { toast, useUi } from "../stores/ui";

async function draw(node: ReactNode) {
  await render(node);
}

const q = (css: string) => host.querySelector<HTMLElement>(css);
const all = (css: string) => [...host.querySelectorAll<HTMLElement>(css)];

beforeEach(() => {
  resetBridge();
  localStorage.clear();
});

describe("views", () => {
  it("the calendar's month shows its events and opens one sanitised", async () => {
    useCalendar.setState({ mode: "month", cursor: new Date(2025, 2, 1), events: [], results: null, config: null, types: [], calendars: [] });
    answers.set("calendar_get_sync_config", { enabled_calendars: [{ id: "c1", name: "Calendario", is_enabled: true }] });
    answers.set("calendar_get_events_by_period", [
      { id: "ev-1", subject: "Claustro", start_datetime: "2025-03-04T15:00:00", end_datetime: "2025-03-04T16:00:00", calendar_name: "Calendario" },
    ]);
    answers.set("calendar_get_event_with_images", {
      id: "ev-1", subject: "Claustro", start_datetime: "2025-03-04T15:00:00", end_datetime: "2025-03-04T16:00:00",
      body_content: '<p>Orden del día</p><script>x()</script><a href="https://meet.example/j/1">Unirse</a>', location: null,
    });
    await draw(<CalendarView />);
    expect(q("#calendar-period")?.textContent).toMatch(/marzo 2025/i);
    expect(all("[data-event]").map((e) => e.textContent)).toEqual([expect.stringContaining("Claustro")]);
    await act(async () => q("[data-event='ev-1']")!.click());
    expect(q("#event-details .event-body")?.innerHTML).toBe('<p>Orden del día</p><a href="https://meet.example/j/1">Unirse</a>');
    expect(q("#event-details")?.textContent).toContain("Sin ubicación");
  });

  it("Teams shows a channel's messages oldest first and pins one with its title", async () => {
    resetPhotos();
    useComposer.setState({ pinnedItems: [] });
    useTeams.setState({ selection: { kind: "channel", id: "c1" }, results: null, messages: [], rag: { teams: [], channels: [] }, ragChats: [] });
    answers.set("teams_get_teams", [{ id: "t1", display_name: "Proyecto Rioja", channels: [{ id: "c1", display_name: "General", message_count: 2, messages_with_embeddings: 1 }] }]);
    answers.set("teams_get_chats", [{ id: "h1", topic: null, members: ["Zoe Alba", "Iker Sol"], chat_type: "group" }]);
    answers.set("teams_get_messages", [
      { id: "m2", from_user_id: "u1", from_user_name: "Lía Mora", body_preview: "segundo", created_date_time: "2026-05-02T10:00:00Z" },
      { id: "m1", from_user_id: "u1", from_user_name: "Lía Mora", body_preview: "primero", created_date_time: "2026-05-01T10:00:00Z" },
    ]);
    answers.set("teams_get_user_photo", null);
    await draw(<TeamsView />);
    await vi.waitFor(() => expect(all("[data-message]").map((m) => m.dataset.message)).toEqual(["m1", "m2"]));
    expect(called("teams_get_messages")[0].args).toMatchObject({ channelIds: ["c1"], teamIds: null, chatIds: null });
    expect(q("#teams-header")?.textContent).toBe("2 mensajes · 1 indexados");
    expect(q("[data-chat='h1']")?.textContent).toBe("Zoe Alba, Iker Sol");
    expect(called("teams_get_user_photo")).toHaveLength(1);
    await act(async () => q("[data-message='m1'] button[title='Añadir al contexto']")!.click());
    expect(useComposer.getState().pinnedItems[0]).toMatchObject({ id: "m1", type: "teams", title: "Lía Mora: primero" });
  });

  it("OneNote loads a notebook's sections only when expanded", async () => {
    useOneNote.setState({ notebookId: null, sectionId: null, sections: {}, results: null, open: null, error: null });
    answers.set("onenote_list_notebooks", [{ id: "nb-1", display_name: "Cuaderno de clase" }]);
    answers.set("onenote_get_all_pages", [{ id: "pg-1", title: "La célula", notebook_name: "Cuaderno de clase", section_name: "Unidad 1" }]);
    answers.set("onenote_get_stats", { total_pages: 1, pages_with_embeddings: 0 });
    answers.set("onenote_get_sections", [{ id: "sec-1", display_name: "Unidad 1" }]);
    await draw(<OneNoteView />);
    expect(q("[data-notebook='nb-1']")?.textContent).toBe("Cuaderno de clase");
    expect(q("[data-page='pg-1']")?.textContent).toContain("La célula");
    expect(q("[data-page='pg-1']")?.tagName).toBe("BUTTON");
    expect(called("onenote_get_sections")).toHaveLength(0);
    await act(async () => q("[title='Clic para cargar secciones']")!.click());
    expect(q("[data-section='sec-1']")?.textContent).toBe("Unidad 1");
  });

  it("the scheduler's empty list invites a first task; a task shows its schedule", async () => {
    useScheduler.setState({ tasks: [] });
    answers.set("scheduler_cron_list", []);
    await draw(<SchedulerView />);
    expect(q("[data-view='scheduler']")?.textContent).toContain("No hay tareas programadas");
    expect(q("[data-view='scheduler']")?.textContent).toContain("Crea una para automatizar acciones con IA");
    answers.set("scheduler_cron_list", [
      { id: "t1", name: null, prompt: "Resume", schedule_expr: "*/15 * * * *", enabled: false, last_run: null, next_run: null, last_status: null },
    ]);
    await act(async () => useScheduler.getState().load());
    expect(q("[data-task='t1']")?.textContent).toContain("Sin nombre");
    expect(q("[data-task='t1']")?.textContent).toContain("(deshabilitada)");
    expect(q("[data-task='t1']")?.textContent).toContain("Cada 15 minutos");
    expect(q("[data-task='t1']")?.textContent).toContain("Nunca ejecutada");
  });
});

describe("header", () => {
  it("the bell counts unread above 99 as 99+ and opening it reads them all", async () => {
    const now = Date.now();
    useNotifications.setState({
      notifications: Array.from({ length: 120 }, (_, i) => ({ id: String(i), type: "task_completed", title: `T${i}`, message: "", timestamp: now - i, read: false })),
      activeTasks: new Set(),
    });
    await draw(<NotificationBell />);
    expect(q("#notification-count")?.textContent).toBe("99+");
    await act(async () => q("#notification-bell")!.click());
    expect(q("#notification-count")).toBeNull();
    expect(q("#notification-centre h5")?.textContent).toBe("Hoy");
  });

  it("the sync panel shows each run's phases, its number and its cancel button", async () => {
    resetSync();
    await draw(<SyncPanel />);
    expect(q("#sync-button")).toBeNull();
    await act(async () => {
      setProgress("email", { integration: "email", phase: "storage", percentage: 41.6, message: "Guardando", cancellable: true });
      setProgress("onenote", { integration: "onenote", pipelinePhase: "generating_embeddings", percentage: 90, message: "Embeddings", cancellable: false });
    });
    expect(q("#sync-panel")).not.toBeNull();
    expect(q("#sync-button .badge")?.textContent).toBe("2");
    const email = q("[data-integration='email']")!;
    expect([...email.querySelectorAll<HTMLElement>(".phase")].map((p) => p.dataset.state)).toEqual(["done", "active", "pending"]);
    expect(email.textContent).toContain("Correo");
    expect(email.textContent).toContain("42%");
    expect(email.querySelector("button")?.textContent).toBe("Cancelar");
    expect(q("[data-integration='onenote'] button")).toBeNull();
  });
});

describe("header after a run", () => {
  it("the sync panel keeps a finished run's first error until it is put away", async () => {
    resetSync();
    await draw(<SyncPanel />);
    await act(async () => {
      setProgress("teams", { integration: "teams", phase: "download", percentage: 50, message: "Descargando", cancellable: true });
      setProgress("email", { integration: "email", phase: "storage", percentage: 10, message: "Guardando", cancellable: true });
    });
    await act(async () => {
      eventHandlers.completed({ integration: "teams", success: true, items_failed: 1,
        errors: ["Canal «Avisos» del equipo «Claustro»: el servicio respondió 500"] });
    });
    const ended = q("#sync-panel .sync-entry.ended[data-integration='teams']");
    expect(ended?.textContent).toContain("Canal «Avisos» del equipo «Claustro»: el servicio respondió 500");
    expect(q("#sync-panel [data-integration='email'] .phase")).not.toBeNull();
    // The other run ends cleanly: the panel stays open with the error alone.
    await act(async () => eventHandlers.completed({ integration: "email", success: true, items_failed: 0, errors: [] }));
    expect(all("#sync-panel .sync-entry").map((e) => e.dataset.integration)).toEqual(["teams"]);
    expect(q("#sync-panel .menu-head")?.textContent).toBe("Sincronización con errores");
    expect(q("#sync-button")?.title).toBe("Sincronización con errores");
    await act(async () => q("#sync-panel .sync-entry.ended button")!.click());
    expect(q("#sync-panel")).toBeNull();
    expect(q("#sync-button")).toBeNull();
  });
});

describe("toasts", () => {
  it("an action closes its toast, unless it puts up one of the same id", async () => {
    useUi.setState({ toasts: [] });
    toast.info("Velmor v1.2.0 disponible", {
      id: "update",
      action: { label: "Actualizar", onClick: () => toast.loading("Descargando actualización... 0%", { id: "update" }) },
    });
    toast.info("Carpeta agregada", { action: { label: "Ver", onClick: () => {} } });
    await draw(<Toasts />);
    const action = (title: string) =>
      all(".toast").find((t) => t.querySelector("strong")?.textContent === title)!.querySelector<HTMLElement>("button")!;
    await act(async () => action("Carpeta agregada").click());
    await act(async () => action("Velmor v1.2.0 disponible").click());
    expect(all(".toast strong").map((t) => t.textContent)).toEqual(["Descargando actualización... 0%"]);
  });
});
