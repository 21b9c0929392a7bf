import { useEffect, useState } from "react";
import { invoke } from "../lib/ipc";
import type { Style } from "../lib/ipc_types";
import { errorText } from "../lib/errors";
import { logger } from "../lib/logger";
import { toast } from "../stores/ui";

// The answer style of the composer; hidden when the back end has no styles.
export function StyleMenu() {
  const [styles, setStyles] = useState<Style[]>([]);
  const [active, setActive] = useState<string>("");
  const load = () =>
    Promise.all([invoke("get_ai_styles"), invoke("get_active_style")])
      .then(([list, current]) => {
        setStyles(Array.isArray(list) ? list : []);
        setActive(current?.id ?? "");
      })
      .catch((error) => logger.debug("chat", "styles unavailable", errorText(error)));
  useEffect(() => void load(), []);
  if (styles.length === 0) return null;
  const choose = (id: string) => {
    setActive(id);
    void invoke("set_active_style", { styleId: id || null }).catch((error) => {
      toast.error("Error al cambiar estilo", { description: errorText(error) });
      void load();
    });
  };
  return (
    <select className="style-menu" title="Estilo de respuesta" value={active} onChange={(e) => choose(e.target.value)} onFocus={() => void load()}>
      <option value="">Predeterminado</option>
      <optgroup label="Sistema">
        {styles.filter((s) => s.is_preset).map((s) => (
          <option key={s.id} value={s.id}>
            {s.name}
          </option>
        ))}
      </optgroup>
      {styles.some((s) => !s.is_preset) && (
        <optgroup label="Mis Estilos">
          {styles.filter((s) => !s.is_preset).map((s) => (
            <option key={s.id} value={s.id}>
              {s.name}
            </option>
          ))}
        </optgroup>
      )}
    </select>
  );
}
