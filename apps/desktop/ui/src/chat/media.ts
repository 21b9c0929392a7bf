// Generated images and videos in answers, Markdown images, file paths in
// inline code and the text an answer is read aloud with.

export const MEDIA_PREFIX = "#media-";
export const LOCAL_FILE_ROUTE = "/local-file/";

export interface MediaRef {
  kind: "image" | "video";
  src: string;
  alt: string;
  // Web images are never loaded: they are shown as links.
  remote: boolean;
}

const ENTITIES: Record<string, string> = { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'", "#39": "'" };

export function unescapeEntities(text: string): string {
  return text.replace(/&(amp|lt|gt|quot|apos|#39);/g, (_m, e: string) => ENTITIES[e]!);
}

const ATTR = /([\w-]+)="([^"]*)"/g;
// The tags, a Markdown image, and the start of a tag still arriving.
const MEDIA = /<generated-(image|video)\s+([^>]*?)\/>|!\[([^\]]*)\]\(\s*(<[^>]*>|[^)\s]+)(?:\s+"[^"]*")?\s*\)/g;
const UNFINISHED = /<generated-(?:image|video)(?:\s[^>]*)?$|<generated-[a-z]*$/;

function isRemote(src: string): boolean {
  return /^[a-z][a-z0-9+.-]*:\/\//i.test(src) && !/^file:\/\//i.test(src);
}

// Takes the media out of the text before it goes to Markdown; each becomes
// a link to its index, as the typed citations do.
export function extractMedia(text: string): { text: string; media: MediaRef[] } {
  const media: MediaRef[] = [];
  const out = text.replace(UNFINISHED, "").replace(MEDIA, (_m, tag?: string, attrs?: string, alt?: string, src?: string) => {
    let ref: MediaRef;
    if (tag) {
      const a: Record<string, string> = {};
      for (const m of String(attrs).matchAll(ATTR)) a[m[1]!] = unescapeEntities(m[2]!);
      const path = a.path ?? a.src ?? "";
      ref = { kind: tag === "video" ? "video" : "image", src: path, alt: a.alt ?? "", remote: isRemote(path) };
    } else {
      const target = String(src).replace(/^<|>$/g, "");
      const label = String(alt ?? "");
      const video = label.startsWith("VIDEO:");
      ref = {
        kind: video ? "video" : "image",
        src: target,
        alt: video ? label.slice("VIDEO:".length).trim() : label,
        remote: isRemote(target),
      };
    }
    media.push(ref);
    return `\n\n[media](${MEDIA_PREFIX}${media.length - 1})\n\n`;
  });
  return { text: out, media };
}

// "file:///a/b" and "/a/b" both name /a/b.
export function localPathOf(src: string): string {
  if (/^file:\/\//i.test(src)) {
    try {
      return decodeURIComponent(new URL(src).pathname);
    } catch {
      return src.slice(7);
    }
  }
  return src;
}

export function localFileUrl(path: string): string {
  return `${LOCAL_FILE_ROUTE}${encodeURIComponent(path)}`;
}

export function extensionOf(path: string): string {
  const name = path.split(/[\\/]/).pop() ?? "";
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
}

// The name the save dialog proposes.
export function saveName(kind: MediaRef["kind"], path: string): string {
  const ext = extensionOf(path) || (kind === "video" ? "mp4" : "png");
  return `${kind === "video" ? "video_generado" : "imagen_generada"}.${ext}`;
}

// ---- file links ------------------------------------------------------------

export function isFilePath(code: string): boolean {
  const text = code.trim();
  if (!text || text.includes("...") || text.includes("\n")) return false;
  return /^OneDrive:\//.test(text) || text.startsWith("~/") || text.startsWith("/") || /^[A-Za-z]:\\/.test(text);
}

export function isOneDrivePath(path: string): boolean {
  return path.startsWith("OneDrive:");
}

export function fileNameOf(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, "");
  return trimmed.split(/[\\/]/).pop() || path;
}

// "OneDrive:/Docs/a.docx" -> "/Docs/a.docx"
export function oneDriveRemotePath(path: string): string {
  return path.slice("OneDrive:".length);
}

// ---- spoken answers --------------------------------------------------------

// What is read aloud: the answer without reasoning, code, images, link
// targets, web addresses, tags, numbered citations, heading marks and emphasis.
export function speechText(answer: string): string {
  return answer
    .replace(/<think>[\s\S]*?(<\/think>|$)/g, "")
    .replace(/```[\s\S]*?(```|$)/g, " ")
    .replace(/!\[[^\]]*\]\([^)]*\)/g, " ")
    .replace(/\[([^\]]+)\]\([^)]*\)/g, "$1")
    .replace(/https?:\/\/\S+/g, " ")
    .replace(/<[^>]+>/g, " ")
    .replace(/\[\d{1,3}\]/g, "")
    .replace(/^#{1,6}\s+/gm, "")
    .replace(/(\*\*|__)(.+?)\1/g, "$2")
    .replace(/(\*|_)(.+?)\1/g, "$2")
    .replace(/`([^`]*)`/g, "$1")
    .replace(/[ \t]+/g, " ")
    .replace(/ *\n */g, "\n")
    .replace(/\n{3,}/g, "\n\n")
    .trim();
}
