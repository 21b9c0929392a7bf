// The side panel of "Mis archivos": adding folders or files, the folder
// tree with its subfolders on demand, and the recent files.
import { useState } from "react";
import { ChevronDown, ChevronRight, FilePlus, Folder, FolderPlus, MoreVertical } from "lucide-react";
import { useFiles, type FolderStats } from "./store";
import type { ListedFile } from "./logic";
import { addFiles, addFolder, type FilterDraft } from "./folders";

function FolderNode({ folder, depth, onMenu }: { folder: FolderStats; depth: number; onMenu?: (f: FolderStats) => void }) {
  const selected = useFiles((s) => s.selectedFolder === folder.path);
  const selectFolder = useFiles((s) => s.selectFolder);
  const children = useFiles((s) => s.subfolders[folder.path]);
  const loadSubfolders = useFiles((s) => s.loadSubfolders);
  const [open, setOpen] = useState(false);
  return (
    <li>
      <div className={`tree-row${selected ? " active" : ""}`} style={{ paddingLeft: `${depth * 0.9}rem` }}>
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

export function FolderTree(props: {
  onDraft: (d: FilterDraft) => void;
  onMenu: (f: FolderStats) => void;
  onDetails: (f: ListedFile) => void;
}) {
  const { onDraft, onMenu, onDetails } = props;
  const folders = useFiles((s) => s.folders);
  const allSelected = useFiles((s) => s.selectedFolder === null);
  const selectFolder = useFiles((s) => s.selectFolder);
  const recentFiles = useFiles((s) => s.recentFiles);
  return (
    <aside className="files-tree">
      <div className="files-tree-head">
        <strong>Carpetas</strong>
        <button id="add-folder" className="icon" title="Agregar Carpeta" onClick={() => void addFolder(onDraft)}>
          <FolderPlus size={16} />
        </button>
        <button id="add-files" className="icon" title="Agregar Archivo" onClick={() => void addFiles()}>
          <FilePlus size={16} />
        </button>
      </div>
      {folders.length === 0 ? (
        <div className="empty">
          <p>No hay carpetas indexadas</p>
          <p className="muted">Agrega una carpeta para comenzar</p>
        </div>
      ) : (
        <ul className="tree">
          <li>
            <div className={`tree-row${allSelected ? " active" : ""}`}>
              <button className="tree-label" onClick={() => selectFolder(null)}>
                Todas las carpetas
              </button>
            </div>
          </li>
          {folders.map((f) => (
            <FolderNode key={f.path} folder={f} depth={0} onMenu={onMenu} />
          ))}
        </ul>
      )}
      {recentFiles.length > 0 && (
        <div className="recent">
          <strong>Recientes</strong>
          <ul>
            {recentFiles.map((f) => (
              <li key={f.id}>
                <button className="link" onClick={() => onDetails(f)}>
                  {f.name}
                </button>
              </li>
            ))}
          </ul>
        </div>
      )}
    </aside>
  );
}
