// Files dragged over the window: an overlay while they hover; the shell
// sends their paths ("files-dropped") when they are let go.
import { useEffect, useState } from "react";
import { Upload } from "lucide-react";
import { listen } from "../lib/ipc";
import { attachPaths, dragHasFiles } from "../chat/drops";
import { useComposer } from "../chat/attachments";

export function DropOverlay() {
  const [over, setOver] = useState(false);
  useEffect(() => {
    // dragenter and dragleave fire for every child crossed; count them.
    let depth = 0;
    const enter = (e: DragEvent) => {
      if (!dragHasFiles(e.dataTransfer?.types)) return;
      e.preventDefault();
      depth++;
      setOver(true);
    };
    const overEvent = (e: DragEvent) => {
      if (dragHasFiles(e.dataTransfer?.types)) e.preventDefault();
    };
    const leave = () => {
      depth = Math.max(0, depth - 1);
      if (depth === 0) setOver(false);
    };
    const drop = (e: DragEvent) => {
      // The page sees no paths; the shell reads them from the drag itself.
      e.preventDefault();
      depth = 0;
      setOver(false);
    };
    window.addEventListener("dragenter", enter);
    window.addEventListener("dragover", overEvent);
    window.addEventListener("dragleave", leave);
    window.addEventListener("drop", drop);
    const stop = listen("files-dropped", ({ payload }) => {
      setOver(false);
      const paths = (payload?.paths ?? []).filter((p): p is string => typeof p === "string");
      if (paths.length > 0) void attachPaths(paths, useComposer.getState().addFiles);
    });
    return () => {
      window.removeEventListener("dragenter", enter);
      window.removeEventListener("dragover", overEvent);
      window.removeEventListener("dragleave", leave);
      window.removeEventListener("drop", drop);
      void stop.then((s) => s());
    };
  }, []);
  if (!over) return null;
  return (
    <div className="drop-overlay" id="drop-overlay" aria-live="polite">
      <div className="drop-card">
        <Upload size={32} aria-hidden />
        <strong>Suelta archivos aquí</strong>
        <span className="muted">Cualquier archivo (máx. 5)</span>
      </div>
    </div>
  );
}
