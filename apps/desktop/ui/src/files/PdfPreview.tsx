// One PDF page at a time, drawn by the page viewer's background worker into
// a canvas 280 pixels wide (no text or annotation layers).
import { useEffect, useRef, useState } from "react";
import { ChevronLeft, ChevronRight } from "lucide-react";
import * as pdfjs from "pdfjs-dist";
import type { PDFDocumentProxy } from "pdfjs-dist";
import workerUrl from "pdfjs-dist/build/pdf.worker.min.mjs?url";

pdfjs.GlobalWorkerOptions.workerSrc = workerUrl;

const WIDTH = 280;

function base64ToBytes(text: string): Uint8Array {
  const binary = atob(text.replace(/^data:[^,]*,/, ""));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export default function PdfPreview({ base64 }: { base64: string }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [doc, setDoc] = useState<PDFDocumentProxy | null>(null);
  const [page, setPage] = useState(1);
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    let live = true;
    // Destroying the loading task also ends its document and worker.
    const task = pdfjs.getDocument({ data: base64ToBytes(base64) });
    task.promise
      .then((d) => {
        if (!live) return;
        setDoc(d);
        setPage(1);
      })
      .catch(() => live && setFailed(true));
    return () => {
      live = false;
      void task.destroy();
    };
  }, [base64]);

  useEffect(() => {
    if (!doc || !canvas.current) return;
    let cancelled = false;
    let render: { cancel(): void } | null = null;
    void doc
      .getPage(page)
      .then((p) => {
        if (cancelled || !canvas.current) return;
        const unscaled = p.getViewport({ scale: 1 });
        const viewport = p.getViewport({ scale: WIDTH / unscaled.width });
        const el = canvas.current;
        el.width = Math.floor(viewport.width);
        el.height = Math.floor(viewport.height);
        const task = p.render({ canvas: el, viewport });
        render = task;
        return task.promise;
      })
      .then(() => {
        if (!cancelled && canvas.current) canvas.current.dataset.rendered = String(page);
      })
      .catch(() => !cancelled && setFailed(true));
    return () => {
      cancelled = true;
      render?.cancel();
    };
  }, [doc, page]);

  if (failed) return <p className="preview-error">No se pudo cargar el PDF</p>;
  return (
    <div className="pdf-preview">
      <canvas ref={canvas} width={WIDTH} height={Math.round(WIDTH * 1.3)} />
      {doc && (
        <div className="pdf-pages">
          <button className="icon" aria-label="Página anterior" disabled={page <= 1} onClick={() => setPage(page - 1)}>
            <ChevronLeft size={16} />
          </button>
          <span>
            {page} / {doc.numPages}
          </span>
          <button className="icon" aria-label="Página siguiente" disabled={page >= doc.numPages} onClick={() => setPage(page + 1)}>
            <ChevronRight size={16} />
          </button>
        </div>
      )}
    </div>
  );
}
