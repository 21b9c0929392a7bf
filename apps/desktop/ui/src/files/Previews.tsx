// The previews of the file details: each reads the file only through the
// back end's checked commands and shows text as text.
import { lazy, Suspense, useEffect, useState } from "react";
import { invoke } from "../lib/ipc";
import { errorText } from "../lib/errors";
import { Markdown } from "../components/Markdown";
import { MARKDOWN_EXTENSIONS, previewOf } from "./kinds";
import { truncatePreview, type ListedFile } from "./logic";

const PdfPreview = lazy(() => import("./PdfPreview"));

type Load<T> = { state: "loading" } | { state: "done"; value: T } | { state: "failed"; error: string };

function useLoad<T>(run: () => Promise<T>, key: string): Load<T> {
  const [load, setLoad] = useState<Load<T>>({ state: "loading" });
  useEffect(() => {
    let live = true;
    setLoad({ state: "loading" });
    run()
      .then((value) => live && setLoad({ state: "done", value }))
      .catch((error) => live && setLoad({ state: "failed", error: errorText(error) }));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  return load;
}

// Only image sources that cannot reach the network or run script.
function safeImageSource(src: unknown): string | null {
  return typeof src === "string" && /^(data:image\/(png|jpeg|gif|webp|bmp);base64,|blob:)/.test(src) ? src : null;
}

function TextPreview({ file }: { file: ListedFile }) {
  const load = useLoad(() => invoke("read_file_content", { filePath: file.path }), file.path);
  if (load.state === "loading") return <p className="muted">Cargando...</p>;
  if (load.state === "failed") return <p className="preview-error">{load.error || "No se pudo cargar el archivo"}</p>;
  const text = String(load.value ?? "");
  if (text.length === 0) return <p className="muted">Archivo vacío</p>;
  const shown = truncatePreview(text);
  if (MARKDOWN_EXTENSIONS.has((file.ext ?? "").toLowerCase()))
    return (
      <div className="preview-text markdown-preview">
        <Markdown text={shown} />
      </div>
    );
  return <pre className="preview-text">{shown}</pre>;
}

function ImagePreview({ file, maxSize, failure, label }: { file: ListedFile; maxSize: number; failure: string; label?: string }) {
  const load = useLoad(() => invoke("generate_preview_thumbnail", { filePath: file.path, maxSize }), `${file.path}:${maxSize}`);
  if (load.state === "loading") return <p className="muted">Cargando...</p>;
  const src = load.state === "done" ? safeImageSource(load.value) : null;
  if (!src) return <p className="preview-error">{failure}</p>;
  return (
    <figure className="preview-image">
      <img src={src} alt={file.name} />
      {label && <figcaption className="muted">{label}</figcaption>}
    </figure>
  );
}

function SpreadsheetPreview({ file }: { file: ListedFile }) {
  const load = useLoad(
    () => invoke("get_excel_preview", { file_path: file.path, max_rows: 8, max_cols: 6, max_sheets: 5 }),
    file.path,
  );
  if (load.state === "loading") return <p className="muted">Cargando...</p>;
  if (load.state === "failed") return <p className="preview-error">{load.error || "No se pudo cargar el archivo"}</p>;
  return (
    <div className="preview-sheets">
      {load.value.sheets.map((sheet) => {
        const more = Math.max(0, sheet.total_rows - (sheet.headers.length > 0 ? 1 : 0) - sheet.rows.length);
        return (
          <div key={sheet.name} className="preview-sheet">
            <strong>{sheet.name}</strong>
            <table>
              {sheet.headers.length > 0 && (
                <thead>
                  <tr>
                    {sheet.headers.map((h, i) => (
                      <th key={i}>{h}</th>
                    ))}
                  </tr>
                </thead>
              )}
              <tbody>
                {sheet.rows.map((row, r) => (
                  <tr key={r}>
                    {row.map((cell, c) => (
                      <td key={c}>{cell}</td>
                    ))}
                  </tr>
                ))}
              </tbody>
            </table>
            {more > 0 && <p className="muted">+ {more} filas más</p>}
          </div>
        );
      })}
    </div>
  );
}

function Pdf({ file }: { file: ListedFile }) {
  const load = useLoad(() => invoke("get_pdf_base64", { filePath: file.path }), file.path);
  if (load.state === "loading") return <p className="muted">Cargando...</p>;
  if (load.state === "failed" || typeof load.value !== "string") return <p className="preview-error">No se pudo cargar el PDF</p>;
  return (
    <Suspense fallback={<p className="muted">Cargando...</p>}>
      <PdfPreview base64={load.value} />
    </Suspense>
  );
}

export function hasPreview(file: ListedFile): boolean {
  return previewOf(file.ext) !== "none";
}

export function FilePreview({ file }: { file: ListedFile }) {
  switch (previewOf(file.ext)) {
    case "pdf":
      return <Pdf file={file} />;
    case "text":
      return <TextPreview file={file} />;
    case "image":
      return <ImagePreview file={file} maxSize={800} failure="No se pudo cargar la imagen" />;
    case "presentation":
      return <ImagePreview file={file} maxSize={1024} failure="No se pudo generar la vista previa" label="Primera diapositiva" />;
    case "spreadsheet":
      return <SpreadsheetPreview file={file} />;
    default:
      return null;
  }
}
