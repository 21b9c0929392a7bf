import { useEffect } from "react";
import { useShallow } from "zustand/react/shallow";
import { errorText } from "../lib/errors";
import { toast } from "../stores/ui";
import { useStyles } from "../stores/styles";

// The answer style of the composer; hidden when the back end has no styles.
export function StyleMenu() {
  const { styles, activeId, load, choose } = useStyles(
    useShallow((s) => ({ styles: s.styles, activeId: s.activeId, load: s.load, choose: s.choose })),
  );
  useEffect(() => void load(), [load]);
  if (styles.length === 0) return null;
  const pick = (id: string) =>
    void choose(id || null).catch((error) => toast.error("Error al cambiar estilo", { description: errorText(error) }));
  return (
    <select
      className="style-menu"
      title="Estilo de respuesta"
      aria-label="Estilo de respuesta"
      value={activeId ?? ""}
      onChange={(e) => pick(e.target.value)}
      onFocus={() => void load()}
    >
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
