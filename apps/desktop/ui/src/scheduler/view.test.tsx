// @vitest-environment jsdom
// The scheduler's form and list say a schedule in words and in which zone.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../lib/ipc", () => import("../test/bridge"));

import { act } from "react";
import { host, render } from "../test/mount";
import { answers, called, resetBridge } from "../test/bridge";
import { SchedulerView } from "./SchedulerView";
import { useScheduler } from "./store";
const q = (css: string) => host.querySelector<HTMLElement>(css);
const task = (over: Record<string, unknown>) => ({ id: "t1", name: "Correo", prompt: "Resume", schedule_expr: "45 0 * * *",
  schedule_tz: "UTC", enabled: true, last_run: null, next_run: null, last_status: null, ...over });

beforeEach(async () => {
  resetBridge();
  const real = Intl.DateTimeFormat.prototype.resolvedOptions;
  vi.spyOn(Intl.DateTimeFormat.prototype, "resolvedOptions").mockImplementation(function (this: Intl.DateTimeFormat) {
    return { ...real.call(this), timeZone: "Europe/Madrid" };
  });
  useScheduler.setState({ tasks: [] });
  answers.set("scheduler_cron_list", [task({ id: "t1", schedule_tz: "Europe/Madrid" }), task({ id: "t2", schedule_tz: "America/Mexico_City" })]);
  answers.set("scheduler_cron_create", task({ id: "t3" }));
  await render(<SchedulerView />);
});

afterEach(async () => {
  vi.restoreAllMocks();
});

const choose = async (css: string, value: string) =>
  act(async () => {
    const select = q(css) as HTMLSelectElement;
    select.value = value;
    select.dispatchEvent(new Event("change", { bubbles: true }));
  });

describe("the scheduler in the desktop's zone", () => {
  it("the form says the chosen time in words and its zone, not as a cron expression, and sends that zone", async () => {
    await act(async () => q("#sched-new")!.click());
    await choose("#sched-preset", "Personalizado");
    await choose("#sched-hour", "0");
    await choose("#sched-minute", "45");
    const summary = q("#sched-summary")?.textContent ?? "";
    expect(summary).toBe("Cada día a las 0:45 (hora de Europe/Madrid)");
    expect(host.querySelector("code")).toBeNull();
    await act(async () => {
      const text = q("#sched-message") as HTMLTextAreaElement;
      const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
      setter.call(text, "Resume mis correos");
      text.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => q("#sched-submit")!.click());
    expect(called("scheduler_cron_create")[0]?.args).toMatchObject({ cronExpr: "45 0 * * *", scheduleTz: "Europe/Madrid" });
  });

  it("the list names the zone only of a task read in another one", () => {
    expect(q("[data-task='t1'] .muted.small")?.textContent).toBe("Cada día a las 0:45");
    expect(q("[data-task='t2'] .muted.small")?.textContent).toBe("Cada día a las 0:45 (hora de America/Mexico_City)");
  });
});
