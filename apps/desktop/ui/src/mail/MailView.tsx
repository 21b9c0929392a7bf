import { useEffect } from "react";
import { useShallow } from "zustand/react/shallow";
import { Mail, Paperclip, RefreshCw, X } from "lucide-react";
import { applyMailFilters, hasSettingsSwitch, oneAtATime, outlookLink, useMail, type ShownMail } from "./store";
import { parseDate } from "../lib/dates";
import { OutsideHtml, ViewError } from "../components/OutsideHtml";
import { OutsideText } from "../components/OutsideText";
import { neutralizeBidi } from "../lib/bidi";
import { SourceHeader } from "../components/SourceHeader";
import { openInBrowser } from "../lib/opener";
import { useSync } from "../stores/sync";
import { toast } from "../stores/ui";
import { useComposer } from "../chat/attachments";

const LONG = new Intl.DateTimeFormat("es-MX", { dateStyle: "full", timeStyle: "short" });
const SHORT = new Intl.DateTimeFormat("es-MX", { day: "numeric", month: "short" });

function when(m: ShownMail, format = SHORT): string {
  const at = parseDate(m.received_datetime);
  return at === null ? "" : format.format(at);
}

function Row({ m }: { m: ShownMail }) {
  const openMessage = useMail((s) => s.openMessage);
  return (
    <li className={m.is_read ? "" : "unread"}>
      <button type="button" className="item-open" data-message={m.message_id} onClick={() => void openMessage(m.message_id)}>
        <span className="grow">
          <strong><OutsideText text={m.from_name || m.from_email || "(sin remitente)"} /></strong>
          <span><OutsideText text={m.subject || "(sin asunto)"} /></span>
          <span className="muted small clamp"><OutsideText text={m.body_preview || m.content_preview || ""} /></span>
        </span>
        <span className="muted small right">
          {when(m)}
          {m.has_attachments && <Paperclip size={12} aria-label="Con adjuntos" />}
          {m.has_embeddings === false && <span className="badge">Pendiente de indexar</span>}
        </span>
      </button>
    </li>
  );
}

function Reader() {
  const open = useMail((s) => s.open);
  const closeMessage = useMail((s) => s.closeMessage);
  const setMessageEmbeddings = useMail((s) => s.setMessageEmbeddings);
  const pinned = useComposer((s) => s.pinnedItems.some((p) => p.id === open?.message_id && p.type === "email"));
  if (!open) return null;
  const openOutlook = async () => {
    try {
      await openInBrowser(outlookLink(open));
    } catch {
      toast.error("No se pudo abrir Outlook");
    }
  };
  return (
    <section className="reader" id="mail-reader">
      <header className="view-head">
        <h3 className="grow"><OutsideText text={open.subject || "(sin asunto)"} /></h3>
        <button className="icon" title="Cerrar" onClick={closeMessage}><X size={16} /></button>
      </header>
      <p className="muted">
        <OutsideText text={open.from_name ?? ""} /> &lt;<OutsideText text={open.from_email ?? ""} />&gt; · {when(open, LONG)}
      </p>
      <div className="row">
        <button onClick={() => void openOutlook()}>Abrir Outlook</button>
        <button
          disabled={pinned}
          onClick={() => useComposer.getState().pin({ id: open.message_id, type: "email", title: neutralizeBidi(open.subject || "(sin asunto)"), addedAt: Date.now() })}
        >
          {pinned ? "Ya en contexto" : "Añadir al contexto"}
        </button>
        <button onClick={() => void setMessageEmbeddings(open.message_id, !open.has_embeddings)}>
          {open.has_embeddings ? "Eliminar embeddings" : "Generar embeddings"}
        </button>
      </div>
      <OutsideHtml className="mail-body" html={open.body_content ?? ""} />
    </section>
  );
}

export function MailView() {
  const { messages, hasMore, loading, error, folders, filters, results, semantic, busyFolders, busyAll, historyDays, syncingAll } = useMail(
    useShallow((s) => ({
      messages: s.messages, hasMore: s.hasMore, loading: s.loading, error: s.error, folders: s.folders, filters: s.filters,
      results: s.results, semantic: s.semantic, busyFolders: s.busyFolders, busyAll: s.busyAll, historyDays: s.historyDays,
      syncingAll: s.syncingAll,
    })),
  );
  const { load, more, loadStatus, search, setFilters, folderEmbeddings, allEmbeddings } = useMail(
    useShallow((s) => ({
      load: s.load, more: s.more, loadStatus: s.loadStatus, search: s.search, setFilters: s.setFilters,
      folderEmbeddings: s.folderEmbeddings, allEmbeddings: s.allEmbeddings,
    })),
  );
  const pipelineSyncing = useSync((s) => s.status.email.isSyncing);
  const syncing = pipelineSyncing || syncingAll;
  // On opening, and when a run ends: the stored messages.
  useEffect(() => {
    if (!syncing) {
      void load();
      void loadStatus();
    }
  }, [syncing, load, loadStatus]);
  const source = results ?? messages;
  const shown = applyMailFilters(source, filters);
  const flip = (list: string[], v: string) => (list.includes(v) ? list.filter((x) => x !== v) : [...list, v]);
  return (
    <div className="m365-view mail-view" data-view="outlook">
      <SourceHeader
        icon={<Mail size={18} />}
        title="Email"
        syncId="mail-sync"
        syncing={syncing}
        onSync={() => void useMail.getState().syncAll()}
        search={{
          id: "mail-search",
          placeholder: semantic ? "Buscar por contexto..." : "Buscar correos...",
          semantic,
          onSearch: search,
          onSemantic: (on, text) => void search(text, on),
        }}
      />
      <ViewError error={error} />
      <div className="view-body">
        <aside className="side-panel">
          <h4>Carpetas</h4>
          {folders.map((f) => (
            <div key={f.id} className="row">
              <label className="grow folder-row" title={f.display_name}>
                <input type="checkbox" checked={filters.folders.includes(f.id)} onChange={() => setFilters({ folders: flip(filters.folders, f.id) })} />
                <span className="folder-name">{f.display_name}</span>
                <span className="muted small folder-count">{f.local_count ?? 0}</span>
              </label>
              <input
                type="checkbox"
                title={hasSettingsSwitch(f) ? "Sincronizar esta carpeta" : "Las carpetas a sincronizar se eligen en Configuración → Email"}
                disabled={!hasSettingsSwitch(f)}
                aria-label={`Sincronizar ${f.display_name}`}
                checked={f.sync_enabled === true}
                onChange={(e) => void useMail.getState().setFolderSync(f.id, e.target.checked, f.include_in_rag === true)}
              />
              <button className="small" disabled={busyFolders[f.id]} title="Sincronizar la carpeta" onClick={() => void useMail.getState().syncFolder(f.id)}>
                <RefreshCw size={12} />
              </button>
              <button className="small" disabled={busyFolders[f.id]} title="Generar embeddings de la carpeta" onClick={() => void folderEmbeddings(f.id, true)}>
                {busyFolders[f.id] ? "..." : "Indexar"}
              </button>
            </div>
          ))}
          <label>
            Historial
            <select value={historyDays ?? ""} onChange={(e) => void useMail.getState().setHistoryDays(Number(e.target.value))}>
              {historyDays === null && <option value="">—</option>}
              {[7, 15, 30, 90, 180, 365].map((d) => <option key={d} value={d}>{d} días</option>)}
            </select>
          </label>
          <h4>Estado</h4>
          {(["read", "unread"] as const).map((r) => (
            <label key={r}>
              <input type="checkbox" checked={filters.read === r} onChange={() => setFilters({ read: oneAtATime(filters.read, r) })} /> {r === "read" ? "Leídos" : "No leídos"}
            </label>
          ))}
          <h4>Importancia</h4>
          {["high", "normal", "low"].map((i) => (
            <label key={i}>
              <input type="checkbox" checked={filters.importance.includes(i)} onChange={() => setFilters({ importance: flip(filters.importance, i) })} />{" "}
              {i === "high" ? "Alta" : i === "normal" ? "Normal" : "Baja"}
            </label>
          ))}
          <h4>Adjuntos</h4>
          {(["with", "without"] as const).map((a) => (
            <label key={a}>
              <input type="checkbox" checked={filters.attachments === a} onChange={() => setFilters({ attachments: oneAtATime(filters.attachments, a) })} />{" "}
              {a === "with" ? "Con adjuntos" : "Sin adjuntos"}
            </label>
          ))}
          <button className="small" onClick={() => setFilters({ newestFirst: !filters.newestFirst })}>
            {filters.newestFirst ? "Más recientes primero" : "Más antiguos primero"}
          </button>
          <button className="small" disabled={busyAll} onClick={() => void allEmbeddings(false)}>
            {busyAll ? "Generando..." : "Generar todos los embeddings"}
          </button>
        </aside>
        <section className="grow list-pane">
          {source.length === 0 && !loading ? (
            results !== null ? (
              <div className="empty"><p>No se encontraron emails</p></div>
            ) : (
              <div className="empty"><p>No hay correos</p><p className="muted">Sincroniza para cargar tus correos</p></div>
            )
          ) : shown.length === 0 ? (
            <div className="empty"><p>Ningún correo coincide con los filtros seleccionados</p></div>
          ) : (
            <ul className="item-list" id="mail-list">
              {shown.map((m) => <Row key={m.message_id} m={m} />)}
            </ul>
          )}
          {results === null && hasMore && (
            <button id="mail-more" disabled={loading} onClick={() => void more()}>Cargar más</button>
          )}
        </section>
        <Reader />
      </div>
    </div>
  );
}
