import { describe, expect, it } from "vitest";
import { DISK_FULL_TEXT, EMBEDDING_MODEL_MISSING, NO_MODEL_YET, pipelineFailureText, sendFailureText, startFailureText, UNEXPECTED_ERROR, userErrorText } from "./errors";

const SIGN_IN = "Inicia sesión para usar modelos de IA. Los modelos se cargan después de la autenticación.";

describe("why a chat turn failed", () => {
  it.each([
    ["signed in, the placeholder model", `Error: ${SIGN_IN}`, true, NO_MODEL_YET],
    ["signed out, the placeholder model", SIGN_IN, false, SIGN_IN],
    ["signed in, another failure", "Tiempo de espera agotado", true, "Tiempo de espera agotado"],
  ])("%s", (_, description, signedIn, shown) => {
    expect(sendFailureText(description, signedIn)).toBe(shown);
  });
});

describe("why an indexing run failed", () => {
  it.each([
    ["the embedding model is missing", "Pipeline failed: Sync failed: EmbeddingsManager not available", EMBEDDING_MODEL_MISSING],
    ["another failure keeps its cause", "Pipeline failed: Sync failed: disco lleno", "No se pudo indexar: Sync failed: disco lleno"],
    ["a back end without the pipeline", "Command pipeline_start not found", "Esta función todavía no está disponible en esta versión."],
    ["a full disk names the disk",
      "Pipeline failed: Sync failed: Failed to initialize pipeline: Failed to write velmor.db: database or disk is full",
      "No se pudo indexar: el disco está lleno. Libera espacio y vuelve a intentarlo."],
  ])("%s", (_, error, reason) => {
    expect(pipelineFailureText(error)).toBe(reason);
  });
});

describe("errors the user reads", () => {
  it.each([
    ["a Graph 404 while listing folders",
      'Failed to list OneDrive folders: Graph API returned error: 404 Not Found - {"error":{"code":"itemNotFound"}}',
      "No se encontró el recurso en Microsoft 365 (quizá tu cuenta aún no lo tiene disponible)."],
    ["a throttled request", "Graph API returned error: 429 Too Many Requests", "Microsoft 365 está limitando las solicitudes. Inténtalo de nuevo en unos minutos."],
    ["an expired session", "Graph API returned error: 401 Unauthorized", "Tu sesión de Microsoft expiró. Vuelve a iniciar sesión."],
    ["a missing permission", "Graph API returned error: 403 Forbidden", "Tu cuenta no tiene permiso para acceder a este recurso de Microsoft 365."],
    ["a service outage", "Graph API returned error: 503 Service Unavailable", "El servicio no está disponible en este momento. Inténtalo de nuevo más tarde."],
    ["no connection", "HTTP request failed: Could not connect to server", "No se pudo conectar con el servicio. Revisa tu conexión a internet."],
    ["an unknown host", "Could not resolve host: graph.ejemplo.example", "No se pudo conectar con el servicio. Revisa tu conexión a internet."],
    ["another technical failure", "Failed to parse drive delta response", UNEXPECTED_ERROR],
    ["a browser's own refusal", "The operation is not supported.", UNEXPECTED_ERROR],
    ["a Spanish sentence stays", "No se pudo guardar la configuración", "No se pudo guardar la configuración"],
    ["a Part's prefix with its error stays", "Error al actualizar tarea: Failed to save", "Error al actualizar tarea: Failed to save"],
    ["a missing command", "Command onedrive_list_folders not found", "Esta función todavía no está disponible en esta versión."],
    ["a full disk", "Failed to write /d/config.json: No space left on device", DISK_FULL_TEXT],
    ["a download that went silent", "Connection stalled: no data received for 120s",
      "La descarga se detuvo: no llegó ningún dato en 120 s. Vuelve a intentarlo."],
    ["a start-up failure answer", { startup_failed: true, message: "La aplicación no ha podido iniciarse." },
      "La aplicación no ha podido iniciarse."],
  ])("%s", (_, error, shown) => {
    expect(userErrorText(error)).toBe(shown);
  });
});

describe("the answer of a start that failed", () => {
  it.each([
    ["the shell's answer", { startup_failed: true, message: "No queda espacio." }, "No queda espacio."],
    ["a plain failure text", "startup_failed", null],
    ["an object without the flag", { message: "No queda espacio." }, null],
    ["the flag without a message", { startup_failed: true }, null],
  ])("%s", (_, error, text) => {
    expect(startFailureText(error)).toBe(text);
  });
});
