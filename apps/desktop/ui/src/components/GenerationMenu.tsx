import { useEffect, useState } from "react";
import { SlidersHorizontal } from "lucide-react";
import {
  DEFAULT_GENERATION,
  MIN_RECOMMENDED_CONTEXT,
  fieldRange,
  settle,
  useGeneration,
  type Field,
  type Limits,
} from "../chat/generation";
import { activeModelFacts } from "../chat/generation_model";
import { trapFocus } from "../lib/focus";

function NumberField({
  field,
  label,
  limits,
  disabled,
  hint,
}: {
  field: Field;
  label: string;
  limits: Limits;
  disabled?: boolean;
  hint?: string;
}) {
  const value = useGeneration((s) => s.config[field]);
  const setField = useGeneration((s) => s.set);
  const [text, setText] = useState(value === null ? "" : String(value));
  useEffect(() => setText(value === null ? "" : String(value)), [value]);
  const { min, max, step } = fieldRange(field, limits);
  return (
    <label className="gen-field" title={hint}>
      <span>{label}</span>
      <input
        type="number"
        min={min}
        max={max}
        step={step}
        value={text}
        disabled={disabled}
        placeholder="Sin definir"
        onChange={(e) => setText(e.target.value)}
        onBlur={() => {
          const settled = settle(field, text, limits);
          setField(field, settled);
          setText(settled === null ? "" : String(settled));
        }}
      />
    </label>
  );
}

// The popover of the composer's generation settings.
export function GenerationMenu() {
  const [open, setOpen] = useState(false);
  const { reasoning, maxOutput, maxContext } = activeModelFacts();
  const contextWindow = useGeneration((s) => s.config.context_window);
  const reset = useGeneration((s) => s.reset);
  const limits: Limits = { maxOutput, maxContext };
  // Escape closes the popover (and only the popover: a dialog behind stays).
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.stopPropagation();
      setOpen(false);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [open]);
  const reasoningHint = reasoning ? "Fija en 1.0 para modelos con razonamiento." : undefined;
  return (
    <div className="gen-menu">
      <button
        className="icon"
        title="Configuración del modelo"
        aria-label="Configuración del modelo"
        aria-expanded={open}
        onClick={() => setOpen(!open)}>
        <SlidersHorizontal size={16} />
      </button>
      {open && (
        <div className="menu gen-popover" role="dialog" aria-label="Configuración del modelo" ref={trapFocus}>
          <strong>Configuración del modelo</strong>
          {reasoning ? (
            <label className="gen-field" title={reasoningHint}>
              <span>Temperatura</span>
              <input type="number" value={1} disabled readOnly />
            </label>
          ) : (
            <NumberField field="temperature" label="Temperatura" limits={limits} />
          )}
          <NumberField field="max_tokens" label="Tokens de respuesta" limits={limits} />
          <NumberField field="context_window" label="Límite de contexto del modelo" limits={limits} />
          {contextWindow !== null && contextWindow < MIN_RECOMMENDED_CONTEXT && (
            <p className="fine warn">Mínimo recomendado: {MIN_RECOMMENDED_CONTEXT} tokens</p>
          )}
          {contextWindow === null && !maxContext && (
            <p className="fine">
              Sin límite definido. Si usas modelos locales, configura esto para evitar errores de contexto.
            </p>
          )}
          <details>
            <summary>Avanzado</summary>
            <NumberField field="top_p" label="Top P" limits={limits} disabled={reasoning} hint={reasoningHint} />
            <NumberField field="top_k" label="Top K" limits={limits} />
            <NumberField field="repeat_penalty" label="Penalización de repetición" limits={limits} />
          </details>
          <button onClick={reset} title={`Temperatura ${DEFAULT_GENERATION.temperature}`}>
            Restaurar valores por defecto
          </button>
        </div>
      )}
    </div>
  );
}
