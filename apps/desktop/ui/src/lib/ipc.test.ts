import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import startScript from "../../public/start.js?raw";
import { CALL_TIME_LIMIT_MS, LONG_CALL_TIME_LIMITS_MS, invokeRaw, listen, noAnswerText } from "./ipc";

interface Posted {
  name: string;
  payload?: unknown;
  bytes?: string;
  success: number;
  failure: number;
}

type Host = {
  __VELMOR_IPC__?: { post(message: string): boolean | void };
  __VELMOR_IPC_RECEIVE__?: (id: number, value: unknown) => void;
  __VELMOR_EVENT__?: (event: string, payload: unknown) => void;
};
const host = globalThis as unknown as Host;

let posted: Posted[];

function answer(id: number, value: unknown) {
  host.__VELMOR_IPC_RECEIVE__!(id, value);
}

function emit(event: string, payload: unknown) {
  host.__VELMOR_EVENT__!(event, payload);
}

beforeEach(() => {
  posted = [];
  host.__VELMOR_IPC__ = { post: (message) => void posted.push(JSON.parse(message) as Posted) };
});

afterEach(() => {
  delete host.__VELMOR_IPC__;
});

describe("invoke", () => {
  it("posts the command with its arguments and resolves with the answer", async () => {
    const call = invokeRaw("check_setup_complete", { threadId: 7 });
    expect(posted).toHaveLength(1);
    const [msg] = posted;
    expect(msg.name).toBe("check_setup_complete");
    expect(msg.payload).toEqual({ threadId: 7 });
    expect(msg.bytes).toBeUndefined();
    expect(msg.success).not.toBe(msg.failure);
    answer(msg.success, true);
    await expect(call).resolves.toBe(true);
  });

  it("sends an empty object when no arguments are given", async () => {
    const call = invokeRaw("clear_logs");
    expect(posted[0].payload).toEqual({});
    answer(posted[0].success, null);
    await expect(call).resolves.toBeNull();
  });

  it("rejects with the back end's error text", async () => {
    const call = invokeRaw("nope");
    answer(posted[0].failure, "Command nope not found");
    await expect(call).rejects.toBe("Command nope not found");
  });

  it("settles each call once and keeps concurrent calls apart", async () => {
    const a = invokeRaw("a");
    const b = invokeRaw("b");
    const [pa, pb] = posted;
    answer(pb.success, "for b");
    answer(pb.failure, "late failure for b");
    answer(pa.failure, "a failed");
    answer(pa.success, "late success for a");
    await expect(b).resolves.toBe("for b");
    await expect(a).rejects.toBe("a failed");
  });

  it("ignores answers for unknown ids", async () => {
    const call = invokeRaw("x");
    answer(999999, "stray");
    answer(posted[0].success, 1);
    await expect(call).resolves.toBe(1);
  });

  it("sends byte payloads as base64 instead of a JSON payload", async () => {
    const call = invokeRaw("save", new Uint8Array([0, 1, 254, 255]));
    expect(posted[0].payload).toBeUndefined();
    expect(posted[0].bytes).toBe("AAH+/w==");
    answer(posted[0].success, null);
    await call;
    void invokeRaw("save", new Uint8Array([104, 105]).buffer);
    expect(posted[1].bytes).toBe("aGk=");
  });

  it("rejects at once without the shell's bridge", async () => {
    delete host.__VELMOR_IPC__;
    await expect(invokeRaw("check_setup_complete")).rejects.toMatch(/no está disponible/);
  });

  it("rejects when the bridge refuses the message", async () => {
    host.__VELMOR_IPC__ = {
      post: () => {
        throw new Error("refused");
      },
    };
    await expect(invokeRaw("x")).rejects.toBe("refused");
  });
});

describe("time limit", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("rejects a call that gets no answer within the limit, in Spanish, and ignores a late answer", async () => {
    const call = invokeRaw("get_config");
    const seen = vi.fn();
    call.then(seen, seen);
    await vi.advanceTimersByTimeAsync(CALL_TIME_LIMIT_MS - 1);
    expect(seen).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    await expect(call).rejects.toBe(noAnswerText("get_config"));
    expect(noAnswerText("get_config")).toMatch(/no respondió a tiempo/);
    answer(posted[0].success, "late");
    expect(seen).toHaveBeenCalledTimes(1);
  });

  it("does not fire once the call is answered", async () => {
    const call = invokeRaw("get_config");
    answer(posted[0].success, 1);
    await expect(call).resolves.toBe(1);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("gives the long commands their own limit", async () => {
    const limit = LONG_CALL_TIME_LIMITS_MS.get("send_chat")!;
    expect(limit).toBeGreaterThan(CALL_TIME_LIMIT_MS);
    const call = invokeRaw("send_chat", { threadId: 1, message: "hola" });
    const seen = vi.fn();
    call.then(seen, seen);
    await vi.advanceTimersByTimeAsync(limit - 1);
    expect(seen).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    await expect(call).rejects.toBe(noAnswerText("send_chat"));
  });
});

describe("listen", () => {
  it("delivers events by name until unlistened", async () => {
    const seen: unknown[] = [];
    const other = vi.fn();
    const unlisten = await listen("python-init-failed", (e) => seen.push(e));
    await listen("tray-new-chat", other);
    emit("python-init-failed", { error: "boom" });
    expect(seen).toEqual([{ event: "python-init-failed", payload: { error: "boom" } }]);
    expect(other).not.toHaveBeenCalled();
    unlisten();
    emit("python-init-failed", { error: "again" });
    expect(seen).toHaveLength(1);
  });

  it("keeps every subscription, also of the same handler, and survives a failing one", async () => {
    const handler = vi.fn();
    const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
    await listen("tray-new-chat", () => {
      throw new Error("broken listener");
    });
    const first = await listen("tray-new-chat", handler);
    await listen("tray-new-chat", handler);
    emit("tray-new-chat", null);
    expect(handler).toHaveBeenCalledTimes(2);
    first();
    emit("tray-new-chat", null);
    expect(handler).toHaveBeenCalledTimes(3);
    quiet.mockRestore();
  });

  it("lets a handler unlisten another one during delivery without skipping it", async () => {
    const calls: string[] = [];
    let unlistenB: () => void = () => {};
    await listen("tray-new-chat", () => {
      calls.push("a");
      unlistenB();
    });
    unlistenB = await listen("tray-new-chat", () => calls.push("b"));
    emit("tray-new-chat", 1);
    emit("tray-new-chat", 2);
    expect(calls).toEqual(["a", "b", "a"]);
  });
});

// public/start.js asks for the configuration before the bundle has loaded;
// the IPC layer of a freshly loaded bundle takes the call over.
describe("the start call", () => {
  const w = globalThis as unknown as { window?: unknown; document?: EventTarget; __VELMOR_START__?: unknown };

  // The shell's bridge answers whether it took the message.
  function runStart(listening: () => boolean = () => true) {
    delete host.__VELMOR_IPC_RECEIVE__;
    delete w.__VELMOR_START__;
    posted = [];
    host.__VELMOR_IPC__ = {
      post: (message) => {
        if (!listening()) return false;
        posted.push(JSON.parse(message) as Posted);
        return true;
      },
    };
    new Function(startScript)();
  }

  beforeEach(() => {
    w.window = globalThis;
    w.document = new EventTarget();
    runStart();
    vi.resetModules();
  });

  afterEach(() => {
    delete w.window;
    delete w.document;
    delete w.__VELMOR_START__;
  });

  it("is posted once, before the bundle, as get_config", () => {
    expect(posted).toEqual([{ name: "get_config", success: 1, failure: 2, payload: {} }]);
  });

  it("is posted once the bridge, not listening yet, says it is", () => {
    let listening = false;
    runStart(() => listening);
    expect(posted).toEqual([]);
    listening = true;
    w.document!.dispatchEvent(new Event("velmor-ipc-ready"));
    w.document!.dispatchEvent(new Event("velmor-ipc-ready"));
    expect(posted).toEqual([{ name: "get_config", success: 1, failure: 2, payload: {} }]);
  });

  it.each([
    ["before the bundle takes it over", true],
    ["after the bundle took it over", false],
  ])("hands an answer that came %s to the page's first get_config only", async (_when, early) => {
    if (early) answer(1, { developer_mode: true });
    const ipc = await import("./ipc");
    const other = ipc.invoke("check_setup_complete");
    // The page's ready wait counts from an answer that came before, once.
    if (early) expect(ipc.takeStartCallAnsweredAt()).toEqual(expect.any(Number));
    expect(ipc.takeStartCallAnsweredAt()).toBeUndefined();
    expect(posted.map((m) => m.name)).toEqual(["get_config", "check_setup_complete"]);
    // Later calls never reuse the start call's ids.
    expect(Math.min(posted[1].success, posted[1].failure)).toBeGreaterThan(2);
    if (!early) answer(1, { developer_mode: true });
    await expect(ipc.invoke("get_config")).resolves.toEqual({ developer_mode: true });
    expect(posted).toHaveLength(2);
    void ipc.invoke("get_config");
    expect(posted.map((m) => m.name)).toEqual(["get_config", "check_setup_complete", "get_config"]);
    answer(posted[1].success, true);
    await expect(other).resolves.toBe(true);
  });

  it("does nothing when it runs after the bundle installed its receiver", async () => {
    const ipc = await import("./ipc");
    answer(1, { developer_mode: true });
    const config = ipc.invoke("get_config");
    posted.length = 0;
    new Function(startScript)();
    expect(posted).toHaveLength(0);
    const late = ipc.invoke("check_setup_complete");
    answer(posted[0].success, false);
    await expect(late).resolves.toBe(false);
    await expect(config).resolves.toEqual({ developer_mode: true });
  });

  it("rejects the page's get_config with the start call's failure", async () => {
    const ipc = await import("./ipc");
    const config = ipc.invoke("get_config");
    answer(2, "config unreadable");
    await expect(config).rejects.toBe("config unreadable");
    expect(posted).toHaveLength(1);
  });
});
