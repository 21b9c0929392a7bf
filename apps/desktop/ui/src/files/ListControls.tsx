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

// `relevance` offers the back end's ranking first, for a meaning search.
export function SortControls<K extends string = SortKey>(props: {
  sortBy: K;
  sortOrder: "asc" | "desc";
  viewMode: ViewMode;
  relevance?: boolean;
  onSort: (key: K) => void;
  onToggleOrder: () => void;
  onViewMode: (mode: ViewMode) => void;
}) {
  const { sortBy, sortOrder, viewMode, relevance, onSort, onToggleOrder, onViewMode } = props;
  const options = relevance ? [{ key: "relevance", label: "Relevancia" }, ...SORTS] : SORTS;
  return (
    <>
      <select aria-label="Ordenar por" value={sortBy} onChange={(e) => onSort(e.target.value as K)}>
        {options.map((o) => (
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
