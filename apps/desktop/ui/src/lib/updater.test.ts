// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("./ipc", () => import("../test/bridge"));

import { answers, called, emit, Failure, resetBridge, type MockOf } from "../test/bridge";
import type { AnswerOf } from "./ipc_types";
import {
  announceUpdatedVersion,
  CHECK_INTERVAL_MS,
  DownloadMeter,
  FIRST_CHECK_MS,
  installUpdate,
  startUpdateChecks,
  UPDATED_FROM_KEY,
  UPDATED_NOTICE_MS,
  useUpdater,
} from "./updater";
import { useUi } from "../stores/ui";
import { useHelp } from "../help/help";

beforeEach(() => {
  resetBridge();
  localStorage.clear();
  useUi.setState({ toasts: [] });
  useUpdater.setState({ phase: "idle", percent: 0, found: null });
});

afterEach(() => {
  vi.useRealTimers();
});

const titles = () => useUi.getState().toasts.map((t) => t.title);

describe("the download percentage", () => {
  it.each([
    ["halfway", [[50, 100]], 50],
    ["rounded", [[1, 3]], 33],
    ["the first non-zero total counts", [[10, 0], [15, 100], [25, 400]], 50],
    ["no total: nothing to divide by", [[10, null]], 0],
    ["all of it", [[60, 120], [60, 120]], 100],
  ] as const)("%s", (_, events, expected) => {
    const meter = new DownloadMeter();
    let percent = -1;
    for (const [chunk_length, content_length] of events) percent = meter.add({ chunk_length, content_length });
    expect(percent).toBe(expected);
  });

  it("shows in the toast while the install runs, and a failure ends it", async () => {
    let fail: (reason: unknown) => void = () => {};
    answers.set("install_update", () => new Promise((_, reject) => (fail = reject)));
    const running = installUpdate("1.1.0");
    await vi.waitFor(() => expect(called("install_update")).toHaveLength(1));
    expect(localStorage.getItem(UPDATED_FROM_KEY)).toBe("1.1.0");
    emit("update-progress", { chunk_length: 25, content_length: 200 });
    emit("update-progress", { chunk_length: 75, content_length: 200 });
    expect(titles()).toEqual(["Descargando actualización... 50%"]);
    expect(useUpdater.getState()).toMatchObject({ phase: "downloading", percent: 50 });
    fail("Download request failed with status: 404 Not Found");
    await running;
    expect(titles()).toEqual(["Error al actualizar"]);
    expect(useUi.getState().toasts[0].description).toBe("Download request failed with status: 404 Not Found");
    expect(useUpdater.getState().phase).toBe("idle");
    expect(localStorage.getItem(UPDATED_FROM_KEY)).toBeNull();
  });
});

describe("the notice after an update", () => {
  it.each([
    ["another version before", "1.0.0", ["Velmor actualizado a v1.1.0"]],
    ["the same version", "1.1.0", []],
    ["no update", null, []],
  ] as const)("%s", (_, from, shown) => {
    if (from !== null) localStorage.setItem(UPDATED_FROM_KEY, from);
    announceUpdatedVersion("1.1.0");
    expect(titles()).toEqual(shown);
    if (shown.length) {
      const notice = useUi.getState().toasts[0];
      expect(notice.duration).toBe(UPDATED_NOTICE_MS);
      expect(notice.action?.label).toBe("Ver novedades");
      notice.action!.onClick();
      expect(useHelp.getState()).toMatchObject({ notesOpen: true, notesVersion: "1.1.0" });
    }
    expect(localStorage.getItem(UPDATED_FROM_KEY)).toBeNull();
  });
});

describe("the update checks", () => {
  it("run 3 s after start, then hourly until an update turns up", async () => {
    vi.useFakeTimers();
    let answer: MockOf<AnswerOf<"check_for_update">> | Failure = null;
    answers.set("check_for_update", () => answer);
    const stop = startUpdateChecks("1.1.0");
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_MS - 1);
    expect(called("check_for_update")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(called("check_for_update")).toHaveLength(1);
    answer = new Failure("manifest unreachable");
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    expect(called("check_for_update")).toHaveLength(2);
    answer = { version: "1.2.0", body: null };
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    expect(called("check_for_update")).toHaveLength(3);
    expect(titles()).toEqual(["Velmor v1.2.0 disponible"]);
    expect(useUi.getState().toasts[0].action?.label).toBe("Actualizar");
    expect(useUi.getState().toasts[0].description).toBeUndefined();
    await vi.advanceTimersByTimeAsync(3 * CHECK_INTERVAL_MS);
    expect(called("check_for_update")).toHaveLength(3);
    stop();
  });

  it.each([
    ["notes", "Corrige la sincronización del correo.\nMejora la búsqueda.", "Corrige la sincronización del correo.\nMejora la búsqueda."],
    // Notes written in English are the release's own words, not an error.
    ["English notes", "Fixes an error in the mail sync", "Fixes an error in the mail sync"],
    ["blank notes", "  ", undefined],
  ] as const)("the offer shows the manifest's release notes: %s", async (_, body, shown) => {
    vi.useFakeTimers();
    answers.set("check_for_update", { version: "1.2.0", body });
    const stop = startUpdateChecks("1.1.0");
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_MS);
    expect(titles()).toEqual(["Velmor v1.2.0 disponible"]);
    expect(useUi.getState().toasts[0].description).toBe(shown);
    stop();
  });
});
