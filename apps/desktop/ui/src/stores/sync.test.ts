import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../lib/ipc", () => import("../test/bridge"));

import { answers, called, emit, Failure, resetBridge, type Given } from "../test/bridge";
import {
  eventHandlers, integrationLabel, onFilesPendingChanges, onSyncConfigSaved, phaseMarks, pipelineKey, registerSyncListeners,
  resetSync, startAutomaticSync, triggerSync, useProgress, useSync,
} from "./sync";
import { onOAuthComplete, useIntegrations } from "./integrations";
import { useNotifications } from "./notifications";
import { useUi } from "./ui";

// The user of the sign-in tests, as the sign-in commands answer it.
const signedIn = {
  id: "user-1", email: "ana@alumnos.brenlow.example", name: "Ana", given_name: null, family_name: null, picture: null,
  job_title: null, department: null, office_location: null, preferred_language: null, manager_name: null,
};

beforeEach(() => {
  resetBridge();
  resetSync();
  useUi.setState({ toasts: [], dialog: null });
  useNotifications.setState({ notifications: [], activeTasks: new Set() });
  useIntegrations.setState({ config: { outlook_enabled: true, teams_enabled: false }, updating: null, pendingOAuth: null, error: null });
  answers.set("update_integration_sync_time", null);
});
afterEach(() => vi.useRealTimers());

describe("integration names", () => {
  it.each([
    ["email", "email", "Correo"], ["outlook", "email", "Correo"], ["teams", "teams", "Teams"], ["onenote", "onenote", "OneNote"],
    ["one_note", "onenote", "OneNote"], ["one_drive", "onedrive", "OneDrive"], ["files", "files", "Archivos"], ["calendar", null, "Calendario"],
  ])("%s is pipeline %j, label %j", (name, key, label) => {
    expect(pipelineKey(name)).toBe(key);
    expect(integrationLabel(name)).toBe(label);
  });
});

describe("phase marks", () => {
  it.each([
    [{ phase: "discovery", pipelinePhase: "syncing" }, ["active", "pending", "pending"]],
    [{ phase: "download" }, ["active", "pending", "pending"]],
    [{ phase: "storage" }, ["done", "active", "pending"]],
    [{ phase: "embeddings" }, ["done", "done", "active"]],
    // The pipeline phase wins over the item phase.
    [{ phase: "discovery", pipelinePhase: "generating_embeddings" }, ["done", "done", "active"]],
    [{ phase: "discovery", pipelinePhase: "syncing", completedPhases: ["indexing"] }, ["active", "done", "pending"]],
    [{ phase: "failed" }, ["failed", "failed", "failed"]],
  ])("%j gives %j", (p, marks) => {
    expect(phaseMarks(p)).toEqual(marks);
  });
});

describe("starting a synchronisation", () => {
  it("does nothing for a disabled or running integration", async () => {
    await triggerSync("teams");
    useSync.setState((s) => ({ status: { ...s.status, email: { ...s.status.email, isSyncing: true } } }));
    await triggerSync("email");
    expect(called("pipeline_start")).toHaveLength(0);
  });

  it("shows a provisional progress, then records the answer's errors", async () => {
    let finish: (v: Given<"pipeline_start">) => void = () => {};
    answers.set("pipeline_start", () => new Promise((r) => (finish = r)));
    const run = triggerSync("email");
    expect(useProgress.getState().progress.email).toMatchObject({ message: "Iniciando pipeline...", phase: "discovery", pipelinePhase: "syncing", cancellable: true });
    expect(useProgress.getState().panelOpen).toBe(true);
    finish({ errors: ["a", "b"] });
    await run;
    expect(useProgress.getState().progress.email).toBeUndefined();
    expect(useSync.getState().status.email).toMatchObject({ isSyncing: false, lastError: "a, b" });
    expect(called("update_integration_sync_time")[0].args).toMatchObject({ integration: "outlook" });
  });

  it("a failure clears the progress and keeps the text", async () => {
    answers.set("pipeline_start", new Failure("Pipeline failed: boom"));
    await triggerSync("files");
    expect(useProgress.getState().progress.files).toBeUndefined();
    expect(useSync.getState().status.files).toMatchObject({ isSyncing: false, lastError: "No se pudo indexar: boom" });
  });

  it("two watcher notices 3 s apart start one files run 5 s after the second", async () => {
    vi.useFakeTimers();
    answers.set("pipeline_start", {});
    onFilesPendingChanges();
    vi.advanceTimersByTime(3000);
    onFilesPendingChanges();
    vi.advanceTimersByTime(4999);
    expect(called("pipeline_start")).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(called("pipeline_start").map((c) => c.args)).toEqual([{ integration: "files" }]);
  });
});

describe("pipeline events", () => {
  it("a success with failed items warns and keeps the result in the history", () => {
    eventHandlers.progress({ integration: "onenote", phase: "storage", percentage: 40 });
    eventHandlers.completed({ integration: "onenote", success: true, items_synced: 8, items_deleted: 1, items_failed: 2, errors: ["x"] });
    expect(useProgress.getState().progress.onenote).toBeUndefined();
    expect(useProgress.getState().results.onenote).toMatchObject({ status: "completed", items_created: 8, items_failed: 2, error: "x" });
    expect(useProgress.getState().history.onenote).toHaveLength(1);
    expect(useUi.getState().toasts[0]).toMatchObject({ kind: "warning", title: "OneNote sincronizado con 2 items fallidos", description: "Revisa los logs para más detalles" });
  });

  it.each([
    ["a success with failed parts", { success: true, items_failed: 2 }, "warning", "Correo sincronizado con 2 items fallidos"],
    ["a run that ended with errors", { success: false, items_failed: 0 }, "error", "No se pudo sincronizar Correo"],
  ])("%s puts its first error in the bell and in the panel until the next run", (_, run, type, title) => {
    const errors = ["Carpeta «Bandeja de entrada»: tiempo agotado", "Carpeta «Archivo»: sesión caducada"];
    eventHandlers.completed({ integration: "email", items_synced: 0, errors, ...run });
    expect(useNotifications.getState().notifications).toEqual([expect.objectContaining({ type, title, message: errors[0], read: false })]);
    expect(useProgress.getState().notices.email).toMatchObject({ error: errors[0], items_created: 0 });
    expect(useSync.getState().status.email.lastError).toBe(errors[0]);
    eventHandlers.started({ integration: "email" });
    expect(useProgress.getState().notices.email).toBeUndefined();
    expect(useNotifications.getState().notifications).toHaveLength(1);
  });

  it("a clean run adds nothing to the bell or the panel, and a name's direction controls stay out of the bell", () => {
    eventHandlers.completed({ integration: "teams", success: true, items_synced: 3, items_failed: 0, errors: [] });
    expect(useNotifications.getState().notifications).toHaveLength(0);
    expect(useProgress.getState().notices).toEqual({});
    eventHandlers.completed({ integration: "teams", success: true, items_failed: 1, errors: ["Canal «Avisos \u202Efdp.exe»: respuesta dañada"] });
    expect(useNotifications.getState().notifications[0].message).toBe("Canal «Avisos fdp.exe»: respuesta dañada");
  });

  it("keeps at most 50 results", () => {
    for (let i = 0; i < 55; i++) eventHandlers.completed({ integration: "teams", success: true, items_synced: i });
    expect(useProgress.getState().history.teams).toHaveLength(50);
    expect(useProgress.getState().history.teams![0].items_created).toBe(54);
  });

  it("cancelled and failed runs set the status error", () => {
    eventHandlers.cancelled({ integration: "email" });
    expect(useSync.getState().status.email.lastError).toBe("Sincronización cancelada");
    eventHandlers.failed({ integration: "email", error: "sin red" });
    expect(useSync.getState().status.email.lastError).toBe("sin red");
  });

  it("a failed run says so whoever started it, with the detail left to the log", () => {
    eventHandlers.failed({ integration: "one_drive", error: "Sync failed: provider error: Failed to parse drive delta response" });
    expect(useProgress.getState().results.onedrive).toMatchObject({ status: "failed" });
    expect(useUi.getState().toasts).toHaveLength(1);
    expect(useUi.getState().toasts[0]).toMatchObject({
      kind: "error", title: "No se pudo sincronizar OneDrive", description: "Revisa los logs para más detalles",
    });
  });

  it("scheduler events use the serialized names", () => {
    eventHandlers.scheduler({ type: "ScheduleUpdated", data: { integration: "one_note", next_sync_at: "2026-05-10T10:00:00Z" } });
    eventHandlers.scheduler({ type: "PauseStateChanged", data: { is_paused: true } });
    eventHandlers.scheduler({ type: "SyncStarted", data: { integration: "teams" } });
    expect(useSync.getState().schedules).toEqual({ onenote: { next_sync_at: "2026-05-10T10:00:00Z" } });
    expect(useSync.getState().paused).toBe(true);
  });

  it("listeners registered once reach the stores", async () => {
    await registerSyncListeners();
    emit("pipeline://started", { integration: "teams" });
    expect(useSync.getState().status.teams.isSyncing).toBe(true);
  });
});

describe("automatic synchronisation", () => {
  it("reads the intervals, counting a failing one as 0, and starts the scheduler", async () => {
    answers.set("email_get_sync_config", { sync_interval_minutes: 15 });
    answers.set("teams_get_sync_config", new Failure("x"));
    answers.set("onenote_get_sync_config", { sync_interval_minutes: 60 });
    answers.set("scheduler_initialize", null);
    answers.set("scheduler_get_all_statuses", [{ integration: "email", next_sync_at: "t" }]);
    await startAutomaticSync();
    expect(useSync.getState().intervals).toEqual({ email: 15, teams: 0, onenote: 60, onedrive: 0, files: 0 });
    expect(useSync.getState().schedules.email).toMatchObject({ next_sync_at: "t" });
  });

  it("a switch change and a saved interval update the schedule", async () => {
    await registerSyncListeners();
    answers.set("scheduler_update", null);
    answers.set("scheduler_get_status", { integration: "teams", next_sync_at: null });
    useSync.setState((s) => ({ intervals: { ...s.intervals, teams: 30 } }));
    useIntegrations.setState({ config: { outlook_enabled: true, teams_enabled: true } });
    onSyncConfigSaved("onenote", { sync_interval_minutes: 0 });
    await vi.waitFor(() => expect(called("scheduler_get_status")).toHaveLength(2));
    expect(called("scheduler_update").map((c) => c.args)).toEqual([
      { integration: "teams", intervalMinutes: 30, enabled: true },
      { integration: "onenote", intervalMinutes: 0, enabled: false },
    ]);
  });
});

describe("enabling an integration", () => {
  it.each([
    ["granted: enables and reloads", true, ["check_integration_permissions", "update_integration", "get_integrations_config"], null],
    ["not granted: asks for permissions and waits", false, ["check_integration_permissions", "request_integration_permissions"], "teams"],
  ])("%s", async (_, granted, commands, pending) => {
    answers.set("check_integration_permissions", granted);
    answers.set("request_integration_permissions", null);
    answers.set("update_integration", null);
    answers.set("get_integrations_config", { teams_enabled: true });
    await useIntegrations.getState().setEnabled("teams", true);
    expect(called("check_integration_permissions").length + called("request_integration_permissions").length + called("update_integration").length + called("get_integrations_config").length).toBe(commands.length);
    for (const c of commands) expect(called(c)).toHaveLength(1);
    expect(useIntegrations.getState().pendingOAuth).toBe(pending);
  });

  it("refuses while another change runs", async () => {
    useIntegrations.setState({ updating: "outlook" });
    expect(await useIntegrations.getState().setEnabled("teams", true)).toBe(false);
    expect(called("check_integration_permissions")).toHaveLength(0);
  });

  it("a successful sign-in enables again; a failed one ends the wait with its error", async () => {
    answers.set("check_integration_permissions", true);
    answers.set("update_integration", null);
    answers.set("get_integrations_config", {});
    useIntegrations.setState({ pendingOAuth: "teams" });
    onOAuthComplete({ success: true });
    await vi.waitFor(() => expect(called("update_integration")).toHaveLength(1));
    expect(called("update_integration")[0].args).toEqual({ integration: "teams", enabled: true });
    useIntegrations.setState({ pendingOAuth: "onenote" });
    onOAuthComplete({ success: false });
    expect(useIntegrations.getState()).toMatchObject({ pendingOAuth: null, error: "Authentication failed" });
    useIntegrations.setState({ pendingOAuth: "onenote" });
    onOAuthComplete({ success: false, error: "access_denied" });
    expect(useIntegrations.getState().error).toBe("access_denied");
  });

  it("a failed update shows its dialog", async () => {
    answers.set("update_integration", new Failure("sin conexión"));
    await useIntegrations.getState().setEnabled("teams", false);
    expect(useUi.getState().dialog).toMatchObject({ title: "Error al actualizar", message: "No se pudo actualizar la integración: sin conexión" });
  });
});

describe("the sign-in round trip of an enablement", () => {
  it("a required sign-in runs signIn for the user, and its failure ends the wait", async () => {
    const { useAuth } = await import("./auth");
    const { onOAuthRequired } = await import("./integrations");
    const signIn = vi.fn(async () => {
      useAuth.setState({ error: "access_denied" });
    });
    useAuth.setState({ user: signedIn, error: null, signIn });
    useIntegrations.setState({ pendingOAuth: "teams", error: null });
    onOAuthRequired();
    await vi.waitFor(() => expect(useIntegrations.getState().pendingOAuth).toBeNull());
    expect(signIn).toHaveBeenCalledWith("ana@alumnos.brenlow.example");
    expect(useIntegrations.getState().error).toBe("access_denied");
  });

  it("nothing waits, or another integration asks: no sign-in", async () => {
    const { useAuth } = await import("./auth");
    const { onOAuthRequired } = await import("./integrations");
    const signIn = vi.fn(async () => {});
    useAuth.setState({ user: signedIn, signIn });
    useIntegrations.setState({ pendingOAuth: null });
    onOAuthRequired();
    useIntegrations.setState({ pendingOAuth: "teams" });
    onOAuthRequired({ integration: "onenote" });
    expect(signIn).not.toHaveBeenCalled();
  });
});

describe("pausing automatic synchronisation", () => {
  it.each([[true, "scheduler_pause"], [false, "scheduler_resume"]] as const)("paused=%s calls %s", async (paused, command) => {
    const { setSchedulerPaused } = await import("./sync");
    answers.set(command, null);
    await setSchedulerPaused(paused);
    expect(called(command)).toHaveLength(1);
    expect(useSync.getState().paused).toBe(paused);
  });
});
