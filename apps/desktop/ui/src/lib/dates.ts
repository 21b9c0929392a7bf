// Date texts as the back end sends them (RFC 3339, or SQLite's
// "YYYY-MM-DD HH:MM:SS"), read into milliseconds.

// A date text without a zone is UTC.
export function parseDate(text: string | null | undefined): number | null {
  if (!text) return null;
  const zoned = /(?:Z|[+-]\d{2}:?\d{2})$/i.test(text.trim());
  const ms = Date.parse(zoned ? text : `${text.trim()}Z`);
  return Number.isNaN(ms) ? null : ms;
}
