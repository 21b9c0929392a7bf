import { useEffect } from "react";
import { useShallow } from "zustand/react/shallow";
import { listen, invoke } from "../lib/ipc";
import { errorText } from "../lib/errors";
import { logger } from "../lib/logger";
import { toast } from "../stores/ui";
import { CUSTOM_PREFIX, pickerState, selectedValue, useModels } from "../stores/models";
import { useAuth } from "../stores/auth";

export function ModelSelector() {
  const s = useModels(
    useShallow((m) => ({
      systemModels: m.systemModels, customModels: m.customModels, activeCustom: m.activeCustom, activeEntry: m.activeEntry,
      switching: m.switching, choose: m.choose,
    })),
  );
  useEffect(() => {
    // The settings dialog changes the user's models through the store.
    void useModels.getState().load();
    const stop = listen("system-models-updated", () => void useModels.getState().load());
    return () => void stop.then((f) => f());
  }, []);
  const signedIn = useAuth((a) => a.isAuthenticated);
  // The model that answers is a choice even when the list of the user's own
  // models came back without it (a failed or late read).
  const active = s.activeCustom;
  const customModels = active && !s.customModels.some((m) => m.id === active.id) ? [...s.customModels, active] : s.customModels;
  const state = pickerState(s.systemModels.length, customModels.length, signedIn);
  if (state === "hidden") return null;
  if (state === "empty")
    return (
      <select id="model-selector" aria-label="Modelo de chat" className="model-selector" value="" disabled title="Agrega un modelo en Configuración › Modelos de chat">
        <option value="" disabled>
          Sin modelos disponibles
        </option>
      </select>
    );
  const value = selectedValue({ ...s, customModels });
  return (
    <select
      id="model-selector"
      aria-label="Modelo de chat"
      className="model-selector"
      value={value}
      disabled={s.switching}
      onChange={(e) => void s.choose(e.target.value).catch((error) => toast.error(errorText(error)))}
      onBlur={() => void invoke("refetch_system_models").catch((e) => logger.debug("models", "refetch failed", errorText(e)))}
    >
      {/* Nothing active: say so rather than show the first model as chosen. */}
      {value === "" && (
        <option value="" disabled>
          Selecciona un modelo
        </option>
      )}
      {s.systemModels.length > 0 && (
        <optgroup label="Sistema">
          {s.systemModels.map((m) => (
            <option key={m.id} value={m.model_id}>
              {m.name}
            </option>
          ))}
        </optgroup>
      )}
      {customModels.length > 0 && (
        <optgroup label="Personalizados">
          {customModels.map((m) => (
            <option key={m.id} value={`${CUSTOM_PREFIX}${m.id}`}>
              {m.name}
            </option>
          ))}
        </optgroup>
      )}
    </select>
  );
}
