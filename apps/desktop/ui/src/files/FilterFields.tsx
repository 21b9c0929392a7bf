// The indexing filters of one folder: local folders and OneDrive folders
// share the same fields.
import { normaliseExtensions, splitPatterns } from "./logic";

export interface FolderFilters {
  allowed_extensions: string[] | null;
  excluded_extensions: string[];
  excluded_patterns: string[];
  max_file_size_mb: number | null;
}

export interface FilterFieldsDraft {
  allowed: string;
  excluded: string;
  patterns: string;
  size: number;
}

const SIZE_CHOICES = [-1, 5, 10, 25, 50, 100, 0];

export function draftFilters(d: FilterFieldsDraft): FolderFilters {
  const allowed = normaliseExtensions(d.allowed);
  return {
    allowed_extensions: allowed.length > 0 ? allowed : null,
    excluded_extensions: normaliseExtensions(d.excluded),
    excluded_patterns: splitPatterns(d.patterns),
    // The global limit is stored as no limit of the folder's own.
    max_file_size_mb: d.size < 0 ? null : d.size,
  };
}

export function filtersDraft(f: Partial<FolderFilters> | null | undefined): FilterFieldsDraft {
  return {
    allowed: (f?.allowed_extensions ?? []).join(", "),
    excluded: (f?.excluded_extensions ?? []).join(", "),
    patterns: (f?.excluded_patterns ?? []).join(", "),
    size: f?.max_file_size_mb ?? -1,
  };
}

export function FilterFields<D extends FilterFieldsDraft>({
  draft: d,
  onChange,
  globalLimitMb,
}: {
  draft: D;
  onChange: (d: D) => void;
  globalLimitMb: number;
}) {
  const globalLimit = globalLimitMb === 0 ? "Sin límite" : `${globalLimitMb} MB`;
  return (
    <>
      <label className="field">
        <span>Extensiones permitidas</span>
        <input name="allowed-extensions" placeholder=".pdf, .docx (vacío: todas)" value={d.allowed} onChange={(e) => onChange({ ...d, allowed: e.target.value })} />
      </label>
      <label className="field">
        <span>Extensiones excluidas</span>
        <input name="excluded-extensions" placeholder=".tmp .bak" value={d.excluded} onChange={(e) => onChange({ ...d, excluded: e.target.value })} />
      </label>
      <label className="field">
        <span>Patrones excluidos</span>
        <input name="excluded-patterns" placeholder="node_modules, borradores" value={d.patterns} onChange={(e) => onChange({ ...d, patterns: e.target.value })} />
      </label>
      <label className="field">
        <span>Tamaño máximo de archivo</span>
        <select name="max-size" value={d.size} onChange={(e) => onChange({ ...d, size: Number(e.target.value) })}>
          {SIZE_CHOICES.map((n) => (
            <option key={n} value={n}>
              {n < 0 ? `Límite global (${globalLimit})` : n === 0 ? "Sin límite" : `${n} MB`}
            </option>
          ))}
        </select>
      </label>
    </>
  );
}
