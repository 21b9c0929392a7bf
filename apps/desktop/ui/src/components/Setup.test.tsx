// @vitest-environment jsdom
// The setup's installation step when the model host cannot be reached.
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../lib/ipc", () => import("../test/bridge"));

import { act } from "react";
import { host, render } from "../test/mount";
import { answers, Failure, resetBridge } from "../test/bridge";
import { Setup } from "./Setup";
import { useSetup, WITHOUT_MODELS } from "../stores/setup";

const UNREACHABLE = "No se pudo conectar con el repositorio de modelos. Revisa tu conexión a internet o si tu red permite el acceso; los detalles quedaron en el registro.";
const q = (css: string) => host.querySelector<HTMLElement>(css);
const continueButton = () => q("#setup-to-tutorial") as HTMLButtonElement;

beforeEach(async () => {
  resetBridge();
  answers.set("check_feature_capability", { can_run: true, missing_requirements: [], warnings: [] });
  answers.set("download_mobilenet", new Failure(UNREACHABLE));
  useSetup.getState().start();
  useSetup.setState({ currentStep: "installation" });
  await render(<Setup onDone={() => {}} />);
});

describe("installation without a reachable model host", () => {
  it("shows the host's failure; after a failed retry Continuar goes on without the models", async () => {
    await act(async () => q("#setup-install")!.click());
    expect(q("[data-model='mobilenet'] .form-error")?.textContent).toBe(`Error durante la instalación: ${UNREACHABLE}`);
    expect(continueButton().disabled).toBe(true);
    expect(q("#setup-without-models")).toBeNull();

    await act(async () => q("#setup-install")!.click());
    expect(q("#setup-install")?.textContent).toBe("Reintentar");
    expect(q("#setup-without-models")?.textContent).toBe(WITHOUT_MODELS);
    expect(continueButton().disabled).toBe(false);
    await act(async () => continueButton().click());
    expect(useSetup.getState().currentStep).toBe("tutorial");
  });

  it("a retry that installs both models leaves no such line", async () => {
    await act(async () => q("#setup-install")!.click());
    answers.set("download_mobilenet", { success: true, message: "Model already installed" });
    answers.set("download_fastembed", { success: true, message: "Model already installed" });
    answers.set("download_pdfium", { success: true, message: "Model already installed" });
    await act(async () => q("#setup-install")!.click());
    expect(q("#install-done")).not.toBeNull();
    expect(q("#setup-without-models")).toBeNull();
    expect(continueButton().disabled).toBe(false);
  });
});
