// Turns a rejected command into a text for the user. Commands whose back end
// is not part of this build answer "Command X not found"; that is shown as a
// calm notice, not as a failure.
export const NOT_AVAILABLE = "Esta función todavía no está disponible en esta versión.";

export function isMissingCommand(error: unknown): boolean {
  return typeof error === "string" && /^Command \S+ not found$/.test(error);
}

// The shell's answer to every call once the start has failed: the failure
// window's text, told apart by its flag rather than by its words.
export function startFailureText(error: unknown): string | null {
  if (!error || typeof error !== "object") return null;
  const { startup_failed: failed, message } = error as { startup_failed?: unknown; message?: unknown };
  return failed === true && typeof message === "string" ? message : null;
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

// SQLite's and the system's words for a write refused for lack of space.
const DISK_FULL = /database or disk is full|no space left on device/i;
export const DISK_FULL_TEXT = "El disco está lleno. Libera espacio y vuelve a intentarlo.";

// A failed indexing run's answer as a reason the user can act on.
export function pipelineFailureText(error: unknown): string {
  const text = errorText(error);
  if (text.includes("EmbeddingsManager not available")) return EMBEDDING_MODEL_MISSING;
  if (DISK_FULL.test(text)) return "No se pudo indexar: el disco está lleno. Libera espacio y vuelve a intentarlo.";
  return text.replace(/^Pipeline failed: /, "No se pudo indexar: ");
}

// The back end's own failures are technical English ("Failed to list OneDrive
// folders: Graph API returned error: 404 Not Found - {...}"). The user reads a
// Spanish sentence; the detail goes to the log.
const TECHNICAL = /\b(failed|error|returned|invalid|unable|cannot|could not|not found|not supported|not allowed|timed? ?out|http|status|exception|refused)\b/i;
const SPANISH = /[áéíóúñ¿¡]|^(No |Error al |El |La |Los |Las |Se |Ya |Hay |Tu |Falta )/;

export const UNEXPECTED_ERROR = "Ocurrió un error inesperado. Los detalles quedaron en el registro.";

export const SESSION_EXPIRED = "Tu sesión de Microsoft expiró. Vuelve a iniciar sesión.";

const SENTENCES: [RegExp, string][] = [
  [DISK_FULL, DISK_FULL_TEXT],
  [/\b401\b|unauthori[sz]ed|token (expired|is expired|invalid)|invalid_grant/i, SESSION_EXPIRED],
  [/\b403\b|forbidden|access denied|insufficient privileges/i, "Tu cuenta no tiene permiso para acceder a este recurso de Microsoft 365."],
  [/\b404\b|not found|itemNotFound|ResourceNotFound/i, "No se encontró el recurso en Microsoft 365 (quizá tu cuenta aún no lo tiene disponible)."],
  [/\b429\b|too many requests|throttl/i, "Microsoft 365 está limitando las solicitudes. Inténtalo de nuevo en unos minutos."],
  [/\b50[0-4]\b|service unavailable|bad gateway|internal server error/i, "El servicio no está disponible en este momento. Inténtalo de nuevo más tarde."],
  [/timed? ?out|timeout|could not connect|connection refused|couldn't resolve|could not resolve|resolve host|network|connect/i, "No se pudo conectar con el servicio. Revisa tu conexión a internet."],
];

// Whether `text` is a back-end detail rather than a sentence for the user.
export function isTechnicalError(text: string): boolean {
  return !SPANISH.test(text) && TECHNICAL.test(text);
}

// The sentence the user reads for `error`: Spanish texts pass unchanged, a
// technical detail becomes the sentence for its kind.
export function userErrorText(error: unknown): string {
  const text = errorText(error);
  // A download that went silent: its limit, not the connection, is the cause.
  const stalled = /^Connection stalled: no data received for (\d+) ?s\b/.exec(text);
  if (stalled) return `La descarga se detuvo: no llegó ningún dato en ${stalled[1]} s. Vuelve a intentarlo.`;
  if (!isTechnicalError(text)) return text;
  return SENTENCES.find(([pattern]) => pattern.test(text))?.[1] ?? UNEXPECTED_ERROR;
}
