import { memo, type ReactNode } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import rehypeKatex from "rehype-katex";
import hljs from "highlight.js/lib/common";
import "katex/dist/katex.min.css";
import "highlight.js/styles/github.css";
import {
  CITE_PREFIX,
  TYPED_PREFIX,
  citationTooltip,
  openStep,
  sourceKind,
  type OpenStep,
  extractTypedCitations,
  linkCitations,
  mathDelimiters,
  typedKindLabel,
  type TypedCitation,
} from "../chat/citations";
import type { Citation } from "../chat/types";
import { safeUrl, sanitizeHtml } from "../lib/sanitize";
import { invoke } from "../lib/ipc";
import { openInBrowser } from "../lib/opener";
import { logger } from "../lib/logger";
import { errorText } from "../lib/errors";
import { toast } from "../stores/ui";
import { extractMedia, isFilePath, MEDIA_PREFIX } from "../chat/media";
import { FileLink, MediaView } from "./Media";

function Code({ className, children }: { className?: string; children?: ReactNode }) {
  const text = String(children ?? "").replace(/\n$/, "");
  const lang = /language-(\S+)/.exec(className ?? "")?.[1];
  if (!lang && !text.includes("\n")) return isFilePath(text) ? <FileLink path={text.trim()} /> : <code>{text}</code>;
  const html =
    lang && hljs.getLanguage(lang) ? hljs.highlight(text, { language: lang }).value : hljs.highlightAuto(text).value;
  return <code className={`hljs ${className ?? ""}`} dangerouslySetInnerHTML={{ __html: sanitizeHtml(html) }} />;
}

// Runs one way of opening a source; a failure reaches the user.
export async function openSource(step: OpenStep): Promise<void> {
  try {
    switch (step.how) {
      case "browser":
        return await openInBrowser(step.url);
      case "file":
        await invoke("open_file_in_system", { path: step.path });
        return;
      case "file-by-id": {
        const file = await invoke("get_file_by_id", { id: step.id });
        if (file?.path) await invoke("open_file_in_system", { path: file.path });
        else await openInBrowser(await invoke("resolve_citation_url", { citationType: "file", citationId: String(step.id) }));
        return;
      }
      case "resolve":
        return await openInBrowser(
          await invoke("resolve_citation_url", { citationType: step.citationType, citationId: step.citationId }),
        );
    }
  } catch (error) {
    logger.warn("chat", "Could not open the citation", errorText(error));
    toast.error(step.how === "browser" || step.how === "resolve" ? "No se pudo abrir la fuente" : "No se pudo abrir el archivo", {
      description: errorText(error),
    });
  }
}

function Chip({ source }: { source: Citation }) {
  const open = () =>
    void openSource(openStep(sourceKind(source), String(source.id ?? ""), source.path, null));
  return (
    <button className="cite-chip" title={citationTooltip(source)} onClick={open} data-ref={source.ref_number}>
      {source.ref_number}
    </button>
  );
}

function TypedChip({ chip }: { chip: TypedCitation }) {
  const tip = [chip.label, typedKindLabel(chip.kind), chip.attrs.path ?? chip.attrs.url, "Click para abrir"]
    .filter(Boolean)
    .join("\n");
  return (
    <button
      className="cite-chip typed"
      data-kind={chip.kind}
      title={tip}
      onClick={() => void openSource(openStep(chip.kind, chip.id, chip.attrs.path, chip.attrs.url))}
    >
      {chip.label}
    </button>
  );
}

export const Markdown = memo(function Markdown({ text, sources }: { text: string; sources?: Citation[] }) {
  const byNumber = new Map((sources ?? []).map((s) => [s.ref_number, s]));
  const media = extractMedia(mathDelimiters(text));
  const typed = extractTypedCitations(media.text);
  const components: Components = {
    code: ({ className, children }) => <Code className={className}>{children}</Code>,
    // A code block scrolls sideways: a Tab stop lets the keyboard scroll it.
    pre: ({ children }) => <pre tabIndex={0}>{children}</pre>,
    a: ({ href, children }) => {
      if (href?.startsWith(CITE_PREFIX)) {
        const source = byNumber.get(Number(href.slice(CITE_PREFIX.length)));
        return source ? <Chip source={source} /> : null;
      }
      if (href?.startsWith(MEDIA_PREFIX)) {
        const ref = media.media[Number(href.slice(MEDIA_PREFIX.length))];
        return ref ? <MediaView media={ref} /> : null;
      }
      if (href?.startsWith(TYPED_PREFIX)) {
        const chip = typed.chips[Number(href.slice(TYPED_PREFIX.length))];
        return chip ? <TypedChip chip={chip} /> : null;
      }
      return <a href={href}>{children}</a>;
    },
  };
  return (
    <div className="markdown">
      <ReactMarkdown
        remarkPlugins={[remarkGfm, remarkMath]}
        rehypePlugins={[rehypeKatex]}
        components={components}
        urlTransform={safeUrl}
        skipHtml
      >
        {linkCitations(typed.text, sources)}
      </ReactMarkdown>
    </div>
  );
});
