import { describe, expect, it } from "vitest";
import { SURVEY_PERIOD_S, surveyStep } from "./survey";

describe("the survey reminder", () => {
  it.each([
    ["a first start stores the time", null, 1_000, "store"],
    ["just before 30 days nothing", 1_000, 1_000 + SURVEY_PERIOD_S - 1, "none"],
    ["after 30 days it shows", 1_000, 1_000 + SURVEY_PERIOD_S, "show"],
  ] as const)("%s", (_, last, now, step) => {
    expect(surveyStep(last, now)).toBe(step);
  });
});
