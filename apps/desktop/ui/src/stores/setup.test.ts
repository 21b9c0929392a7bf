import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../lib/ipc", () => import("../test/bridge"));

import { answers, called, Failure, resetBridge } from "../test/bridge";
import { needsSetup, useSetup } from "./setup";

beforeEach(() => {
  resetBridge();
  useSetup.getState().start();
});

describe("first-run setup", () => {
  it.each([
    ["saved", null],
    ["failing", new Failure("disk full")],
  ])("the welcome step advances with the e-mail %s", async (_, answer) => {
    answers.set("save_user_email", answer);
    await useSetup.getState().saveEmail("ana@brenlow.example");
    expect(called("save_user_email")[0].args).toEqual({ email: "ana@brenlow.example" });
    expect(useSetup.getState()).toMatchObject({ currentStep: "tutorial", busy: false });
  });

  it("finishing marks the setup complete, and a failure keeps the dialog open", async () => {
    answers.set("mark_setup_complete", new Failure("no"));
    expect(await useSetup.getState().finish()).toBe(false);
    expect(useSetup.getState()).toMatchObject({ open: true, error: "no" });
    answers.set("mark_setup_complete", null);
    expect(await useSetup.getState().finish()).toBe(true);
    expect(useSetup.getState()).toMatchObject({ open: false, finished: true, error: null });
  });

  it.each([
    [false, true],
    [true, false],
  ])("check_setup_complete %s means setup needed %s", async (complete, needed) => {
    answers.set("check_setup_complete", complete);
    expect(await needsSetup()).toBe(needed);
  });
});
