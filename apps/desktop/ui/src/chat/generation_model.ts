// Ties the generation settings to the active model.
import { capabilitiesOf, useModels, type ModelEntry } from "../stores/models";
import { useGeneration, type ModelRef } from "./generation";

export const DEFAULT_CONTEXT_WINDOW = 128_000;

function activeModel(): ModelEntry | null {
  const s = useModels.getState();
  return s.activeCustom ?? s.activeEntry ?? null;
}

export function activeModelRef(): ModelRef {
  const s = useModels.getState();
  if (s.activeCustom) return { kind: "custom", id: s.activeCustom.id };
  return s.selectedSystem ? { kind: "azure", name: s.selectedSystem } : null;
}

// Facts of the active model; a hook (re-renders on model changes).
export function activeModelFacts(): { reasoning: boolean; maxOutput: number | null; maxContext: number | null } {
  useModels((s) => s.activeCustom ?? s.activeEntry);
  return capabilitiesOf(activeModel());
}

export function activeSupportsReasoning(): boolean {
  return capabilitiesOf(activeModel()).reasoning;
}

// Switching the active model loads that model's settings.
export function followActiveModel(): () => void {
  useGeneration.getState().useModel(activeModelRef());
  return useModels.subscribe(() => useGeneration.getState().useModel(activeModelRef()));
}
