// The voice conversation: the microphone's sound as 16 kHz mono 16-bit WAV,
// its transcript sent as a spoken message, the answer read aloud.
import { create } from "zustand";
import { invoke } from "../lib/ipc";
import { errorText } from "../lib/errors";
import { logger } from "../lib/logger";
import { toast } from "../stores/ui";
import { useSpeech } from "./speech";

export type VoicePhase = "idle" | "listening" | "processing" | "thinking" | "responding";

export const VOICE_LABELS: Record<VoicePhase, string> = {
  idle: "Toca para hablar",
  listening: "Escuchando...",
  processing: "Procesando...",
  thinking: "Pensando...",
  responding: "Respondiendo...",
};

export const MAX_RECORDING_MS = 120_000;
export const WAV_RATE = 16_000;
export const VOICE_CONTENT_TYPE = "audio/wav; codecs=audio/pcm; samplerate=16000";

// The chunks joined and brought to `toRate` by averaging the input samples
// that fall into each output sample (a plain low-pass for speech).
export function downsample(chunks: readonly Float32Array[], fromRate: number, toRate = WAV_RATE): Float32Array {
  const total = chunks.reduce((n, c) => n + c.length, 0);
  const input = new Float32Array(total);
  let at = 0;
  for (const c of chunks) {
    input.set(c, at);
    at += c.length;
  }
  if (fromRate === toRate) return input;
  const ratio = fromRate / toRate;
  const out = new Float32Array(Math.floor(total / ratio));
  for (let i = 0; i < out.length; i++) {
    const start = Math.floor(i * ratio);
    const end = Math.max(start + 1, Math.min(total, Math.floor((i + 1) * ratio)));
    let sum = 0;
    for (let j = start; j < end; j++) sum += input[j]!;
    out[i] = sum / (end - start);
  }
  return out;
}

// A RIFF/WAVE file of 16-bit little-endian PCM, one channel.
export function wavBytes(samples: Float32Array, rate = WAV_RATE): Uint8Array {
  const bytes = new Uint8Array(44 + samples.length * 2);
  const view = new DataView(bytes.buffer);
  const text = (offset: number, s: string) => [...s].forEach((ch, i) => view.setUint8(offset + i, ch.charCodeAt(0)));
  text(0, "RIFF");
  view.setUint32(4, 36 + samples.length * 2, true);
  text(8, "WAVE");
  text(12, "fmt ");
  view.setUint32(16, 16, true); // format chunk size
  view.setUint16(20, 1, true); // PCM
  view.setUint16(22, 1, true); // mono
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * 2, true); // bytes per second
  view.setUint16(32, 2, true); // block align
  view.setUint16(34, 16, true); // bits per sample
  text(36, "data");
  view.setUint32(40, samples.length * 2, true);
  for (let i = 0; i < samples.length; i++) {
    const s = Math.max(-1, Math.min(1, samples[i]!));
    view.setInt16(44 + i * 2, s < 0 ? Math.round(s * 0x8000) : Math.round(s * 0x7fff), true);
  }
  return bytes;
}

export function base64Of(bytes: Uint8Array): string {
  let binary = "";
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) binary += String.fromCharCode(...bytes.subarray(i, i + step));
  return btoa(binary);
}

// What records: the page's microphone in the program, a stand-in in tests.
export interface Recorder {
  start(onLimit: () => void): Promise<void>;
  // The recording so far as 16 kHz mono samples; releases the microphone.
  stop(): Promise<Float32Array>;
  cancel(): void;
}

// The web view's media capture: the microphone through an audio graph whose
// processor keeps the raw samples (at most the time limit's worth).
export function microphoneRecorder(limitMs = MAX_RECORDING_MS): Recorder {
  let stream: MediaStream | null = null;
  let context: AudioContext | null = null;
  let processor: ScriptProcessorNode | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let chunks: Float32Array[] = [];
  let kept = 0;
  const release = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    processor?.disconnect();
    processor = null;
    stream?.getTracks().forEach((t) => t.stop());
    stream = null;
    void context?.close().catch(() => {});
  };
  return {
    async start(onLimit) {
      chunks = [];
      kept = 0;
      stream = await navigator.mediaDevices.getUserMedia({ audio: { channelCount: 1 }, video: false });
      context = new AudioContext();
      const source = context.createMediaStreamSource(stream);
      processor = context.createScriptProcessor(4096, 1, 1);
      const max = Math.ceil((context.sampleRate * limitMs) / 1000);
      processor.onaudioprocess = (e) => {
        if (kept >= max) return;
        const data = e.inputBuffer.getChannelData(0).slice(0, max - kept);
        chunks.push(data);
        kept += data.length;
      };
      source.connect(processor);
      processor.connect(context.destination);
      timer = setTimeout(onLimit, limitMs);
    },
    async stop() {
      const rate = context?.sampleRate ?? WAV_RATE;
      const recorded = chunks;
      release();
      return downsample(recorded, rate);
    },
    cancel: release,
  };
}

interface VoiceState {
  open: boolean;
  phase: VoicePhase;
  error: string | null;
  openScreen(): void;
  close(): void;
  // The one button: start listening, stop and send, or stop the answer.
  tap(): Promise<void>;
}

export interface VoiceDeps {
  recorder: () => Recorder;
  send: (text: string) => Promise<boolean>;
}

let deps: VoiceDeps | null = null;
let recorder: Recorder | null = null;

// The chat store hands in how to send a spoken message (it imports this file).
export function setVoiceDeps(next: VoiceDeps): void {
  deps = next;
}

export const useVoice = create<VoiceState>((set, get) => {
  const finishRecording = async () => {
    const current = recorder;
    recorder = null;
    if (!current || get().phase !== "listening") return;
    set({ phase: "processing" });
    try {
      const samples = await current.stop();
      if (samples.length === 0) throw new Error("No se grabó ningún sonido");
      const audioData = base64Of(wavBytes(samples));
      const transcript = String(await invoke("transcribe_audio", { audioData, contentType: VOICE_CONTENT_TYPE })).trim();
      if (!get().open) return;
      if (!transcript) {
        set({ phase: "idle", error: "No se entendió lo que dijiste. Inténtalo de nuevo." });
        return;
      }
      set({ phase: "thinking" });
      // The turn's answer arrives as events; the call may last as long as the turn.
      void (deps?.send(transcript) ?? Promise.resolve(false)).then((sent) => {
        if (!sent && get().phase === "thinking") set({ phase: "idle" });
      });
    } catch (error) {
      logger.warn("voice", "Voice turn failed", errorText(error));
      set({ phase: "idle", error: "No se pudo procesar el audio." });
    }
  };
  return {
    open: false,
    phase: "idle",
    error: null,
    openScreen: () => set({ open: true, phase: "idle", error: null }),
    close() {
      recorder?.cancel();
      recorder = null;
      if (get().phase === "responding") useSpeech.getState().stop();
      set({ open: false, phase: "idle", error: null });
    },
    async tap() {
      const { phase } = get();
      if (phase === "listening") return finishRecording();
      if (phase === "responding") {
        useSpeech.getState().stop();
        set({ phase: "idle" });
        return;
      }
      if (phase !== "idle" || !deps) return;
      const next = deps.recorder();
      recorder = next;
      set({ phase: "listening", error: null });
      try {
        await next.start(() => void finishRecording());
      } catch (error) {
        recorder = null;
        logger.warn("voice", "Microphone unavailable", errorText(error));
        set({ phase: "idle", error: "No se pudo acceder al micrófono." });
        toast.error("No se pudo acceder al micrófono");
      }
    },
  };
});

// While the screen waits for the answer: reading it aloud is "Respondiendo...",
// the end of the reading is the next turn.
useSpeech.subscribe((now, before) => {
  const voice = useVoice.getState();
  if (!voice.open) return;
  if (now.playing !== null && before.playing === null && voice.phase === "thinking") useVoice.setState({ phase: "responding" });
  else if (now.playing === null && before.playing !== null && voice.phase === "responding") useVoice.setState({ phase: "idle" });
});

// An answer that ends without being read (a failed turn): back to listening.
export function voiceTurnEnded(read: boolean): void {
  const voice = useVoice.getState();
  if (voice.open && voice.phase === "thinking" && !read) useVoice.setState({ phase: "idle" });
}
