import { Loader2, Pause, Play } from "lucide-react";
import { useSpeech } from "../chat/speech";
import { useConfig } from "../stores/config";

// Shown only while voice is enabled in the settings.
export function SpeakButton({ messageId, content }: { messageId: number; content: string }) {
  const enabled = useConfig((s) => s.config.voice?.enabled);
  const playing = useSpeech((s) => s.playing === messageId);
  const loading = useSpeech((s) => s.loading && s.playing === messageId);
  const toggle = useSpeech((s) => s.toggle);
  if (!enabled) return null;
  return (
    <button
      className="icon speak"
      title={playing ? "Pausar" : "Escuchar"}
      aria-label={playing ? "Pausar" : "Escuchar"}
      data-playing={playing}
      onClick={() => void toggle(messageId, content)}
    >
      {loading ? <Loader2 size={13} className="spin" /> : playing ? <Pause size={13} /> : <Play size={13} />}
    </button>
  );
}
