// Answers read aloud: one at a time, MP3 from the speech service.
import { create } from "zustand";
import { invoke } from "../lib/ipc";
import { errorText } from "../lib/errors";
import { logger } from "../lib/logger";
import { toast } from "../stores/ui";
import { speechText } from "./media";

interface SpeechState {
  // The message playing, or being prepared.
  playing: number | null;
  loading: boolean;
  toggle(messageId: number, answer: string): Promise<void>;
  stop(): void;
}

let audio: HTMLAudioElement | null = null;
let url: string | null = null;

function release(): void {
  audio?.pause();
  audio = null;
  if (url) URL.revokeObjectURL(url);
  url = null;
}

// The service answers the MP3 as base64 text.
export function mp3Blob(base64: string): Blob {
  const binary = atob(base64.replace(/^data:[^,]*,/, ""));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return new Blob([bytes], { type: "audio/mpeg" });
}

export const useSpeech = create<SpeechState>((set, get) => ({
  playing: null,
  loading: false,
  stop() {
    release();
    set({ playing: null, loading: false });
  },
  async toggle(messageId, answer) {
    if (get().playing === messageId) return get().stop();
    get().stop();
    const text = speechText(answer);
    if (!text) return;
    set({ playing: messageId, loading: true });
    try {
      const base64 = await invoke("synthesize_speech", { text });
      if (get().playing !== messageId) return; // stopped or replaced meanwhile
      url = URL.createObjectURL(mp3Blob(base64));
      audio = new Audio(url);
      audio.onended = () => {
        if (get().playing === messageId) get().stop();
      };
      set({ loading: false });
      await audio.play();
    } catch (error) {
      logger.warn("speech", "Could not read the answer aloud", errorText(error));
      if (get().playing === messageId) get().stop();
      toast.error("No se pudo reproducir la respuesta", { description: errorText(error) });
    }
  },
}));
