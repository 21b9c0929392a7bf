// The usage-survey reminder: every 30 days after the first start.
export const SURVEY_PERIOD_S = 30 * 86_400;
export const SURVEY_URL: string =
  (import.meta.env.VITE_VELMOR_SURVEY_URL as string | undefined) || "https://encuestas.brenlow.example/velmor";

// "store": a first start, remember now; "show": the reminder is due.
export function surveyStep(lastShownAt: number | null | undefined, nowS: number): "store" | "show" | "none" {
  if (lastShownAt === null || lastShownAt === undefined) return "store";
  return nowS - lastShownAt >= SURVEY_PERIOD_S ? "show" : "none";
}

export function nowSeconds(): number {
  return Math.floor(Date.now() / 1000);
}
