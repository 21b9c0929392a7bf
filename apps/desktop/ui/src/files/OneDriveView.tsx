// "OneDrive": the synced OneDrive files, with search, filters and sorting
// done in the page, a preview of images and the link to the web copy.
import { useEffect, useState } from "react";
import { useShallow } from "zustand/react/shallow";
import { Cloud, FileText, RefreshCw, Search } from "lucide-react";
import { invoke } from "../lib/ipc";
import { toast } from "../stores/ui";
import { useComposer } from "../chat/attachments";
import { extensionOf, kindOf } from "./kinds";
import { KindChips, SortControls } from "./ListControls";
import { formatDateText, formatSize } from "./logic";
import { filterOneDrive, ONEDRIVE_EMPTY_HINT, reloadAfterRuns, useOneDrive, type OneDriveFile } from "./onedrive";
import { useSync } from "../stores/sync";
import "./files.css";
import { useLayer } from "../lib/layers";
import { trapFocus } from "../lib/focus";

// The path as the user knows it, without the drive's root prefix.
export function drivePath(remotePath: string | null): string {
  const path = remotePath ?? "";
  const colon = path.indexOf(":");
  return path.startsWith("/drive") && colon >= 0 ? path.slice(colon + 1) || "/" : path;
}

function openOnline(file: OneDriveFile) {
  if (!file.web_url) {
    toast.error("No se pudo abrir el archivo");
    return;
  }
  invoke("open_url_in_browser", { url: file.web_url }).catch(() => toast.error("No se pudo abrir el archivo"));
}

function Thumbnail({ file }: { file: OneDriveFile }) {
  const [src, setSrc] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let live = true;
    invoke("onedrive_get_thumbnail", { itemId: file.remote_id })
      .then((answer) => {
        // Only image data is shown.
        if (live && typeof answer === "string" && /^data:image\/(png|jpeg|gif|webp);base64,/.test(answer)) setSrc(answer);
        else if (live) setFailed(true);
      })
      .catch(() => live && setFailed(true));
    return () => {
      live = false;
    };
  }, [file.remote_id]);
  if (failed) return <p className="preview-error">No se pudo cargar la vista previa</p>;
  if (!src) return <p className="muted">Cargando...</p>;
  return (
    <div className="preview-image">
      <img src={src} alt={file.name} />
    </div>
  );
}

function Details({ file, onClose }: { file: OneDriveFile; onClose: () => void }) {
  const pinned = useComposer((s) => s.pinnedItems.some((p) => p.id === file.remote_id && p.type === "onedrive"));
  const pin = useComposer((s) => s.pin);
  useLayer(true, "dialog", onClose);
  return (
    <div className="modal-backdrop" onClick={onClose}>
      <div className="modal file-details" role="dialog" aria-modal="true" id="onedrive-details" ref={trapFocus} onClick={(e) => e.stopPropagation()}>
        <h3>{file.name}</h3>
        <div className="details-body" tabIndex={0}>
          {kindOf(extensionOf(file.name)) === "images" && <Thumbnail file={file} />}
          <dl className="file-info">
            <dt>Ruta</dt>
            <dd>{drivePath(file.remote_path)}</dd>
            <dt>Tamaño</dt>
            <dd>{formatSize(file.size_bytes ?? 0)}</dd>
            <dt>Modificado</dt>
            <dd>{formatDateText(file.modified_at)}</dd>
            <dt>Índice</dt>
            <dd>{file.has_embeddings ? "Con embeddings" : "Sin embeddings"}</dd>
          </dl>
        </div>
        <div className="modal-actions">
          <button onClick={() => openOnline(file)}>Abrir en OneDrive</button>
          <button
            disabled={pinned}
            onClick={() =>
              pin({ id: file.remote_id, type: "onedrive", title: file.name, path: drivePath(file.remote_path), addedAt: Date.now() })
            }
          >
            {pinned ? "Ya en contexto" : "Añadir al contexto"}
          </button>
          <button onClick={onClose}>Cerrar</button>
        </div>
      </div>
    </div>
  );
}

export function OneDriveView() {
  const s = useOneDrive(
    useShallow((st) => ({
      files: st.files, searchQuery: st.searchQuery, selectedCategories: st.selectedCategories, selectedIndexingStatus: st.selectedIndexingStatus,
      sortBy: st.sortBy, sortOrder: st.sortOrder, viewMode: st.viewMode, displayCount: st.displayCount, loaded: st.loaded, loading: st.loading,
      error: st.error, setSearch: st.setSearch, toggleCategory: st.toggleCategory, setIndexingStatus: st.setIndexingStatus, setSort: st.setSort,
      toggleOrder: st.toggleOrder, setViewMode: st.setViewMode, showMore: st.showMore,
    })),
  );
  const [details, setDetails] = useState<OneDriveFile | null>(null);

  const syncing = useSync((st) => st.status.onedrive.isSyncing);
  useEffect(() => {
    if (!useOneDrive.getState().loaded) void useOneDrive.getState().load();
    return reloadAfterRuns();
  }, []);

  const matching = filterOneDrive(s.files, s);
  const shown = matching.slice(0, s.displayCount);
  const status = (value: "indexed" | "not-indexed") =>
    s.setIndexingStatus(s.selectedIndexingStatus === value ? null : value);

  return (
    <div className="files-view" data-view="onedrive">
      <section className="files-main">
        <div className="files-toolbar">
          <Cloud size={18} />
          <div className="search-field">
            <Search size={14} />
            <input id="onedrive-search" placeholder="Buscar por nombre o ruta..." value={s.searchQuery} onChange={(e) => s.setSearch(e.target.value)} />
          </div>
          <SortControls sortBy={s.sortBy} sortOrder={s.sortOrder} viewMode={s.viewMode} onSort={s.setSort} onToggleOrder={s.toggleOrder} onViewMode={s.setViewMode} />
          <button id="onedrive-sync" className="primary" disabled={syncing} onClick={() => void useSync.getState().triggerSync("onedrive")}>
            <RefreshCw size={14} /> {syncing ? "Sincronizando..." : "Sincronizar"}
          </button>
        </div>
        <KindChips selected={s.selectedCategories} onToggle={s.toggleCategory} />
        <div className="files-stats">
          <button data-status="indexed" className={s.selectedIndexingStatus === "indexed" ? "active" : ""} onClick={() => status("indexed")}>
            Con embeddings
          </button>
          <button data-status="not-indexed" className={s.selectedIndexingStatus === "not-indexed" ? "active" : ""} onClick={() => status("not-indexed")}>
            Sin embeddings
          </button>
        </div>
        <div className={`files-list ${s.viewMode}`} id="onedrive-list" data-count={shown.length} data-total={matching.length}>
          {s.error && <p className="preview-error">{s.error}</p>}
          {!s.loading && s.loaded && matching.length === 0 && !s.error && (
            <div className="empty">
              <p>No se encontraron archivos</p>
              {s.files.length === 0 && <p className="muted" id="onedrive-empty-hint">{ONEDRIVE_EMPTY_HINT}</p>}
            </div>
          )}
          {shown.map((f) => (
            <div
              key={f.remote_id}
              className="file-card"
              role="button"
              tabIndex={0}
              data-file={f.name}
              title={drivePath(f.remote_path)}
              onClick={() => setDetails(f)}
              onKeyDown={(e) => {
                if (e.key !== "Enter" && e.key !== " ") return;
                e.preventDefault();
                setDetails(f);
              }}
            >
              <FileText size={s.viewMode === "grid" ? 28 : 16} />
              <span className="file-name">{f.name}</span>
              <span className="muted">{formatSize(f.size_bytes ?? 0)}</span>
              {!f.has_embeddings && <span className="badge muted-badge">Sin embeddings</span>}
            </div>
          ))}
          {matching.length > shown.length && (
            <button id="onedrive-more" onClick={s.showMore}>
              Mostrar más
            </button>
          )}
        </div>
      </section>
      {details && <Details file={details} onClose={() => setDetails(null)} />}
    </div>
  );
}
