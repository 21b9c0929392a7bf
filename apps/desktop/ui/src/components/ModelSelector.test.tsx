// @vitest-environment jsdom
import { beforeEach, expect, it, vi } from "vitest";

vi.mock("../lib/ipc", () => import("../test/bridge"));

import { act } from "react";
import { host, render } from "../test/mount";
import { answers, resetBridge } from "../test/bridge";
import { ModelSelector } from "./ModelSelector";
import { useAuth } from "../stores/auth";
import { useModels } from "../stores/models";

beforeEach(async () => {
  resetBridge();
  answers.set("get_azure_model", "modelo-prueba-1");
  answers.set("get_system_ai_models", []);
  answers.set("get_active_model_entry", null);
  answers.set("get_custom_ai_models", [
    { id: "c1", name: "Local", model_id: "modelo-local-1" },
    { id: "c2", name: "Otro", model_id: "modelo-local-2" },
  ]);
  answers.set("get_active_custom_model", null);
  await render(<ModelSelector />);
});

it("custom models that are not active are not shown as chosen", async () => {
  const select = host.querySelector<HTMLSelectElement>("#model-selector")!;
  expect(select.value).toBe("");
  expect(select.options[select.selectedIndex].textContent).toBe("Selecciona un modelo");
  expect(select.options[select.selectedIndex].disabled).toBe(true);
});

it("the custom model that answers is shown even when the list of custom models came back without it", async () => {
  answers.set("get_custom_ai_models", []);
  answers.set("get_active_custom_model", { id: "c1", name: "Local", model_id: "modelo-local-1" });
  await act(async () => {
    useAuth.setState({ isAuthenticated: true });
    await useModels.getState().load();
  });
  const select = host.querySelector<HTMLSelectElement>("#model-selector")!;
  expect(select.disabled).toBe(false);
  expect(select.options[select.selectedIndex].textContent).toBe("Local");
});

it.each([
  ["signed in", true, "Sin modelos disponibles"],
  ["signed out", false, null],
])("without any model, %s, the picker says so or stays away", async (_, signedIn, shown) => {
  answers.set("get_custom_ai_models", []);
  await act(async () => {
    useAuth.setState({ isAuthenticated: signedIn });
    await useModels.getState().load();
  });
  const select = host.querySelector<HTMLSelectElement>("#model-selector");
  if (shown === null) {
    expect(select).toBeNull();
  } else {
    expect(select!.disabled).toBe(true);
    expect(select!.options[select!.selectedIndex].textContent).toBe(shown);
  }
});

it("the only model added is the one the picker shows in use", async () => {
  answers.set("get_custom_ai_models", [{ id: "c1", name: "Local", model_id: "modelo-local-1" }]);
  answers.set("switch_to_custom_model", null);
  await act(async () => {
    useAuth.setState({ isAuthenticated: true });
    await useModels.getState().load();
  });
  const select = host.querySelector<HTMLSelectElement>("#model-selector")!;
  expect(select.value).toBe("custom-c1");
  expect(select.options[select.selectedIndex].textContent).not.toBe("Selecciona un modelo");
});
