// "Mis archivos": the configured folders, the indexed files of the chosen
// folder with search and filters, their details and previews, and adding or
// removing indexed folders.
import { useEffect, useRef, useState } from "react";
import { FileText, MoreVertical, RefreshCw, Search } from "lucide-react";
import { errorText } from "../lib/errors";
import { useConfig } from "../stores/config";
import { toast } from "../stores/ui";
import { emptyListHint, formatSize, listingMode, mayLoadMore, pendingFiles, SEARCH_DELAY_MS, type ListedFile, type IndexingStatus } from "./logic";
import { followFileEvents, useFiles, type FolderStats } from "./store";
import { KindChips, SortControls } from "./ListControls";
import { configuredFolders, editDraft, FilterDialog, FolderMenu, type FilterDraft } from "./folders";
import { FolderTree } from "./FolderTree";
import { FileDetails, FileMenu } from "./FileDetails";
import "./files.css";

function FilesToolbar() {
  const semantic = useFiles((s) => s.useSemanticSearch);
  const setSemantic = useFiles((s) => s.setSemantic);
  const sortBy = useFiles((s) => s.sortBy);
  const ranked = useFiles((s) => listingMode(s.searchQuery, s.useSemanticSearch, s.selectedCategories) === "meaning-search");
  const sortOrder = useFiles((s) => s.sortOrder);
  const viewMode = useFiles((s) => s.viewMode);
  const setSort = useFiles((s) => s.setSort);
  const toggleOrder = useFiles((s) => s.toggleOrder);
  const setViewMode = useFiles((s) => s.setViewMode);
  const syncing = useFiles((s) => s.syncing);
  const pendingChanges = useFiles((s) => s.pendingChanges);
  const [typed, setTyped] = useState(() => useFiles.getState().searchQuery);

  // The search applies a moment after the last key.
  useEffect(() => {
    if (typed === useFiles.getState().searchQuery) return;
    const timer = setTimeout(() => useFiles.getState().setSearch(typed), SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [typed]);

  const synchronise = async () => {
    try {
      await useFiles.getState().synchronise();
    } catch (error) {
      toast.error("Error al sincronizar", { description: errorText(error) });
    }
  };
  return (
    <div className="files-toolbar">
      <div className="search-field">
        <Search size={14} />
        <input id="files-search" placeholder={semantic ? "Buscar por significado..." : "Buscar por nombre..."} value={typed} onChange={(e) => setTyped(e.target.value)} />
      </div>
      <label className="inline">
        <input id="files-semantic" type="checkbox" checked={semantic} onChange={(e) => setSemantic(e.target.checked)} />
        Búsqueda semántica
      </label>
      <SortControls sortBy={sortBy} sortOrder={sortOrder} viewMode={viewMode} relevance={ranked} onSort={setSort} onToggleOrder={toggleOrder} onViewMode={setViewMode} />
      <button id="files-sync" className="primary" disabled={syncing} onClick={() => void synchronise()}>
        <RefreshCw size={14} /> {syncing ? "Sincronizando..." : "Sincronizar"}
        {pendingChanges > 0 && ` (${pendingChanges})`}
      </button>
    </div>
  );
}

function FilesProgress() {
  const indexing = useFiles((s) => s.indexingProgress);
  const embedding = useFiles((s) => s.embeddingProgress);
  if (!indexing && !embedding) return null;
  return (
    <div className="files-progress muted" id="files-progress" role="status">
      {indexing && <span data-progress="indexing">{indexing}</span>}
      {embedding && <span data-progress="embeddings">{embedding}</span>}
    </div>
  );
}

function FilesStats() {
  const totals = useFiles((s) => s.totals);
  const selected = useFiles((s) => s.selectedIndexingStatus);
  const setIndexingStatus = useFiles((s) => s.setIndexingStatus);
  if (!totals) return null;
  const status = (value: IndexingStatus) => setIndexingStatus(selected === value ? null : value);
  return (
    <div className="files-stats" id="files-stats">
      <button className={selected === null ? "active" : ""} onClick={() => setIndexingStatus(null)}>
        Total <strong>{totals.total_files}</strong>
      </button>
      <button data-status="indexed" className={selected === "indexed" ? "active" : ""} onClick={() => status("indexed")}>
        Con embeddings <strong>{totals.total_files_with_embeddings}</strong>
      </button>
      <button data-status="not-indexed" className={selected === "not-indexed" ? "active" : ""} onClick={() => status("not-indexed")}>
        Pendientes <strong>{pendingFiles(totals)}</strong>
      </button>
      <button data-status="error" className={selected === "error" ? "active" : ""} onClick={() => status("error")}>
        Con error <strong>{totals.total_failed_files}</strong>
      </button>
    </div>
  );
}

function FileList({ onDetails, onMenu }: { onDetails: (f: ListedFile) => void; onMenu: (f: ListedFile) => void }) {
  const files = useFiles((s) => s.files);
  const totalCount = useFiles((s) => s.totalCount);
  const loading = useFiles((s) => s.loading);
  const error = useFiles((s) => s.error);
  const viewMode = useFiles((s) => s.viewMode);
  const configuredCount = useConfig((c) => (Array.isArray(c.config.folders) ? c.config.folders.length : 0));
  const hint = useFiles((s) => emptyListHint({ ...s, configuredFolders: configuredCount, totalFiles: s.totals?.total_files ?? null }));
  const scroller = useRef<HTMLDivElement>(null);

  const onScroll = () => {
    const el = scroller.current;
    if (!el || el.scrollTop + el.clientHeight < el.scrollHeight - 40) return;
    const s = useFiles.getState();
    const mode = listingMode(s.searchQuery, s.useSemanticSearch, s.selectedCategories);
    if (mayLoadMore(mode, s.files.length, s.totalCount, s.loading)) void s.loadMore();
  };

  return (
    <div className={`files-list ${viewMode}`} id="files-list" ref={scroller} onScroll={onScroll} data-count={files.length} data-total={totalCount}>
      {error && <p className="preview-error">{error}</p>}
      {!loading && files.length === 0 && !error && (
        <div className="empty">
          <p>No se encontraron archivos</p>
          {hint && <p className="muted">{hint}</p>}
        </div>
      )}
      {files.map((f) => (
        // A press anywhere on the card opens it; the keyboard's stop is the
        // name's button (Enter and Space), beside the options button.
        <div
          key={`${f.id}:${f.path}`}
          className="file-card"
          data-file={f.name}
          title={f.path}
          onClick={() => onDetails(f)}
        >
          <button
            className="icon file-menu-button"
            aria-label="Opciones de archivo"
            onClick={(e) => {
              e.stopPropagation();
              onMenu(f);
            }}
          >
            <MoreVertical size={14} />
          </button>
          <button type="button" className="file-open">
            <FileText size={viewMode === "grid" ? 28 : 16} aria-hidden />
            <span className="file-name">{f.name}</span>
          </button>
          <span className="muted">{formatSize(f.size_bytes ?? 0)}</span>
          {!f.has_embeddings && <span className="badge muted-badge">{f.embedding_error ? "Error" : "Sin embeddings"}</span>}
        </div>
      ))}
    </div>
  );
}

export function FilesView() {
  const selectedCategories = useFiles((s) => s.selectedCategories);
  const toggleCategory = useFiles((s) => s.toggleCategory);
  const [draft, setDraft] = useState<FilterDraft | null>(null);
  const [menuFolder, setMenuFolder] = useState<FolderStats | null>(null);
  const [details, setDetails] = useState<ListedFile | null>(null);
  const [fileMenu, setFileMenu] = useState<ListedFile | null>(null);

  useEffect(() => {
    void useFiles.getState().refresh();
    return followFileEvents();
  }, []);

  return (
    <div className="files-view" data-view="files">
      <FolderTree onDraft={setDraft} onMenu={setMenuFolder} onDetails={setDetails} />
      <section className="files-main">
        <FilesToolbar />
        <KindChips selected={selectedCategories} onToggle={toggleCategory} />
        <FilesProgress />
        <FilesStats />
        <FileList onDetails={setDetails} onMenu={setFileMenu} />
      </section>
      {draft && (
        <FilterDialog
          draft={draft}
          onClose={(saved) => {
            setDraft(null);
            if (saved) void useFiles.getState().refresh();
          }}
        />
      )}
      {menuFolder && (
        <FolderMenu
          folder={menuFolder}
          onClose={() => setMenuFolder(null)}
          onEdit={() => {
            const entry = configuredFolders().find((f) => f.path === menuFolder.path);
            setMenuFolder(null);
            if (entry) setDraft(editDraft(entry));
          }}
        />
      )}
      {details && <FileDetails file={details} onClose={() => setDetails(null)} />}
      {fileMenu && <FileMenu file={fileMenu} onClose={() => setFileMenu(null)} />}
    </div>
  );
}
