import { describe, expect, it } from "vitest";
import { EMBEDDING_MODEL_MISSING, NO_MODEL_YET, pipelineFailureText, sendFailureText } from "./errors";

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
  ])("%s", (_, error, reason) => {
    expect(pipelineFailureText(error)).toBe(reason);
  });
});
