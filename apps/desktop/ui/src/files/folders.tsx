// The configured folders of "Mis archivos": reading and saving them, the
// filters dialog for a new or edited folder, a folder's menu, and adding
// folders or single files.
import { useState } from "react";
import { invoke, openDialog } from "../lib/ipc";
import { errorText } from "../lib/errors";
import { useLayer } from "../lib/layers";
import type { Config } from "../lib/ipc_types";
import { useConfig } from "../stores/config";
import { dialogs, toast } from "../stores/ui";
import { clearsSelection, folderChoice } from "./logic";
import { useFiles, type FolderStats } from "./store";
import { draftFilters, FilterFields, filtersDraft, type FilterFieldsDraft } from "./FilterFields";
import { trapFocus } from "../lib/focus";

// A folder of the configuration as update_config takes it back.
export type FolderEntry = Config["folders"][number];

export function configuredFolders(): FolderEntry[] {
  const folders = useConfig.getState().config.folders;
  return Array.isArray(folders) ? folders : [];
}

// The change is made on the folders as the back end has them now: a folder
// run may have changed a folder's state since the page read them.
async function saveFolders(change: (folders: FolderEntry[]) => FolderEntry[]): Promise<void> {
  const current = await invoke("get_config");
  const { config_notices: _notices, ...config } = current;
  const folders = change(Array.isArray(config.folders) ? config.folders : []);
  await invoke("update_config", { config: { ...config, folders }, base: config });
  await useConfig.getState().load();
}

// ---- folder filters dialog ------------------------------------------------------------

export interface FilterDraft extends FilterFieldsDraft {
  path: string;
  name: string;
  editing: boolean;
}

function globalLimitMb(): number {
  return Number(useConfig.getState().config.max_file_size_mb ?? 50);
}

export function FilterDialog({ draft, onClose }: { draft: FilterDraft; onClose: (saved: boolean) => void }) {
  const [d, setD] = useState(draft);
  const [busy, setBusy] = useState(false);
  const save = async () => {
    setBusy(true);
    try {
      const filters = draftFilters(d);
      await saveFolders((folders) =>
        d.editing
          ? folders.map((f) => (f.path === d.path ? { ...f, filters } : f))
          : [...folders, { path: d.path, name: d.name, is_onedrive: false, index_status: "Pending", last_indexed: null, file_count: null, filters }],
      );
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
      <div className="modal" role="dialog" aria-modal="true" id="folder-filters" ref={trapFocus}>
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

export function editDraft(folder: FolderEntry): FilterDraft {
  return { path: folder.path, name: folder.name, editing: true, ...filtersDraft(folder.filters) };
}

// ---- a folder's menu --------------------------------------------------------------------

export function FolderMenu({ folder, onClose, onEdit }: { folder: FolderStats; onClose: () => void; onEdit: () => void }) {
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
      <div className="menu folder-menu" id="folder-menu" ref={trapFocus} onClick={(e) => e.stopPropagation()}>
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
    await saveFolders((folders) => folders.filter((f) => f.path !== path));
    const files = useFiles.getState();
    if (clearsSelection(files.selectedFolder, path)) useFiles.setState({ selectedFolder: null });
    toast.success("Carpeta eliminada del índice", { id });
    await files.refresh();
  } catch (error) {
    toast.error("Error al eliminar carpeta", { id, description: errorText(error) });
  }
}

// ---- adding folders and files -------------------------------------------------------------

export async function addFolder(setDraft: (d: FilterDraft) => void): Promise<void> {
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
      setDraft(editDraft(choice.folder));
      return;
    }
    setDraft({ path, name: choice.name, editing: false, allowed: "", excluded: "", patterns: "", size: -1 });
  } catch (error) {
    toast.error(errorText(error) || "Error al agregar carpeta");
  }
}

export async function addFiles(): Promise<void> {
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
