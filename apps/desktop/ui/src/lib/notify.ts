// Desktop notifications. The page asks once for permission; without it
// nothing is sent. A key sent again within a minute is dropped unless the
// caller forces it.
export const REPEAT_WINDOW_MS = 60_000;

interface NotificationApi {
  permission: string;
  requestPermission(): Promise<string>;
  new (title: string, options?: { body?: string; tag?: string }): unknown;
}

const lastSent = new Map<string, number>();

function api(): NotificationApi | null {
  const n = (globalThis as { Notification?: NotificationApi }).Notification;
  return n ?? null;
}

export async function requestNotificationPermission(): Promise<boolean> {
  const n = api();
  if (!n) return false;
  if (n.permission === "granted") return true;
  if (n.permission === "denied") return false;
  try {
    return (await n.requestPermission()) === "granted";
  } catch {
    return false;
  }
}

// Answers whether a notification was shown.
export function sendNotification(
  key: string,
  title: string,
  body: string,
  options: { force?: boolean; now?: number } = {},
): boolean {
  const n = api();
  if (!n || n.permission !== "granted") return false;
  const now = options.now ?? Date.now();
  const last = lastSent.get(key);
  if (!options.force && last !== undefined && now - last < REPEAT_WINDOW_MS) return false;
  lastSent.set(key, now);
  new n(title, { body, tag: key });
  return true;
}

// For tests.
export function resetNotifications(): void {
  lastSent.clear();
}
