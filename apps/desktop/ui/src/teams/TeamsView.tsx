import { useEffect, useState } from "react";
import { useShallow } from "zustand/react/shallow";
import { MessagesSquare, Pin, Users } from "lucide-react";
import { useTeams, userPhoto } from "./store";
import { chatName, countHeader, filterChats, fullyEmbedded, pendingEmbeddings, pinTitle, type ChatFilters, type TeamsMessage } from "./logic";
import { parseDate } from "../lib/dates";
import { OutsideText } from "../components/OutsideText";
import { OutsideHtml, ViewError } from "../components/OutsideHtml";
import { SourceHeader } from "../components/SourceHeader";
import { useSync } from "../stores/sync";
import { useComposer, type PinnedItem } from "../chat/attachments";
import { toast } from "../stores/ui";

// A pin says what it did: the item is in the next message's context, or was already.
function pinToContext(item: PinnedItem): void {
  if (useComposer.getState().pin(item)) toast.success("Añadido al contexto", { description: item.title });
  else toast.info("Ya está en el contexto", { description: item.title });
}

const WHEN = new Intl.DateTimeFormat("es-MX", { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit", hourCycle: "h23" });

function Avatar({ userId, name }: { userId?: string | null; name?: string | null }) {
  const [photo, setPhoto] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    if (userId) void userPhoto(userId).then((p) => live && setPhoto(p));
    return () => {
      live = false;
    };
  }, [userId]);
  return photo ? <img className="avatar small" src={photo} alt="" /> : <span className="avatar small">{(name ?? "?").slice(0, 1)}</span>;
}

function Message({ m }: { m: TeamsMessage }) {
  const at = parseDate(m.created_date_time);
  return (
    <li className="teams-message" data-message={m.id}>
      <Avatar userId={m.from_user_id} name={m.from_user_name} />
      <div className="grow">
        <strong><OutsideText text={m.from_user_name || "Desconocido"} /></strong>{" "}
        <span className="muted small">{at === null ? "" : WHEN.format(at)} · {m.source_name}</span>
        {m.body_content ? <OutsideHtml html={m.body_content} /> : <p><OutsideText text={m.body_preview ?? ""} /></p>}
      </div>
      <button
        className="icon"
        title="Añadir al contexto"
        onClick={() => pinToContext({ id: m.id, type: "teams", title: pinTitle(m), addedAt: Date.now() })}
      >
        <Pin size={14} />
      </button>
    </li>
  );
}

export function TeamsView() {
  const { teams, chats, messages, selection, rag, ragChats, error, loading, results, semantic, busy } = useTeams(
    useShallow((s) => ({
      teams: s.teams, chats: s.chats, messages: s.messages, selection: s.selection, rag: s.rag, ragChats: s.ragChats, error: s.error,
      loading: s.loading, results: s.results, semantic: s.semantic, busy: s.busy,
    })),
  );
  const { loadLists, select, search, chooseTeam, chooseChannel, chooseChat, embeddings, generateAllPending } = useTeams(
    useShallow((s) => ({
      loadLists: s.loadLists, select: s.select, search: s.search, chooseTeam: s.chooseTeam, chooseChannel: s.chooseChannel,
      chooseChat: s.chooseChat, embeddings: s.embeddings, generateAllPending: s.generateAllPending,
    })),
  );
  const syncing = useSync((s) => s.status.teams.isSyncing);
  const [filter, setFilter] = useState("");
  const [chatFilters, setChatFilters] = useState<ChatFilters>({ type: null, indexed: null, sort: "recent" });
  useEffect(() => {
    if (syncing) return;
    void loadLists();
    void select(useTeams.getState().selection);
  }, [loadLists, select, syncing]);
  const needle = filter.trim().toLowerCase();
  const shownTeams = teams.filter((t) => !needle || t.display_name.toLowerCase().includes(needle) || t.channels.some((c) => c.display_name.toLowerCase().includes(needle)));
  const shownChats = filterChats(chats, chatFilters, filter);
  const types = [...new Set(chats.map((c) => c.chat_type).filter((t): t is string => !!t))];
  const current =
    selection?.kind === "chat" ? chats.find((c) => c.id === selection.id)
    : selection?.kind === "channel" ? teams.flatMap((t) => t.channels).find((c) => c.id === selection.id)
    : null;
  const team = selection?.kind === "team" ? teams.find((t) => t.id === selection.id) : null;
  // Says how many conversations it went through, or that none was waiting.
  const generatePending = async () => {
    const { teams, chats } = useTeams.getState();
    const count = pendingEmbeddings(teams, chats).length;
    if (count === 0) {
      toast.info("No hay conversaciones pendientes de indexar");
      return;
    }
    await generateAllPending();
    toast.success(count === 1 ? "Se indexó 1 conversación pendiente" : `Se indexaron ${count} conversaciones pendientes`);
  };
  return (
    <div className="m365-view teams-view" data-view="teams">
      <SourceHeader
        icon={<MessagesSquare size={18} />}
        title="Teams"
        syncId="teams-sync"
        syncing={syncing}
        onSync={() => void useSync.getState().triggerSync("teams")}
        search={{
          id: "teams-search",
          placeholder: semantic ? "Buscar mensajes por contexto..." : "Buscar mensajes...",
          semantic,
          onSearch: search,
          onSemantic: (on, text) => void search(text, on),
        }}
      >
        <button onClick={() => void generatePending()}>Generar embeddings pendientes</button>
      </SourceHeader>
      <ViewError error={error} />
      <div className="view-body">
        <aside className="side-panel">
          <input placeholder="Buscar equipos o chats..." value={filter} onChange={(e) => setFilter(e.target.value)} />
          <h4>Equipos</h4>
          {shownTeams.map((t) => (
            <div key={t.id} className="tree">
              <div className={`row${selection?.kind === "team" && selection.id === t.id ? " active" : ""}`}>
                <input type="checkbox" title="Usar en respuestas" aria-label={`Usar ${t.display_name} en respuestas`} checked={rag.teams.includes(t.id)} onChange={() => void chooseTeam(t)} />
                <button className="link grow" data-team={t.id} onClick={() => void select({ kind: "team", id: t.id })}><Users size={12} /> {t.display_name}</button>
              </div>
              {t.channels.map((c) => (
                <div key={c.id} className={`row indent${selection?.kind === "channel" && selection.id === c.id ? " active" : ""}`}>
                  <input type="checkbox" title="Usar en respuestas" aria-label={`Usar ${c.display_name} en respuestas`} checked={rag.channels.includes(c.id)} onChange={() => void chooseChannel(t, c.id)} />
                  <button className="link grow" data-channel={c.id} onClick={() => void select({ kind: "channel", id: c.id })}># {c.display_name}</button>
                  <button className="small" disabled={busy[c.id]} onClick={() => void embeddings("channel", c.id, fullyEmbedded(c) ? "regenerate" : "generate")}>
                    {busy[c.id] ? "..." : "Indexar"}
                  </button>
                </div>
              ))}
            </div>
          ))}
          <h4>Conversaciones</h4>
          <div className="row small">
            <select aria-label="Tipo de conversación" value={chatFilters.type ?? ""} onChange={(e) => setChatFilters({ ...chatFilters, type: e.target.value || null })}>
              <option value="">Todos los tipos</option>
              {types.map((t) => <option key={t} value={t}>{t}</option>)}
            </select>
            <select aria-label="Estado de embeddings" value={chatFilters.indexed ?? ""} onChange={(e) => setChatFilters({ ...chatFilters, indexed: (e.target.value || null) as ChatFilters["indexed"] })}>
              <option value="">Todos</option>
              <option value="with">Con embeddings</option>
              <option value="without">Sin embeddings</option>
            </select>
            <select aria-label="Ordenar conversaciones" value={chatFilters.sort} onChange={(e) => setChatFilters({ ...chatFilters, sort: e.target.value as ChatFilters["sort"] })}>
              <option value="recent">Más recientes</option>
              <option value="active">Más activos</option>
              <option value="name">Nombre</option>
            </select>
          </div>
          {shownChats.map((c) => (
            <div key={c.id} className={`row${selection?.kind === "chat" && selection.id === c.id ? " active" : ""}`}>
              <input type="checkbox" title="Usar en respuestas" aria-label={`Usar ${chatName(c)} en respuestas`} checked={ragChats.includes(c.id)} onChange={() => void chooseChat(c.id)} />
              <button className="link grow" data-chat={c.id} onClick={() => void select({ kind: "chat", id: c.id })}>{chatName(c)}</button>
              <button className="icon" title="Añadir chat al contexto" onClick={() => pinToContext({ id: c.id, type: "teams_chat", title: chatName(c), addedAt: Date.now() })}>
                <Pin size={12} />
              </button>
              <button className="small" disabled={busy[c.id]} onClick={() => void embeddings("chat", c.id, fullyEmbedded(c) ? "regenerate" : "generate")}>
                {busy[c.id] ? "..." : "Indexar"}
              </button>
            </div>
          ))}
        </aside>
        <section className="grow list-pane" aria-busy={loading}>
          {results !== null ? (
            results.length === 0 ? <div className="empty"><p>No se encontraron mensajes</p></div> : <ul className="item-list">{results.map((m) => <Message key={m.id} m={m} />)}</ul>
          ) : (
            <>
              <header className="muted small" id="teams-header">
                {team ? `${team.display_name} · ${messages.length} mensajes` : current ? countHeader(current, selection?.kind === "channel") : `${messages.length} mensajes`}
              </header>
              {messages.length === 0 && !loading ? (
                <div className="empty"><p>No hay mensajes</p><p className="muted">Sincroniza para cargar tus conversaciones</p></div>
              ) : (
                <ul className="item-list" id="teams-messages">{messages.map((m) => <Message key={m.id} m={m} />)}</ul>
              )}
            </>
          )}
        </section>
      </div>
    </div>
  );
}
