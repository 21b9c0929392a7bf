// The voice conversation: one button that listens, sends what was said and
// reads the answer aloud.
import { useShallow } from "zustand/react/shallow";
import { Loader2, Mic, Square, Volume2, X } from "lucide-react";
import { useConfig } from "../stores/config";
import { useLayer } from "../lib/layers";
import { useChat } from "../chat/store";
import { useVoice, VOICE_LABELS } from "../chat/voice";
import { trapFocus } from "../lib/focus";

// Beside the composer while voice is on in the settings.
export function VoiceButton() {
  const enabled = useConfig((s) => s.config.voice?.enabled);
  const openScreen = useVoice((s) => s.openScreen);
  if (!enabled) return null;
  return (
    <button id="voice-open" className="icon" title="Conversación por voz" aria-label="Conversación por voz" onClick={openScreen}>
      <Mic size={16} />
    </button>
  );
}

export function VoiceScreen() {
  const { open, phase, error, close, tap } = useVoice(
    useShallow((s) => ({ open: s.open, phase: s.phase, error: s.error, close: s.close, tap: s.tap })),
  );
  const lastSaid = useChat((s) => {
    const messages = s.currentThread === null ? [] : (s.byThread[s.currentThread]?.messages ?? []);
    return [...messages].reverse().find((m) => m.role === "user" && m.spoken)?.content ?? null;
  });
  useLayer(open, "dialog", close);
  if (!open) return null;
  const busy = phase === "processing" || phase === "thinking";
  const Icon = phase === "listening" ? Square : phase === "responding" ? Volume2 : busy ? Loader2 : Mic;
  return (
    <div className="modal-backdrop">
      <div className="modal voice-screen" role="dialog" aria-modal="true" aria-label="Conversación por voz" id="voice-screen" ref={trapFocus} data-phase={phase}>
        <div className="modal-head">
          <h2>Conversación por voz</h2>
          <button className="icon" aria-label="Cerrar" onClick={close}>
            <X size={16} />
          </button>
        </div>
        <button
          id="voice-tap"
          className={`voice-tap ${phase}`}
          disabled={busy}
          aria-label={VOICE_LABELS[phase]}
          onClick={() => void tap()}
        >
          <Icon size={40} className={busy ? "spin" : ""} />
        </button>
        <p className="voice-state" id="voice-state" role="status">{VOICE_LABELS[phase]}</p>
        {lastSaid && <p className="muted voice-said" id="voice-said">“{lastSaid}”</p>}
        {error && <p className="preview-error" id="voice-error">{error}</p>}
        <p className="muted small">Puedes hablar hasta 2 minutos por turno.</p>
      </div>
    </div>
  );
}
