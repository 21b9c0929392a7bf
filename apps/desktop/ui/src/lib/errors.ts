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

// The placeholder model's refusal: true only while nobody is signed in.
const SIGN_IN_FOR_MODELS = "Inicia sesión para usar modelos de IA";
export const NO_MODEL_YET =
  "Todavía no hay ningún modelo de IA disponible. Agrega uno en Configuración › Modelos de chat, o espera a que se carguen los modelos de la institución.";

// Why a chat turn failed, as the user's situation has it: a signed-in user
// is not told to sign in when what is missing is a model.
export function sendFailureText(description: string, signedIn: boolean): string {
  return signedIn && description.includes(SIGN_IN_FOR_MODELS) ? NO_MODEL_YET : description;
}

export const EMBEDDING_MODEL_MISSING =
  "Falta el modelo de embeddings local, sin el que no se pueden indexar tus archivos. Descárgalo en Configuración › Recursos ML y vuelve a iniciar la indexación.";

// A failed indexing run's answer as a reason the user can act on.
export function pipelineFailureText(error: unknown): string {
  const text = errorText(error);
  if (text.includes("EmbeddingsManager not available")) return EMBEDDING_MODEL_MISSING;
  return text.replace(/^Pipeline failed: /, "No se pudo indexar: ");
}
