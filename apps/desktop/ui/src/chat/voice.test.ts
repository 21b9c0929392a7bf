import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../lib/ipc", () => import("../test/bridge"));

import { answers, called, emit, resetBridge } from "../test/bridge";
import { registerChatListeners, resetChat, useChat } from "./store";
import { useSpeech } from "./speech";
import {
  base64Of, downsample, setVoiceDeps, useVoice, VOICE_CONTENT_TYPE, VOICE_LABELS,
  wavBytes, type Recorder,
} from "./voice";

describe("the recording as WAV", () => {
  it("writes a 16 kHz mono 16-bit PCM file", () => {
    const bytes = wavBytes(new Float32Array([0, 1, -1, 0.5, 2]));
    const view = new DataView(bytes.buffer);
    const text = (at: number) => String.fromCharCode(...bytes.subarray(at, at + 4));
    expect([text(0), text(8), text(12), text(36)]).toEqual(["RIFF", "WAVE", "fmt ", "data"]);
    expect({
      size: view.getUint32(4, true), format: view.getUint16(20, true), channels: view.getUint16(22, true),
      rate: view.getUint32(24, true), byteRate: view.getUint32(28, true), align: view.getUint16(32, true),
      bits: view.getUint16(34, true), data: view.getUint32(40, true),
    }).toEqual({ size: 36 + 10, format: 1, channels: 1, rate: 16000, byteRate: 32000, align: 2, bits: 16, data: 10 });
    // Full scale both ways; out-of-range samples are clipped.
    expect([0, 1, 2, 3, 4].map((i) => view.getInt16(44 + 2 * i, true))).toEqual([0, 32767, -32768, 16384, 32767]);
  });

  it.each([
    ["48 kHz averaged by threes", [new Float32Array([0.3, 0.3, 0.3, 0.6, 0.6]), new Float32Array([0.6])], 48000, [0.3, 0.6]],
    ["16 kHz joined as it is", [new Float32Array([0.1]), new Float32Array([0.2])], 16000, [0.1, 0.2]],
    ["44.1 kHz to its share of samples", [new Float32Array(441)], 44100, new Array(160).fill(0)],
  ])("brings the capture to 16 kHz: %s", (_, chunks, rate, wanted) => {
    expect([...downsample(chunks, rate)].map((x) => Math.round(x * 1000) / 1000)).toEqual(wanted);
  });

  it("encodes base64 that decodes to the same bytes", () => {
    const bytes = new Uint8Array(70_000).map((_, i) => (i * 7) % 256);
    expect(Uint8Array.from(atob(base64Of(bytes)), (c) => c.charCodeAt(0))).toEqual(bytes);
  });
});

// A recorder whose samples the test gives; `limit` is the recorder's own
// time-limit callback.
function fakeRecorder(samples: Float32Array) {
  const state = { started: 0, stopped: 0, cancelled: 0, limit: null as (() => void) | null };
  const recorder: Recorder = {
    async start(onLimit) {
      state.started++;
      state.limit = onLimit;
    },
    async stop() {
      state.stopped++;
      return samples;
    },
    cancel: () => void state.cancelled++,
  };
  return { recorder, state };
}

describe("the voice conversation", () => {
  const label = () => VOICE_LABELS[useVoice.getState().phase];
  let fake: ReturnType<typeof fakeRecorder>;

  beforeEach(async () => {
    resetBridge();
    resetChat();
    useSpeech.getState().stop();
    answers.set("get_chat_threads", []);
    answers.set("get_thread_messages", []);
    await registerChatListeners();
    fake = fakeRecorder(new Float32Array(1600).fill(0.25));
    // The chat store's own sending, with this test's recorder.
    setVoiceDeps({
      recorder: () => fake.recorder,
      async send(text) {
        void useChat.getState().sendMessage(text, { spoken: true });
        return true;
      },
    });
    useChat.setState({ currentThread: 7 });
    answers.set("send_chat", new Promise(() => {}));
    answers.set("transcribe_audio", "¿Qué tengo mañana?");
    answers.set("synthesize_speech", btoa("ID3"));
    globalThis.URL.createObjectURL ??= () => "blob:x";
    globalThis.URL.revokeObjectURL ??= () => {};
    (globalThis as { Audio?: unknown }).Audio = class {
      onended: (() => void) | null = null;
      play = async () => {};
      pause = () => {};
    };
    useVoice.getState().openScreen();
  });

  afterEach(() => useVoice.getState().close());

  it("listens, sends the WAV, sends the transcript as a spoken message and reads the answer aloud", async () => {
    expect(label()).toBe("Toca para hablar");
    await useVoice.getState().tap();
    expect(label()).toBe("Escuchando...");
    const done = useVoice.getState().tap();
    expect(label()).toBe("Procesando...");
    await done;
    const [sent] = called("transcribe_audio");
    expect(sent!.args.contentType).toBe(VOICE_CONTENT_TYPE);
    const wav = Uint8Array.from(atob(sent!.args.audioData as string), (c) => c.charCodeAt(0));
    const view = new DataView(wav.buffer);
    expect([view.getUint32(24, true), view.getUint16(22, true), view.getUint16(34, true), view.getUint32(40, true)])
      .toEqual([16000, 1, 16, 3200]);
    expect(label()).toBe("Pensando...");
    await vi.waitFor(() => expect(called("send_chat")).toHaveLength(1));
    expect(called("send_chat").map((c) => [c.args.message, c.args.voiceMode])).toEqual([["¿Qué tengo mañana?", true]]);
    expect(useChat.getState().byThread[7]!.messages.at(-1)).toMatchObject({ role: "user", spoken: true });

    emit("chat-stream-complete", { threadId: 7, fullContent: "Mañana tienes el seminario a las 10." });
    expect(label()).toBe("Respondiendo...");
    await vi.waitFor(() => expect(called("synthesize_speech").map((c) => c.args.text)).toEqual(["Mañana tienes el seminario a las 10."]));
    useSpeech.getState().stop();
    expect(label()).toBe("Toca para hablar");
  });

  it("stops at the time limit by itself", async () => {
    await useVoice.getState().tap();
    fake.state.limit!();
    await vi.waitFor(() => expect(called("transcribe_audio")).toHaveLength(1));
    expect(fake.state.stopped).toBe(1);
  });

  it.each([
    ["an empty transcript", () => answers.set("transcribe_audio", "  "), "No se entendió lo que dijiste. Inténtalo de nuevo."],
    ["a failed transcription", () => answers.set("transcribe_audio", Promise.reject("Speech service returned 500")), "No se pudo procesar el audio."],
  ])("after %s it says so and listens again, sending nothing", async (_, arrange, error) => {
    arrange();
    await useVoice.getState().tap();
    await useVoice.getState().tap();
    expect([label(), useVoice.getState().error]).toEqual(["Toca para hablar", error]);
    expect(called("send_chat")).toEqual([]);
  });

  it("closing while listening releases the microphone", async () => {
    await useVoice.getState().tap();
    useVoice.getState().close();
    expect([fake.state.cancelled, useVoice.getState().open]).toEqual([1, false]);
  });

  it("a typed message's answer is not read aloud", async () => {
    useVoice.getState().close();
    void useChat.getState().sendMessage("Hola");
    await vi.waitFor(() => expect(called("send_chat")).toHaveLength(1));
    emit("chat-stream-complete", { threadId: 7, fullContent: "Hola, ¿en qué te ayudo?" });
    await Promise.resolve();
    expect(called("synthesize_speech")).toEqual([]);
    expect(called("send_chat")[0]!.args.voiceMode).toBeUndefined();
  });
});
