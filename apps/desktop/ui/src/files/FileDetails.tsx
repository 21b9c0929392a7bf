// One indexed file: its details dialog (preview, extracted content, facts
// and actions) and the list's menu for it.
import { useState } from "react";
import { X } from "lucide-react";
import { invoke } from "../lib/ipc";
import { errorText } from "../lib/errors";
import { useLayer } from "../lib/layers";
import { dialogs, toast } from "../stores/ui";
import { useComposer } from "../chat/attachments";
import { Markdown } from "../components/Markdown";
import { embeddingErrorText, excerptIsMarkdown, formatDate, formatSize, withoutMarkers, type ListedFile } from "./logic";
import { useFiles } from "./store";
import { FilePreview, hasPreview } from "./Previews";
import { trapFocus } from "../lib/focus";

export function FileDetails({ file, onClose }: { file: ListedFile; onClose: () => void }) {
  const preview = hasPreview(file);
  const excerpt = file.text_excerpt ? withoutMarkers(file.text_excerpt) : "";
  const [tab, setTab] = useState<"preview" | "content" | "info">(preview ? "preview" : excerpt ? "content" : "info");
  const pinned = useComposer((s) => s.pinnedItems.some((p) => p.type === "file" && p.id === String(file.id)));
  const pin = useComposer((s) => s.pin);
  const regenerate = async () => {
    const id = toast.loading("Regenerando embeddings...");
    try {
      const r = await invoke("regenerate_file_embeddings", { filePath: file.path });
      if (r.success) toast.success(`Embeddings regenerados (${r.chunks_generated ?? 0} chunks)`, { id });
      else toast.error(r.message || "Error al regenerar embeddings", { id });
      void useFiles.getState().loadTotals();
    } catch (error) {
      toast.error(errorText(error) || "Error al regenerar embeddings", { id });
    }
  };
  const removeFile = () =>
    dialogs.confirm({
      title: "¿Eliminar del índice?",
      message: `${file.name}\n\nEl archivo permanecerá en el disco.`,
      confirmLabel: "Eliminar del índice",
      cancelLabel: "Cancelar",
      onConfirm: () => {
        const id = toast.loading("Eliminando del índice...");
        invoke("delete_file", { filePath: file.path })
          .then(() => {
            toast.success("Archivo eliminado del índice", { id });
            onClose();
            return useFiles.getState().refresh();
          })
          .catch(() => toast.error("No se pudo eliminar del índice", { id }));
      },
    });
  useLayer(true, "dialog", onClose);
  return (
    <div className="modal-backdrop">
      <div className="modal file-details" role="dialog" aria-modal="true" id="file-details" ref={trapFocus}>
        <header className="settings-head">
          <div>
            <h2>Detalles del archivo</h2>
            <p className="muted">{file.name}</p>
          </div>
          <button className="icon" aria-label="Cerrar" onClick={onClose}>
            <X size={18} />
          </button>
        </header>
        <nav className="segmented">
          {preview && (
            <button data-details-tab="preview" className={tab === "preview" ? "active" : ""} onClick={() => setTab("preview")}>
              Vista previa
            </button>
          )}
          <button data-details-tab="content" className={tab === "content" ? "active" : ""} onClick={() => setTab("content")}>
            Contenido
          </button>
          <button data-details-tab="info" className={tab === "info" ? "active" : ""} onClick={() => setTab("info")}>
            Información
          </button>
        </nav>
        <section className="details-body" data-details={tab} tabIndex={0}>
          {tab === "preview" && <FilePreview file={file} />}
          {tab === "content" &&
            (!excerpt ? (
              <p className="muted">Sin contenido extraído</p>
            ) : excerptIsMarkdown(file.text_excerpt ?? "", file.ext) ? (
              <div className="preview-text markdown-preview" data-content="markdown">
                <Markdown text={excerpt} />
              </div>
            ) : (
              <pre className="preview-text">{excerpt}</pre>
            ))}
          {tab === "info" && (
            <dl className="file-info">
              <dt>Tamaño</dt>
              <dd>{formatSize(file.size_bytes ?? 0)}</dd>
              <dt>Creado</dt>
              <dd>{formatDate(file.created_at)}</dd>
              <dt>Modificado</dt>
              <dd>{formatDate(file.modified_at)}</dd>
              <dt>Ruta</dt>
              <dd>
                <button
                  className="link"
                  onClick={() => invoke("reveal_file_in_system", { path: file.path }).catch(() => toast.error("No se pudo mostrar el archivo"))}
                >
                  {file.path}
                </button>
              </dd>
              <dt>Embeddings</dt>
              <dd>{file.has_embeddings ? "Con embeddings" : file.embedding_error ? <span title={file.embedding_error}>{embeddingErrorText(file.excerpt_method)}</span> : "Sin embeddings"}</dd>
            </dl>
          )}
        </section>
        <div className="modal-actions">
          <button onClick={() => invoke("open_file_in_system", { path: file.path }).catch(() => toast.error("No se pudo abrir el archivo"))}>
            Abrir
          </button>
          <button onClick={() => invoke("reveal_file_in_system", { path: file.path }).catch(() => toast.error("No se pudo mostrar el archivo"))}>
            Mostrar carpeta
          </button>
          <button onClick={() => void regenerate()}>Regenerar embeddings</button>
          <button
            disabled={pinned}
            onClick={() =>
              pin({ id: String(file.id), type: "file", title: file.name, path: file.path, addedAt: Date.now() } as Parameters<typeof pin>[0])
            }
          >
            {pinned ? "Ya en contexto" : "Añadir al contexto"}
          </button>
          <button className="danger" onClick={removeFile}>
            Eliminar del índice
          </button>
        </div>
      </div>
    </div>
  );
}

// The list's menu of one file.
export function FileMenu({ file, onClose }: { file: ListedFile; onClose: () => void }) {
  const remove = () => {
    onClose();
    dialogs.confirm({
      title: "¿Eliminar del índice?",
      message: `${file.name}\n\nEl archivo permanecerá en el disco.`,
      confirmLabel: "Eliminar del índice",
      cancelLabel: "Cancelar",
      onConfirm: () => {
        const id = toast.loading("Eliminando archivo...");
        invoke("delete_file", { filePath: file.path })
          .then(() => {
            toast.success("Archivo eliminado", { id });
            return useFiles.getState().refresh();
          })
          .catch(() => toast.error("No se pudo eliminar el archivo", { id }));
      },
    });
  };
  useLayer(true, "dialog", onClose);
  return (
    <div className="modal-backdrop" onClick={onClose}>
      <div className="menu folder-menu" id="file-menu" ref={trapFocus} onClick={(e) => e.stopPropagation()}>
        <strong>{file.name}</strong>
        <button
          onClick={() => {
            onClose();
            invoke("open_file_in_system", { path: file.path }).catch(() => toast.error("No se pudo abrir el archivo"));
          }}
        >
          Abrir
        </button>
        <button
          onClick={() => {
            onClose();
            invoke("reveal_file_in_system", { path: file.path }).catch(() => toast.error("No se pudo mostrar el archivo"));
          }}
        >
          Mostrar carpeta
        </button>
        <button className="danger" id="file-remove" onClick={remove}>
          Eliminar del índice
        </button>
      </div>
    </div>
  );
}
