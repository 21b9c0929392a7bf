// "Mis archivos": the configured folders, the indexed files of the chosen
// folder with search and filters, their details and previews, and adding or
// removing indexed folders.
import { useEffect, useRef, useState } from "react";
import {
  ChevronDown,
  ChevronRight,
  FilePlus,
  FileText,
  Folder,
  FolderPlus,
  LayoutGrid,
  List,
  MoreVertical,
  RefreshCw,
  Search,
  X,
} from "lucide-react";
import { invoke, listen, openDialog } from "../lib/ipc";
import { errorText } from "../lib/errors";
import { useConfig } from "../stores/config";
import { dialogs, toast } from "../stores/ui";
import { useComposer } from "../chat/attachments";
import { KINDS } from "./kinds";
import { Markdown } from "../components/Markdown";
import {
  clearsSelection,
  embeddingProgressText,
  emptyListHint,
  indexingProgressText,
  excerptIsMarkdown,
  folderChoice,
  formatDate,
  formatSize,
  mayLoadMore,
  listingMode,
  pendingFiles,
  SEARCH_DELAY_MS,
  withoutMarkers,
  type FileRecord,
  type IndexingStatus,
  type SortKey,
} from "./logic";
import { useFiles, type FolderStats } from "./store";
import { FilePreview, hasPreview } from "./Previews";
import { draftFilters, FilterFields, filtersDraft, type FilterFieldsDraft, type FolderFilters } from "./FilterFields";
import "./files.css";
import { useLayer } from "../lib/layers";

// A folder of the configuration as update_config takes it back.
export interface FolderEntry {
  path: string;
  name: string;
  is_onedrive: boolean;
  index_status: string;
  last_indexed?: number | null;
  file_count?: number | null;
  filters?: FolderFilters;
  [key: string]: unknown;
}

function configuredFolders(): FolderEntry[] {
  const folders = useConfig.getState().config.folders;
  return Array.isArray(folders) ? (folders as FolderEntry[]) : [];
}

async function saveFolders(folders: FolderEntry[]): Promise<void> {
  const current = await invoke("get_config");
  const { config_notices: _notices, ...config } = current;
  await invoke("update_config", { config: { ...config, folders } });
  await useConfig.getState().load();
}

// ---- folder filters dialog ------------------------------------------------------------

interface FilterDraft extends FilterFieldsDraft {
  path: string;
  name: string;
  editing: boolean;
}

function globalLimitMb(): number {
  return Number(useConfig.getState().config.max_file_size_mb ?? 50);
}

function FilterDialog({ draft, onClose }: { draft: FilterDraft; onClose: (saved: boolean) => void }) {
  const [d, setD] = useState(draft);
  const [busy, setBusy] = useState(false);
  const save = async () => {
    setBusy(true);
    try {
      const filters = draftFilters(d);
      const folders = configuredFolders();
      const next = d.editing
        ? folders.map((f) => (f.path === d.path ? { ...f, filters } : f))
        : [...folders, { path: d.path, name: d.name, is_onedrive: false, index_status: "Pending", last_indexed: null, file_count: null, filters }];
      await saveFolders(next);
      toast.success(d.editing ? `Filtros de "${d.name}" actualizados` : `Carpeta "${d.name}" agregada`);
      onClose(true);
    } catch (error) {
      toast.error("Error al agregar carpeta", { description: errorText(error) });
      setBusy(false);
    }
  };
  useLayer(true, "dialog", () => onClose(false));
  return (
    <div className="modal-backdrop">
      <div className="modal" role="dialog" aria-modal="true" id="folder-filters">
        <h2>Filtros de indexación — {d.name}</h2>
        <FilterFields draft={d} onChange={setD} globalLimitMb={globalLimitMb()} />
        <div className="modal-actions">
          <button onClick={() => onClose(false)}>Cancelar</button>
          <button id="folder-filters-save" className="primary" disabled={busy} onClick={() => void save()}>
            {d.editing ? "Guardar" : "Agregar"}
          </button>
        </div>
      </div>
    </div>
  );
}

function editDraft(folder: FolderEntry): FilterDraft {
  return { path: folder.path, name: folder.name, editing: true, ...filtersDraft(folder.filters) };
}

// ---- the folder tree ----------------------------------------------------------------------

function FolderNode({ folder, depth, onMenu }: { folder: FolderStats; depth: number; onMenu?: (f: FolderStats) => void }) {
  const { selectedFolder, selectFolder, subfolders, loadSubfolders } = useFiles();
  const [open, setOpen] = useState(false);
  const children = subfolders[folder.path];
  return (
    <li>
      <div className={`tree-row${selectedFolder === folder.path ? " active" : ""}`} style={{ paddingLeft: `${depth * 0.9}rem` }}>
        <button
          className="icon"
          aria-label={open ? "Contraer" : "Expandir"}
          onClick={() => {
            if (!open && !children) void loadSubfolders(folder.path);
            setOpen(!open);
          }}
        >
          {open ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
        </button>
        <button className="tree-label" data-folder={folder.path} onClick={() => selectFolder(folder.path)}>
          <Folder size={14} /> {folder.name} <span className="muted">{folder.file_count}</span>
        </button>
        {onMenu && (
          <button className="icon" aria-label="Opciones de carpeta" data-folder-menu={folder.path} onClick={() => onMenu(folder)}>
            <MoreVertical size={14} />
          </button>
        )}
      </div>
      {open && children && children.length > 0 && (
        <ul className="tree">
          {children.map((c) => (
            <FolderNode key={c.path} folder={c} depth={depth + 1} />
          ))}
        </ul>
      )}
    </li>
  );
}

function FolderMenu({ folder, onClose, onEdit }: { folder: FolderStats; onClose: () => void; onEdit: () => void }) {
  const remove = () => {
    onClose();
    dialogs.confirm({
      title: "¿Eliminar carpeta del índice?",
      message: `Se eliminará ${folder.name} y sus ${folder.file_count} archivos del índice de búsqueda.\n\nLos archivos NO se eliminarán del disco, solo del índice.`,
      confirmLabel: "Eliminar del índice",
      cancelLabel: "Cancelar",
      onConfirm: () => void removeFolder(folder.path),
    });
  };
  useLayer(true, "dialog", onClose);
  return (
    <div className="modal-backdrop" onClick={onClose}>
      <div className="menu folder-menu" id="folder-menu" onClick={(e) => e.stopPropagation()}>
        <strong>{folder.name}</strong>
        <button
          onClick={() => {
            onClose();
            invoke("reveal_file_in_system", { path: folder.path }).catch(() => toast.error("No se pudo mostrar el archivo"));
          }}
        >
          Mostrar en el gestor de archivos
        </button>
        <button id="folder-edit" onClick={onEdit}>
          Editar filtros
        </button>
        <button className="danger" id="folder-remove" onClick={remove}>
          Eliminar del índice
        </button>
      </div>
    </div>
  );
}

async function removeFolder(path: string): Promise<void> {
  const id = toast.loading("Eliminando carpeta del índice...");
  try {
    await saveFolders(configuredFolders().filter((f) => f.path !== path));
    const files = useFiles.getState();
    if (clearsSelection(files.selectedFolder, path)) useFiles.setState({ selectedFolder: null });
    toast.success("Carpeta eliminada del índice", { id });
    await files.refresh();
  } catch (error) {
    toast.error("Error al eliminar carpeta", { id, description: errorText(error) });
  }
}

// ---- file details ---------------------------------------------------------------------------

function Details({ file, onClose }: { file: FileRecord; onClose: () => void }) {
  const preview = hasPreview(file);
  const excerpt = file.text_excerpt ? withoutMarkers(file.text_excerpt) : "";
  const [tab, setTab] = useState<"preview" | "content" | "info">(preview ? "preview" : excerpt ? "content" : "info");
  const { pinnedItems, pin } = useComposer();
  const pinned = pinnedItems.some((p) => p.type === "file" && p.id === String(file.id));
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
      <div className="modal file-details" role="dialog" aria-modal="true" id="file-details">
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
        <section className="details-body" data-details={tab}>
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
              <dd>{file.has_embeddings ? "Con embeddings" : file.embedding_error ? `Error: ${file.embedding_error}` : "Sin embeddings"}</dd>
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
function FileMenu({ file, onClose }: { file: FileRecord; onClose: () => void }) {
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
      <div className="menu folder-menu" id="file-menu" onClick={(e) => e.stopPropagation()}>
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

// ---- the view -------------------------------------------------------------------------------

const SORTS: { key: SortKey; label: string }[] = [
  { key: "name", label: "Nombre" },
  { key: "modified_at", label: "Fecha de modificación" },
  { key: "created_at", label: "Fecha de creación" },
  { key: "size_bytes", label: "Tamaño" },
];

async function addFolder(setDraft: (d: FilterDraft) => void): Promise<void> {
  try {
    const picked = await openDialog({ folder: true, title: "Agregar Carpeta" });
    if (!picked) return;
    const path = picked[0];
    const folders = configuredFolders();
    const choice = folderChoice(path, folders);
    if (choice.kind === "refused") {
      toast.error(choice.message);
      return;
    }
    if (choice.kind === "edit") {
      setDraft(editDraft(choice.folder as FolderEntry));
      return;
    }
    setDraft({ path, name: choice.name, editing: false, allowed: "", excluded: "", patterns: "", size: -1 });
  } catch (error) {
    toast.error(errorText(error) || "Error al agregar carpeta");
  }
}

async function addFiles(): Promise<void> {
  try {
    const picked = await openDialog({ multiple: true, title: "Agregar Archivo" });
    if (!picked) {
      toast.info("Cancelado");
      return;
    }
    const id = toast.loading("Indexando archivos...");
    try {
      const n = Number(await invoke("index_files", { filePaths: picked }));
      toast.success(n === 1 ? "1 archivo indexado" : `${n} archivos indexados`, { id });
      await useFiles.getState().refresh();
    } catch (error) {
      toast.error(errorText(error) || "Error al indexar archivos", { id });
    }
  } catch (error) {
    toast.error(errorText(error) || "Error al indexar archivos");
  }
}

export function FilesView() {
  const s = useFiles();
  const [draft, setDraft] = useState<FilterDraft | null>(null);
  const [menuFolder, setMenuFolder] = useState<FolderStats | null>(null);
  const [details, setDetails] = useState<FileRecord | null>(null);
  const [fileMenu, setFileMenu] = useState<FileRecord | null>(null);
  const [typed, setTyped] = useState(s.searchQuery);
  const scroller = useRef<HTMLDivElement>(null);

  useEffect(() => {
    void useFiles.getState().refresh();
    const stops = [
      listen("pipeline://started", ({ payload }) => {
        if (payload?.integration === "files") useFiles.setState({ syncing: true, pendingChanges: 0 });
      }),
      listen("pipeline://completed", ({ payload }) => {
        if (payload?.integration !== "files") return;
        useFiles.setState({ lastSyncAt: Math.floor(Date.now() / 1000), syncing: false });
        void useFiles.getState().refresh();
      }),
      listen("pipeline://failed", ({ payload }) => {
        if (payload?.integration === "files") useFiles.setState({ syncing: false });
      }),
      listen("pipeline://cancelled", ({ payload }) => {
        if (payload?.integration === "files") useFiles.setState({ syncing: false });
      }),
      listen("folders-cleanup-completed", () => void useFiles.getState().refresh()),
      listen("file-embeddings-updated", () => {
        const f = useFiles.getState();
        void f.loadFiles();
        void f.loadRecent();
        void f.loadTotals();
      }),
      listen("task-status-update", ({ payload }) => {
        if (payload?.status === "completed") void useFiles.getState().loadTotals();
      }),
      listen("files-pending-changes", ({ payload }) => useFiles.getState().setPendingChanges(Number(payload?.count ?? 0))),
      listen("file-indexing-progress", ({ payload }) => useFiles.setState({ indexingProgress: indexingProgressText(payload) })),
      listen("files-indexing-completed", () => {
        useFiles.setState({ indexingProgress: null });
        void useFiles.getState().refresh();
      }),
      listen("embedding-progress", ({ payload }) => {
        const line = embeddingProgressText(payload);
        useFiles.setState({ embeddingProgress: line });
        if (!line) void useFiles.getState().loadTotals();
      }),
    ];
    return () => stops.forEach((stop) => void stop.then((fn) => fn()));
  }, []);

  // The search applies a moment after the last key.
  useEffect(() => {
    if (typed === useFiles.getState().searchQuery) return;
    const timer = setTimeout(() => useFiles.getState().setSearch(typed), SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [typed]);

  const onScroll = () => {
    const el = scroller.current;
    if (!el || el.scrollTop + el.clientHeight < el.scrollHeight - 40) return;
    const mode = listingMode(s.searchQuery, s.useSemanticSearch, s.selectedCategories);
    if (mayLoadMore(mode, s.files.length, s.totalCount, s.loading)) void s.loadMore();
  };

  const synchronise = async () => {
    try {
      await s.synchronise();
    } catch (error) {
      toast.error("Error al sincronizar", { description: errorText(error) });
    }
  };
  const syncing = s.syncing;

  const onMenu = (folder: FolderStats) => setMenuFolder(folder);
  const status = (value: IndexingStatus) => s.setIndexingStatus(s.selectedIndexingStatus === value ? null : value);
  const totals = s.totals;
  const configuredCount = useConfig((c) => (Array.isArray(c.config.folders) ? c.config.folders.length : 0));
  const hint = emptyListHint({ ...s, configuredFolders: configuredCount, totalFiles: totals?.total_files ?? null });

  return (
    <div className="files-view" data-view="files">
      <aside className="files-tree">
        <div className="files-tree-head">
          <strong>Carpetas</strong>
          <button id="add-folder" className="icon" title="Agregar Carpeta" onClick={() => void addFolder(setDraft)}>
            <FolderPlus size={16} />
          </button>
          <button id="add-files" className="icon" title="Agregar Archivo" onClick={() => void addFiles()}>
            <FilePlus size={16} />
          </button>
        </div>
        {s.folders.length === 0 ? (
          <div className="empty">
            <p>No hay carpetas indexadas</p>
            <p className="muted">Agrega una carpeta para comenzar</p>
          </div>
        ) : (
          <ul className="tree">
            <li>
              <div className={`tree-row${s.selectedFolder === null ? " active" : ""}`}>
                <button className="tree-label" onClick={() => s.selectFolder(null)}>
                  Todas las carpetas
                </button>
              </div>
            </li>
            {s.folders.map((f) => (
              <FolderNode key={f.path} folder={f} depth={0} onMenu={onMenu} />
            ))}
          </ul>
        )}
        {s.recentFiles.length > 0 && (
          <div className="recent">
            <strong>Recientes</strong>
            <ul>
              {s.recentFiles.map((f) => (
                <li key={f.id}>
                  <button className="link" onClick={() => setDetails(f)}>
                    {f.name}
                  </button>
                </li>
              ))}
            </ul>
          </div>
        )}
      </aside>
      <section className="files-main">
        <div className="files-toolbar">
          <div className="search-field">
            <Search size={14} />
            <input id="files-search" placeholder={s.useSemanticSearch ? "Buscar por significado..." : "Buscar por nombre..."} value={typed} onChange={(e) => setTyped(e.target.value)} />
          </div>
          <label className="inline">
            <input id="files-semantic" type="checkbox" checked={s.useSemanticSearch} onChange={(e) => s.setSemantic(e.target.checked)} />
            Búsqueda semántica
          </label>
          <select aria-label="Ordenar por" value={s.sortBy} onChange={(e) => s.setSort(e.target.value as SortKey)}>
            {SORTS.map((o) => (
              <option key={o.key} value={o.key}>
                {o.label}
              </option>
            ))}
          </select>
          <button onClick={s.toggleOrder}>{s.sortOrder === "asc" ? "Ascendente" : "Descendente"}</button>
          <div className="segmented">
            <button aria-label="Cuadrícula" className={s.viewMode === "grid" ? "active" : ""} onClick={() => s.setViewMode("grid")}>
              <LayoutGrid size={14} />
            </button>
            <button aria-label="Lista" className={s.viewMode === "list" ? "active" : ""} onClick={() => s.setViewMode("list")}>
              <List size={14} />
            </button>
          </div>
          <button id="files-sync" className="primary" disabled={syncing} onClick={() => void synchronise()}>
            <RefreshCw size={14} /> {syncing ? "Sincronizando..." : "Sincronizar"}
            {s.pendingChanges > 0 && ` (${s.pendingChanges})`}
          </button>
        </div>
        <div className="chips kinds">
          {KINDS.map((k) => (
            <button key={k.kind} data-kind={k.kind} className={`chip${s.selectedCategories.has(k.kind) ? " active" : ""}`} onClick={() => s.toggleCategory(k.kind)}>
              {k.label}
            </button>
          ))}
        </div>
        {(s.indexingProgress || s.embeddingProgress) && (
          <div className="files-progress muted" id="files-progress" role="status">
            {s.indexingProgress && <span data-progress="indexing">{s.indexingProgress}</span>}
            {s.embeddingProgress && <span data-progress="embeddings">{s.embeddingProgress}</span>}
          </div>
        )}
        {totals && (
          <div className="files-stats" id="files-stats">
            <button className={s.selectedIndexingStatus === null ? "active" : ""} onClick={() => s.setIndexingStatus(null)}>
              Total <strong>{totals.total_files}</strong>
            </button>
            <button data-status="indexed" className={s.selectedIndexingStatus === "indexed" ? "active" : ""} onClick={() => status("indexed")}>
              Con embeddings <strong>{totals.total_files_with_embeddings}</strong>
            </button>
            <button data-status="not-indexed" className={s.selectedIndexingStatus === "not-indexed" ? "active" : ""} onClick={() => status("not-indexed")}>
              Pendientes <strong>{pendingFiles(totals)}</strong>
            </button>
            <button data-status="error" className={s.selectedIndexingStatus === "error" ? "active" : ""} onClick={() => status("error")}>
              Con error <strong>{totals.total_failed_files}</strong>
            </button>
          </div>
        )}
        <div className={`files-list ${s.viewMode}`} id="files-list" ref={scroller} onScroll={onScroll} data-count={s.files.length} data-total={s.totalCount}>
          {s.error && <p className="preview-error">{s.error}</p>}
          {!s.loading && s.files.length === 0 && !s.error && (
            <div className="empty">
              <p>No se encontraron archivos</p>
              {hint && <p className="muted">{hint}</p>}
            </div>
          )}
          {s.files.map((f) => (
            <div
              key={`${f.id}:${f.path}`}
              className="file-card"
              role="button"
              tabIndex={0}
              data-file={f.name}
              title={f.path}
              onClick={() => setDetails(f)}
              onKeyDown={(e) => e.key === "Enter" && setDetails(f)}
            >
              <button
                className="icon file-menu-button"
                aria-label="Opciones de archivo"
                onClick={(e) => {
                  e.stopPropagation();
                  setFileMenu(f);
                }}
              >
                <MoreVertical size={14} />
              </button>
              <FileText size={s.viewMode === "grid" ? 28 : 16} />
              <span className="file-name">{f.name}</span>
              <span className="muted">{formatSize(f.size_bytes ?? 0)}</span>
              {!f.has_embeddings && <span className="badge muted-badge">{f.embedding_error ? "Error" : "Sin embeddings"}</span>}
            </div>
          ))}
        </div>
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
      {details && <Details file={details} onClose={() => setDetails(null)} />}
      {fileMenu && <FileMenu file={fileMenu} onClose={() => setFileMenu(null)} />}
    </div>
  );
}
