import { afterEach, describe, expect, it } from "vitest";
import { REPEAT_WINDOW_MS, requestNotificationPermission, resetNotifications, sendNotification } from "./notify";

const shown: { title: string; body?: string }[] = [];

function install(permission: string, answer = permission) {
  class FakeNotification {
    static permission = permission;
    static async requestPermission() {
      FakeNotification.permission = answer;
      return answer;
    }
    constructor(title: string, options?: { body?: string }) {
      shown.push({ title, body: options?.body });
    }
  }
  (globalThis as Record<string, unknown>).Notification = FakeNotification;
}

afterEach(() => {
  delete (globalThis as Record<string, unknown>).Notification;
  shown.length = 0;
  resetNotifications();
});

describe("desktop notifications", () => {
  it("sends nothing without permission", async () => {
    install("default", "denied");
    expect(await requestNotificationPermission()).toBe(false);
    expect(sendNotification("k", "Velmor", "Respuesta lista")).toBe(false);
    expect(shown).toEqual([]);
  });

  it.each([
    ["a repeat within a minute is dropped", REPEAT_WINDOW_MS - 1, false, 1],
    ["a forced repeat is sent", REPEAT_WINDOW_MS - 1, true, 2],
    ["a repeat after a minute is sent", REPEAT_WINDOW_MS, false, 2],
  ])("%s", async (_, gap, force, count) => {
    install("default", "granted");
    expect(await requestNotificationPermission()).toBe(true);
    sendNotification("chat-complete-1", "Velmor", "Respuesta lista", { now: 1000 });
    sendNotification("chat-complete-1", "Velmor", "Respuesta lista", { now: 1000 + gap, force });
    sendNotification("other", "Velmor", "Otra", { now: 1000 + gap });
    expect(shown.filter((s) => s.body === "Respuesta lista")).toHaveLength(count);
    expect(shown.filter((s) => s.body === "Otra")).toHaveLength(1);
  });
});
