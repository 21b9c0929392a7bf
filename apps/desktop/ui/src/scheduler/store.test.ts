import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../lib/ipc", () => import("../test/bridge"));

import { answers, called, emit, Failure, resetBridge } from "../test/bridge";
import { followCronRuns, useScheduler } from "./store";
import { useUi } from "../stores/ui";

beforeEach(() => {
  resetBridge();
  useUi.setState({ toasts: [] });
  useScheduler.setState({ tasks: [], loading: false, saving: false });
  answers.set("scheduler_cron_list", [{ id: "t1", name: null, prompt: "p", schedule_expr: "0 9 * * *", enabled: true, last_run: null, next_run: null, last_status: null }]);
});

const titles = () => useUi.getState().toasts.map((t) => t.title);

describe("scheduled prompts", () => {
  // The desktop's zone as the web view reports it.
  const desktopIn = (timeZone: string | undefined) => {
    const real = Intl.DateTimeFormat.prototype.resolvedOptions;
    return vi.spyOn(Intl.DateTimeFormat.prototype, "resolvedOptions").mockImplementation(function (this: Intl.DateTimeFormat) {
      return { ...real.call(this), timeZone } as Intl.ResolvedDateTimeFormatOptions;
    });
  };

  it.each([
    ["Europe/Madrid", { scheduleTz: "Europe/Madrid" }],
    ["UTC", { scheduleTz: "UTC" }],
    // A web view that cannot tell sends none: the back end's default applies.
    [undefined, {}],
  ])("creates with a null name when blank, in the desktop's zone %s, and reloads", async (zone, sent) => {
    const spy = desktopIn(zone);
    answers.set("scheduler_cron_create", { id: "t2" });
    expect(await useScheduler.getState().create("  ", "30 7 * * *", "Resume")).toBe(true);
    spy.mockRestore();
    expect(called("scheduler_cron_create")[0].args).toEqual({ cronExpr: "30 7 * * *", message: "Resume", name: null, ...sent });
    expect(called("scheduler_cron_list")).toHaveLength(1);
    expect(titles()).toEqual(["Tarea creada"]);
  });

  it("a refused expression answers false with the reason", async () => {
    answers.set("scheduler_cron_create", new Failure("Invalid cron expression: 61 * * * *"));
    expect(await useScheduler.getState().create("x", "61 * * * *", "m")).toBe(false);
    expect(titles()).toEqual(["Error al crear tarea: Invalid cron expression: 61 * * * *"]);
  });

  it.each([
    ["setEnabled", () => useScheduler.getState().setEnabled("t1", false), "scheduler_cron_set_enabled", "Tarea desactivada", "Error al cambiar estado: "],
    ["remove", () => useScheduler.getState().remove("t1"), "scheduler_cron_delete", "Tarea eliminada", "Error al eliminar tarea: "],
    ["update", () => useScheduler.getState().update("t1", "n", "0 9 * * *", "m"), "scheduler_cron_update", "Tarea actualizada", "Error al actualizar tarea: "],
  ] as const)("%s toasts its success and failure", async (_, run, command, ok, fail) => {
    answers.set(command, null);
    await run();
    answers.set(command, new Failure("boom"));
    await run();
    expect(titles()).toEqual([ok, `${fail}boom`]);
  });

  it("reloads on every finished, failed or skipped run while followed", async () => {
    const stop = followCronRuns();
    await Promise.resolve();
    for (const e of ["cron://task-completed", "cron://task-failed", "cron://task-skipped", "cron://task-started"] as const) emit(e, {});
    expect(called("scheduler_cron_list")).toHaveLength(3);
    stop();
    await Promise.resolve();
    emit("cron://task-completed", {});
    expect(called("scheduler_cron_list")).toHaveLength(3);
  });
});
