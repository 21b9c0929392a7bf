// Turns a rejected command into a text for the user. Commands whose back end
// is not part of this build answer "Command X not found"; that is shown as a
// calm notice, not as a failure.
export const NOT_AVAILABLE = "Esta función todavía no está disponible en esta versión.";

export function isMissingCommand(error: unknown): boolean {
  return typeof error === "string" && /^Command \S+ not found$/.test(error);
}

export function errorText(error: unknown): string {
  if (isMissingCommand(error)) return NOT_AVAILABLE;
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && "message" in error) return String((error as { message: unknown }).message);
  return String(error);
}
