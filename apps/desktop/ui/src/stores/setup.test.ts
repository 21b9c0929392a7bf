import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../lib/ipc", () => import("../test/bridge"));

import { answers, called, emit, Failure, resetBridge, type MockOf } from "../test/bridge";
import type { DownloadAnswer, Task } from "../lib/ipc_types";
import { installLabel, needsSetup, useSetup } from "./setup";

beforeEach(() => {
  resetBridge();
  useSetup.getState().start();
  answers.set("check_feature_capability", { can_run: true, missing_requirements: [], warnings: [] });
});

const task = (status: string, extra: MockOf<Task> = {}): MockOf<Task> => ({
  id: "t1",
  task_type: "downloadfile",
  status,
  progress: null,
  error: null,
  ...extra,
});

// A download command that reports through task events before it answers.
function downloading(events: MockOf<Task>[], answer: MockOf<DownloadAnswer>) {
  return () => {
    for (const e of events) emit("task-status-update", e);
    return answer;
  };
}

describe("first-run setup", () => {
  it.each([
    ["saved", null],
    ["failing", new Failure("disk full")],
  ])("the welcome step moves to the installation with the e-mail %s", async (_, answer) => {
    answers.set("save_user_email", answer);
    await useSetup.getState().saveEmail("ana@brenlow.example");
    expect(called("save_user_email")[0]!.args).toEqual({ email: "ana@brenlow.example" });
    expect(useSetup.getState()).toMatchObject({ currentStep: "installation", busy: false });
  });

  it("checks both models at once and lists what is missing", async () => {
    answers.set("check_feature_capability", ({ featureName }: Record<string, unknown>) =>
      featureName === "mobilenet"
        ? { can_run: false, missing_requirements: ["Memoria insuficiente"], warnings: ["CPU lenta"] }
        : { can_run: true, missing_requirements: [], warnings: [] },
    );
    await useSetup.getState().checkRequirements();
    expect(called("check_feature_capability").map((c) => c.args.featureName)).toEqual(["mobilenet", "fastembed"]);
    expect(useSetup.getState().requirements).toMatchObject({
      checked: true,
      mobilenetOk: false,
      fastembedOk: true,
      mobilenetIssues: ["Memoria insuficiente"],
      mobilenetWarnings: ["CPU lenta"],
    });
  });

  it("a failing check marks both models as not runnable", async () => {
    answers.set("check_feature_capability", new Failure("boom"));
    await useSetup.getState().checkRequirements();
    expect(useSetup.getState().requirements).toMatchObject({
      mobilenetOk: false,
      fastembedOk: false,
      mobilenetIssues: ["Error al verificar requisitos"],
      fastembedIssues: ["Error al verificar requisitos"],
    });
  });

  const installed = { success: true, message: "Model already installed" };
  it.each([
    ["both already installed, without any task event", installed, installed, ["completed", "completed"], null],
    [
      "downloads that report progress and complete",
      downloading([task("running", { progress: { percentage: 40, message: "a" } }), task("completed")], {
        success: true,
        message: "Model downloaded successfully",
      }),
      downloading([task("completed")], { success: true, message: "ok" }),
      ["completed", "completed"],
      null,
    ],
    [
      "a failed task with its error",
      downloading([task("failed", { error: "HTTP 404" })], { success: true, message: "x" }),
      installed,
      ["error", "pending"],
      "HTTP 404",
    ],
    [
      "a failed task without an error",
      downloading([task("failed")], { success: true, message: "x" }),
      installed,
      ["error", "pending"],
      "Download failed",
    ],
    ["success false with its message", installed, { success: false, message: "Sin espacio" }, ["completed", "error"], "Sin espacio"],
    ["a failing command", new Failure("Download failed: HTTP 404"), installed, ["error", "pending"], "Download failed: HTTP 404"],
  ])("%s", async (_, vision, embed, statuses, error) => {
    answers.set("download_mobilenet", vision);
    answers.set("download_fastembed", embed);
    answers.set("download_pdfium", installed);
    await useSetup.getState().install();
    const s = useSetup.getState();
    expect([s.mobilenet.status, s.embeddings.status]).toEqual(statuses);
    const failedOne = s.mobilenet.status === "error" ? s.mobilenet : s.embeddings;
    expect(failedOne.error).toBe(error);
    if (error === null) {
      expect(s.mobilenet.progress).toBe(100);
      expect(called("download_pdfium")).toHaveLength(1);
    } else {
      expect(called("download_pdfium")).toHaveLength(0);
    }
    expect(s.isInstalling).toBe(false);
  });

  it("ignores the PDF library's task and its failure, and a failed step can be run again", async () => {
    answers.set("download_mobilenet", new Failure("offline"));
    await useSetup.getState().install();
    expect(useSetup.getState().mobilenet.status).toBe("error");
    answers.set(
      "download_mobilenet",
      downloading([task("failed", { display_name: "Downloading PDFium library", error: "pdf" }), task("completed")], {
        success: true,
        message: "ok",
      }),
    );
    answers.set("download_fastembed", installed);
    answers.set("download_pdfium", new Failure("no pdf"));
    await useSetup.getState().install();
    expect([useSetup.getState().mobilenet.status, useSetup.getState().embeddings.status]).toEqual(["completed", "completed"]);
  });

  it.each([
    [{ status: "pending", progress: 0 }, "Pendiente"],
    [{ status: "checking", progress: 0 }, "Verificando..."],
    [{ status: "installing", progress: 42.4 }, "Descargando... 42%"],
    [{ status: "completed", progress: 100 }, "Completado"],
    [{ status: "error", progress: 0 }, "Error"],
  ] as const)("label of %j", (install, label) => {
    expect(installLabel({ ...install, message: "", error: null })).toBe(label);
  });

  it("finishing marks the setup complete, then restarts; a failure keeps the dialog open", async () => {
    answers.set("mark_setup_complete", new Failure("no"));
    expect(await useSetup.getState().finish()).toBe(false);
    expect(useSetup.getState()).toMatchObject({ open: true, error: "no", restarting: false });
    expect(called("shell_restart")).toHaveLength(0);
    answers.set("mark_setup_complete", null);
    answers.set("shell_restart", null);
    expect(await useSetup.getState().finish()).toBe(true);
    expect(called("shell_restart")).toHaveLength(1);
    expect(useSetup.getState()).toMatchObject({ finished: true, error: null });
  });

  it.each([
    [false, true],
    [true, false],
  ])("check_setup_complete %s means setup needed %s", async (complete, needed) => {
    answers.set("check_setup_complete", complete);
    expect(await needsSetup()).toBe(needed);
  });
});
