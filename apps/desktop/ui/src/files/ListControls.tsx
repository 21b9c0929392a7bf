// The controls the files and OneDrive lists share: sort key, order and
// layout in the toolbar, and the chips of file kinds under it.
import { LayoutGrid, List } from "lucide-react";
import { KINDS, type FileKind } from "./kinds";
import type { SortKey } from "./logic";

export type ViewMode = "grid" | "list";

const SORTS: { key: SortKey; label: string }[] = [
  { key: "name", label: "Nombre" },
  { key: "modified_at", label: "Fecha de modificación" },
  { key: "created_at", label: "Fecha de creación" },
  { key: "size_bytes", label: "Tamaño" },
];

export function SortControls(props: {
  sortBy: SortKey;
  sortOrder: "asc" | "desc";
  viewMode: ViewMode;
  onSort: (key: SortKey) => void;
  onToggleOrder: () => void;
  onViewMode: (mode: ViewMode) => void;
}) {
  const { sortBy, sortOrder, viewMode, onSort, onToggleOrder, onViewMode } = props;
  return (
    <>
      <select aria-label="Ordenar por" value={sortBy} onChange={(e) => onSort(e.target.value as SortKey)}>
        {SORTS.map((o) => (
          <option key={o.key} value={o.key}>
            {o.label}
          </option>
        ))}
      </select>
      <button onClick={onToggleOrder}>{sortOrder === "asc" ? "Ascendente" : "Descendente"}</button>
      <div className="segmented">
        <button aria-label="Cuadrícula" className={viewMode === "grid" ? "active" : ""} onClick={() => onViewMode("grid")}>
          <LayoutGrid size={14} />
        </button>
        <button aria-label="Lista" className={viewMode === "list" ? "active" : ""} onClick={() => onViewMode("list")}>
          <List size={14} />
        </button>
      </div>
    </>
  );
}

export function KindChips({ selected, onToggle }: { selected: ReadonlySet<FileKind>; onToggle: (kind: FileKind) => void }) {
  return (
    <div className="chips kinds">
      {KINDS.map((k) => (
        <button key={k.kind} data-kind={k.kind} className={`chip${selected.has(k.kind) ? " active" : ""}`} onClick={() => onToggle(k.kind)}>
          {k.label}
        </button>
      ))}
    </div>
  );
}
