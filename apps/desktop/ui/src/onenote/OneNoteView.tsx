import { useEffect, useState } from "react";
import { useShallow } from "zustand/react/shallow";
import { BookOpen, ChevronDown, ChevronRight, ExternalLink, Pin, X } from "lucide-react";
import { ONENOTE_WEB_URL, sortPages, useOneNote, type NotePage, type PageSort } from "./store";
import { parseDate } from "../lib/dates";
import { OutsideText } from "../components/OutsideText";
import { OutsideHtml, ViewError } from "../components/OutsideHtml";
import { SourceHeader } from "../components/SourceHeader";
import { openInBrowser } from "../lib/opener";
import { useSync } from "../stores/sync";
import { useComposer } from "../chat/attachments";

const WHEN = new Intl.DateTimeFormat("es-MX", { day: "numeric", month: "short", year: "numeric" });
const when = (s?: string) => {
  const at = parseDate(s);
  return at === null ? "" : WHEN.format(at);
};

function Page({ page }: { page: NotePage }) {
  const open = useOneNote((s) => s.open);
  const openInOneNote = useOneNote((s) => s.openInOneNote);
  if (!open) return null;
  const html = open.html;
  return (
    <section className="reader" id="onenote-reader">
      <header className="view-head">
        <h3 className="grow"><OutsideText text={page.title || "(sin título)"} /></h3>
        <button className="icon" title="Cerrar" onClick={() => useOneNote.setState({ open: null })}><X size={16} /></button>
      </header>
      <p className="muted small">{page.notebook_name} › {page.section_name} · {when(page.last_modified_date_time)}</p>
      <div className="row">
        <button onClick={() => void openInOneNote(page.id)}><ExternalLink size={14} /> Abrir en OneNote</button>
        <button onClick={() => useComposer.getState().pin({ id: page.id, type: "onenote", title: page.title || "(sin título)", addedAt: Date.now() })}>
          <Pin size={14} /> Añadir al contexto
        </button>
      </div>
      {html === null ? <p className="muted">Cargando...</p> : html.trim() === "" ? <p className="muted">No se pudo cargar el contenido de la página</p> : <OutsideHtml className="onenote-body" html={html} />}
    </section>
  );
}

export function OneNoteView() {
  const { notebooks, sections, pages, notebookId, sectionId, choice, error, loading, results, semantic, open, stats } = useOneNote(
    useShallow((s) => ({
      notebooks: s.notebooks, sections: s.sections, pages: s.pages, notebookId: s.notebookId, sectionId: s.sectionId, choice: s.choice,
      error: s.error, loading: s.loading, results: s.results, semantic: s.semantic, open: s.open, stats: s.stats,
    })),
  );
  const { loadNotebooks, expand, choose, loadPages, search, setSemantic, openPage, loadStats, sync, chooseNotebook, chooseSection } = useOneNote(
    useShallow((s) => ({
      loadNotebooks: s.loadNotebooks, expand: s.expand, choose: s.choose, loadPages: s.loadPages, search: s.search,
      setSemantic: s.setSemantic, openPage: s.openPage, loadStats: s.loadStats, sync: s.sync, chooseNotebook: s.chooseNotebook,
      chooseSection: s.chooseSection,
    })),
  );
  const syncing = useSync((s) => s.status.onenote.isSyncing);
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const [sort, setSort] = useState<PageSort>("modified");
  const [owner, setOwner] = useState<"mine" | "shared" | null>(null);
  const [indexed, setIndexed] = useState<"with" | "without" | null>(null);
  useEffect(() => {
    void loadNotebooks();
    void loadPages();
    void loadStats();
  }, [loadNotebooks, loadPages, loadStats]);
  const toggle = (id: string) => {
    const next = new Set(expanded);
    if (next.has(id)) next.delete(id);
    else {
      next.add(id);
      if (!sections[id]) void expand(id);
    }
    setExpanded(next);
  };
  const shownNotebooks = notebooks.filter((n) => owner === null || (owner === "shared") === (n.is_shared === true));
  const ownNotebooks = new Set(shownNotebooks.map((n) => n.id));
  const shown = sortPages(
    (results ?? pages).filter(
      (p) => (owner === null || !p.notebook_id || ownNotebooks.has(p.notebook_id)) && (indexed === null || (indexed === "with") === (p.has_embeddings === true)),
    ),
    sort,
  );
  return (
    <div className="m365-view onenote-view" data-view="onenote">
      <SourceHeader
        icon={<BookOpen size={18} />}
        title="OneNote"
        syncId="onenote-sync"
        syncing={syncing}
        onSync={() => void sync()}
        search={{
          id: "onenote-search",
          placeholder: semantic ? "Buscar por contexto..." : "Buscar páginas...",
          semantic,
          onSearch: search,
          onSemantic: (on) => void setSemantic(on),
        }}
      >
        <button onClick={() => void openInBrowser(ONENOTE_WEB_URL)}>Abrir OneNote</button>
        {stats && <span className="muted small">{String(stats.total_pages ?? 0)} páginas · {String(stats.pages_with_embeddings ?? 0)} indexadas</span>}
      </SourceHeader>
      <ViewError error={error} />
      <div className="view-body">
        <aside className="side-panel">
          <button className={`link${notebookId === null ? " active" : ""}`} onClick={() => void choose(null, null)}>Todas las páginas</button>
          {shownNotebooks.map((n) => (
            <div key={n.id} className="tree">
              <div className={`row${notebookId === n.id && sectionId === null ? " active" : ""}`}>
                <button className="icon" title={sections[n.id] ? "" : "Clic para cargar secciones"} onClick={() => toggle(n.id)}>
                  {expanded.has(n.id) ? <ChevronDown size={12} /> : <ChevronRight size={12} />}
                </button>
                <input type="checkbox" title="Usar en respuestas" aria-label={`Usar ${n.display_name} en respuestas`} checked={choice.notebooks.includes(n.id)} onChange={() => void chooseNotebook(n.id)} />
                <button className="link grow" data-notebook={n.id} onClick={() => void choose(n.id, null)}>{n.display_name}</button>
              </div>
              {expanded.has(n.id) &&
                (sections[n.id] ?? []).map((s) => (
                  <div key={s.id} className={`row indent${sectionId === s.id ? " active" : ""}`}>
                    <input type="checkbox" title="Usar en respuestas" aria-label={`Usar ${s.display_name} en respuestas`} checked={choice.sections.includes(s.id)} onChange={() => void chooseSection(n.id, s.id)} />
                    <button className="link grow" data-section={s.id} onClick={() => void choose(n.id, s.id)}>{s.display_name}</button>
                  </div>
                ))}
            </div>
          ))}
          <h4>Libretas</h4>
          {(["mine", "shared"] as const).map((o) => (
            <label key={o}>
              <input type="checkbox" checked={owner === o} onChange={() => setOwner(owner === o ? null : o)} /> {o === "mine" ? "Mis libretas" : "Compartidas conmigo"}
            </label>
          ))}
          <h4>Indexación</h4>
          {(["with", "without"] as const).map((i) => (
            <label key={i}>
              <input type="checkbox" checked={indexed === i} onChange={() => setIndexed(indexed === i ? null : i)} /> {i === "with" ? "Con embeddings" : "Sin embeddings"}
            </label>
          ))}
        </aside>
        <section className="grow list-pane" aria-busy={loading}>
          <div className="row small">
            <select aria-label="Ordenar páginas" value={sort} onChange={(e) => setSort(e.target.value as PageSort)}>
              <option value="modified">Última modificación</option>
              <option value="name">Nombre (A-Z)</option>
              <option value="created">Fecha de creación</option>
            </select>
          </div>
          {shown.length === 0 && !loading ? (
            <div className="empty"><p>{results !== null ? "No se encontraron páginas" : "No hay páginas"}</p></div>
          ) : (
            <ul className="item-list" id="onenote-pages">
              {shown.map((p) => (
                <li key={p.id}>
                  <button type="button" className="item-open" data-page={p.id} onClick={() => void openPage(p)}>
                    <span className="grow">
                      <strong><OutsideText text={p.title || "(sin título)"} /></strong>
                      <span className="muted small">{p.notebook_name} › {p.section_name}</span>
                    </span>
                    <span className="muted small">{when(p.last_modified_date_time)}</span>
                  </button>
                </li>
              ))}
            </ul>
          )}
        </section>
        {open && <Page page={open.page} />}
      </div>
    </div>
  );
}
