// Institutional mail domains that may sign in, both directories'. The back
// end answers the authoritative list (the one its domain check uses); this
// copy is used until it does, or if it cannot.
import { invoke } from "./ipc";

export const BUILTIN_DOMAINS: readonly string[] = [
  "@brenlow.example",
  "@alumnos.brenlow.example",
  "@docentes.brenlow.example",
  "@sendaro.example",
  "@alumnos.sendaro.example",
  "@quellon.example",
  "@alumnos.quellon.example",
];

let domains: readonly string[] = BUILTIN_DOMAINS;
let loaded: Promise<readonly string[]> | null = null;

export function allowedDomains(): readonly string[] {
  return domains;
}

export function loadAllowedDomains(): Promise<readonly string[]> {
  if (!loaded) {
    loaded = invoke("get_allowed_domains")
      .then((list) => {
        if (Array.isArray(list) && list.length > 0) domains = list.map((d) => d.toLowerCase());
        return domains;
      })
      .catch(() => domains);
  }
  return loaded;
}

export function isAllowedEmail(email: string | null | undefined, list: readonly string[] = domains): boolean {
  if (!email) return false;
  const normal = email.trim().toLowerCase();
  return list.some((domain) => normal.endsWith(domain));
}

// For tests.
export function resetAllowedDomains(): void {
  domains = BUILTIN_DOMAINS;
  loaded = null;
}
