// Release notes: one Markdown file per version with a front-matter block,
// each split into sections under their headings.

export interface NotesSection {
  heading: string;
  badge: "green" | "yellow" | "blue" | "grey";
  body: string;
}

export interface ReleaseNotes {
  version: string;
  title: string;
  description: string;
  date: string | null;
  sections: NotesSection[];
}

const BADGES: Record<string, NotesSection["badge"]> = {
  Novedades: "green",
  Cambios: "yellow",
  Correcciones: "blue",
};

export function badgeFor(heading: string): NotesSection["badge"] {
  return BADGES[heading] ?? "grey";
}

// The front matter sits between two lines of three hyphens at the top; each
// of its lines is "key: value".
export function parseNotes(version: string, text: string): ReleaseNotes {
  const lines = text.replace(/\r\n?/g, "\n").split("\n");
  const meta: Record<string, string> = {};
  let bodyStart = 0;
  if (lines[0]?.trim() === "---") {
    const end = lines.findIndex((l, i) => i > 0 && l.trim() === "---");
    if (end > 0) {
      for (const line of lines.slice(1, end)) {
        const colon = line.indexOf(":");
        if (colon <= 0) continue;
        meta[line.slice(0, colon).trim()] = line.slice(colon + 1).trim();
      }
      bodyStart = end + 1;
    }
  }
  const sections: NotesSection[] = [];
  let current: NotesSection | null = null;
  for (const line of lines.slice(bodyStart)) {
    if (line.startsWith("## ")) {
      const heading = line.slice(3).trim();
      current = { heading, badge: badgeFor(heading), body: "" };
      sections.push(current);
    } else if (current) {
      current.body += `${line}\n`;
    }
  }
  for (const s of sections) s.body = s.body.trim();
  return {
    version,
    title: meta.title ?? `Versión ${version}`,
    description: meta.description ?? "",
    date: meta.date || null,
    sections,
  };
}

// Numeric comparison, part by part: 1.10.0 is newer than 1.9.0.
export function compareVersions(a: string, b: string): number {
  const pa = a.split(".").map((p) => parseInt(p, 10) || 0);
  const pb = b.split(".").map((p) => parseInt(p, 10) || 0);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const d = (pa[i] ?? 0) - (pb[i] ?? 0);
    if (d !== 0) return d;
  }
  return 0;
}

// "../changelogs/v1.1.0.md" -> "1.1.0"
export function versionOfPath(path: string): string | null {
  return /v(\d+(?:\.\d+)*)\.md$/.exec(path)?.[1] ?? null;
}

export type NotesLoaders = Record<string, () => Promise<string>>;

// One lazily loaded module per version.
const LOADERS: NotesLoaders = import.meta.glob("../changelogs/v*.md", { query: "?raw", import: "default" }) as NotesLoaders;

// Every version's notes, newest first.
export async function loadAllNotes(loaders: NotesLoaders = LOADERS): Promise<ReleaseNotes[]> {
  const entries = Object.entries(loaders)
    .map(([path, load]) => ({ version: versionOfPath(path), load }))
    .filter((e): e is { version: string; load: () => Promise<string> } => e.version !== null);
  const notes = await Promise.all(entries.map(async (e) => parseNotes(e.version, await e.load())));
  return notes.sort((a, b) => compareVersions(b.version, a.version));
}
