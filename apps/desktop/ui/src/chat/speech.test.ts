import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../lib/ipc", () => import("../test/bridge"));

import { answers, called, resetBridge } from "../test/bridge";
import { mp3Blob, useSpeech } from "./speech";

class FakeAudio {
  static made: FakeAudio[] = [];
  paused = true;
  onended: (() => void) | null = null;
  constructor(readonly src: string) {
    FakeAudio.made.push(this);
  }
  async play() {
    this.paused = false;
  }
  pause() {
    this.paused = true;
  }
}

beforeEach(() => {
  resetBridge();
  FakeAudio.made = [];
  vi.stubGlobal("Audio", FakeAudio);
  URL.createObjectURL = vi.fn(() => `blob:velmor/${FakeAudio.made.length}`);
  URL.revokeObjectURL = vi.fn();
  useSpeech.getState().stop();
  answers.set("synthesize_speech", btoa("ID3fake"));
});

describe("reading answers aloud", () => {
  it("sends the cleaned answer and plays one answer at a time", async () => {
    await useSpeech.getState().toggle(1, "<think>no</think>**Hola** [1] mira https://x.example/a");
    expect(called("synthesize_speech")[0]!.args).toEqual({ text: "Hola mira" });
    expect(useSpeech.getState().playing).toBe(1);
    await useSpeech.getState().toggle(2, "Otra");
    expect(FakeAudio.made[0]!.paused).toBe(true);
    expect(useSpeech.getState().playing).toBe(2);
    await useSpeech.getState().toggle(2, "Otra");
    expect(useSpeech.getState().playing).toBeNull();
    expect(FakeAudio.made[1]!.paused).toBe(true);
  });

  it("ends when the audio does, and sends nothing for an answer of only code", async () => {
    await useSpeech.getState().toggle(3, "Fin");
    FakeAudio.made[0]!.onended!();
    expect(useSpeech.getState().playing).toBeNull();
    await useSpeech.getState().toggle(4, "```\nx\n```");
    expect(called("synthesize_speech")).toHaveLength(1);
  });

  it("decodes the base64 answer into an MP3 blob", async () => {
    const blob = mp3Blob(btoa("ID3"));
    expect(blob.type).toBe("audio/mpeg");
    expect(new Uint8Array(await blob.arrayBuffer())).toEqual(new Uint8Array([73, 68, 51]));
  });
});
