import { useEffect, useState } from "react";
import { useShallow } from "zustand/react/shallow";
import { Calendar as CalendarIcon, ChevronLeft, ChevronRight, Copy, MapPin, Search, Users, Video, X } from "lucide-react";
import { useCalendar, followCalendarConfig } from "./store";
import {
  EVENT_TYPES, MONTHS, NO_CALENDAR, calendarOf, eventStart, filterEvents, meetingLink, monthGrid, mondayOf, onDay, startTimeText, timeText, weekDays,
  type ShownEvent, type EventType,
} from "./logic";
import { invoke } from "../lib/ipc";
import { errorText } from "../lib/errors";
import { logger } from "../lib/logger";
import { openInBrowser } from "../lib/opener";
import { useLayer } from "../lib/layers";
import { OutsideHtml, ViewError, useSettled } from "../components/OutsideHtml";
import { toast } from "../stores/ui";
import { useComposer } from "../chat/attachments";
import { trapFocus } from "../lib/focus";

const WEEKDAYS = ["lun", "mar", "mié", "jue", "vie", "sáb", "dom"];
const LONG_DATE = new Intl.DateTimeFormat("es-MX", { weekday: "long", day: "numeric", month: "long", year: "numeric" });

function EventChip({ event, onOpen, compact = false }: { event: ShownEvent; onOpen: (e: ShownEvent) => void; compact?: boolean }) {
  // In a month cell the title comes first; the start time only where it fits.
  const time = compact ? startTimeText(event) : timeText(event);
  const subject = event.subject || "(sin asunto)";
  return (
    <button
      className={`event-chip${event.is_cancelled ? " cancelled" : ""}${compact ? " compact" : ""}`}
      data-event={event.id}
      onClick={() => onOpen(event)}
      title={`${timeText(event)} ${subject}`.trim()}
    >
      {time && <span className="muted small chip-time">{time}</span>} <span className="chip-title">{subject}</span>
    </button>
  );
}

function Details({ event, onClose }: { event: ShownEvent; onClose: () => void }) {
  const [full, setFull] = useState<ShownEvent>(event);
  const pinned = useComposer((s) => s.pinnedItems.some((p) => p.id === event.id && p.type === "calendar"));
  useEffect(() => {
    let live = true;
    const load = async () => {
      try {
        return await invoke("calendar_get_event_with_images", { eventId: event.id });
      } catch (error) {
        logger.warn("calendar", "Event with images failed", errorText(error));
        return await invoke("calendar_get_event_details", { eventId: event.id });
      }
    };
    load()
      .then((d) => live && d && setFull({ ...event, ...d }))
      .catch((e) => logger.warn("calendar", "Event details failed", errorText(e)));
    return () => {
      live = false;
    };
  }, [event]);
  useLayer(true, "dialog", onClose);
  const link = meetingLink(full);
  const open = async (url: string | null | undefined, failure: string) => {
    if (!url) return toast.error(failure);
    try {
      await openInBrowser(url);
    } catch {
      toast.error(failure);
    }
  };
  return (
    <div className="modal-backdrop" onClick={onClose}>
      <div className="modal wide" role="dialog" aria-modal="true" aria-label="Detalles del evento" id="event-details" ref={trapFocus} onClick={(e) => e.stopPropagation()}>
        <header className="view-head">
          <h3>Detalles del evento</h3>
          <div className="spacer" />
          <button className="icon" id="event-details-close" onClick={onClose} title="Cerrar" aria-label="Cerrar"><X size={16} /></button>
        </header>
        <h2>{full.subject || "(sin asunto)"}</h2>
        <p>{LONG_DATE.format(eventStart(full))} · {timeText(full)}</p>
        <p><MapPin size={14} /> {full.location || "Sin ubicación"}</p>
        {full.attendees && full.attendees.length > 0 && (
          <ul className="attendees">
            {full.attendees.map((a, i) => (
              <li key={i}>
                {a.name || a.email}
                {a.email && (
                  <button className="icon" title="Copiar" onClick={() => void navigator.clipboard?.writeText(a.email ?? "")}><Copy size={12} /></button>
                )}
              </li>
            ))}
          </ul>
        )}
        {full.body_content && <OutsideHtml className="event-body" html={full.body_content} />}
        <div className="modal-actions">
          {link && <button onClick={() => void open(link, "No se pudo unirse a la reunión")}><Video size={14} /> Unirse a reunión</button>}
          <button onClick={() => void open(full.web_link, "No se pudo abrir en Outlook")}>Abrir en Outlook</button>
          <button
            disabled={pinned}
            onClick={() => useComposer.getState().pin({ id: full.id, type: "calendar", title: full.subject || "(sin asunto)", addedAt: Date.now() })}
          >
            {pinned ? "Ya en contexto" : "Añadir al contexto"}
          </button>
        </div>
      </div>
    </div>
  );
}

function Filters() {
  const { types, calendars, setFilters, events, config, toggleCalendar, enableAll, disableAll, refreshCalendars } = useCalendar(
    useShallow((s) => ({
      types: s.types, calendars: s.calendars, setFilters: s.setFilters, events: s.events, config: s.config,
      toggleCalendar: s.toggleCalendar, enableAll: s.enableAll, disableAll: s.disableAll, refreshCalendars: s.refreshCalendars,
    })),
  );
  const names = [...new Set(events.map(calendarOf))].sort();
  const flip = <T,>(list: T[], v: T) => (list.includes(v) ? list.filter((x) => x !== v) : [...list, v]);
  return (
    <aside className="side-panel">
      <h4>Tipos de evento</h4>
      {EVENT_TYPES.map((t) => (
        <label key={t.key}>
          <input type="checkbox" checked={types.includes(t.key)} onChange={() => setFilters(flip<EventType>(types, t.key), calendars)} /> {t.label}
        </label>
      ))}
      {names.length > 0 && <h4>Calendarios mostrados</h4>}
      {names.map((n) => (
        <label key={n}>
          <input type="checkbox" checked={calendars.includes(n)} onChange={() => setFilters(types, flip(calendars, n))} /> {n === NO_CALENDAR ? NO_CALENDAR : n}
        </label>
      ))}
      <h4>Calendarios sincronizados</h4>
      {(config?.enabled_calendars ?? []).map((c) => (
        <label key={c.id} data-calendar={c.id}>
          <input type="checkbox" checked={c.is_enabled} onChange={() => void toggleCalendar(c.id)} /> {c.name}
          {c.is_shared && <span className="muted small"> ({c.owner_email})</span>}
        </label>
      ))}
      <div className="row">
        <button className="small" onClick={() => void enableAll()}>Todos</button>
        <button className="small" onClick={() => void disableAll()}>Ninguno</button>
        <button className="small" onClick={() => void refreshCalendars()}>Actualizar lista</button>
      </div>
    </aside>
  );
}

export function CalendarView() {
  const { mode, cursor, events, loading, error, types, calendars, results, searching, setMode, step, today, go, load, search, loadConfig } = useCalendar(
    useShallow((s) => ({
      mode: s.mode, cursor: s.cursor, events: s.events, loading: s.loading, error: s.error, types: s.types, calendars: s.calendars,
      results: s.results, searching: s.searching, setMode: s.setMode, step: s.step, today: s.today, go: s.go, load: s.load,
      search: s.search, loadConfig: s.loadConfig,
    })),
  );
  const [open, setOpen] = useState<ShownEvent | null>(null);
  const [text, setText] = useState("");
  const settled = useSettled(text);
  useEffect(() => {
    void followCalendarConfig();
    void loadConfig();
    void load();
  }, [load, loadConfig]);
  useEffect(() => {
    void search(settled);
  }, [settled, search]);
  const shown = filterEvents(events, types, calendars);
  const year = cursor.getFullYear();
  const month = cursor.getMonth() + 1;
  const title =
    mode === "year" ? String(year)
    : mode === "month" ? `${MONTHS[month - 1]} ${year}`
    : (() => {
        const days = weekDays(mondayOf(cursor));
        const f = new Intl.DateTimeFormat("es-MX", { day: "numeric", month: "short" });
        return `${f.format(days[0])} – ${f.format(days[6])} ${days[6].getFullYear()}`;
      })();
  const isToday = (d: Date) => d.toDateString() === new Date().toDateString();
  return (
    <div className="m365-view calendar-view" data-view="calendar">
      <header className="view-head">
        <h2><CalendarIcon size={18} /> Calendario</h2>
        <div className="segmented">
          {(["year", "month", "week"] as const).map((m) => (
            <button key={m} data-mode={m} className={mode === m ? "active" : ""} onClick={() => void setMode(m)}>
              {m === "year" ? "Año" : m === "month" ? "Mes" : "Semana"}
            </button>
          ))}
        </div>
        <button className="icon" title="Anterior" onClick={() => void step(-1)}><ChevronLeft size={16} /></button>
        <button onClick={() => void today()}>Hoy</button>
        <button className="icon" title="Siguiente" onClick={() => void step(1)}><ChevronRight size={16} /></button>
        <strong className="period" id="calendar-period">{title}</strong>
        <div className="spacer" />
        <label className="search-box">
          <Search size={14} />
          <input id="calendar-search" placeholder="Buscar eventos..." value={text} onChange={(e) => setText(e.target.value)} />
        </label>
      </header>
      <ViewError error={error} />
      <div className="view-body">
        <Filters />
        <section className="grow" aria-busy={loading || searching} aria-label="Eventos" tabIndex={0}>
          {results !== null ? (
            results.length === 0 ? (
              <div className="empty"><p>No se encontraron eventos</p><p className="muted">Intenta con otros términos de búsqueda</p></div>
            ) : (
              <ul className="item-list">
                {results.map((e) => (
                  <li key={e.id}><EventChip event={e} onOpen={setOpen} /> <span className="muted small">{LONG_DATE.format(eventStart(e))}</span></li>
                ))}
              </ul>
            )
          ) : mode === "year" ? (
            <div className="year-grid">
              {MONTHS.map((name, i) => (
                <button key={name} className="year-month" onClick={() => { void go(new Date(year, i, 1)).then(() => setMode("month")); }}>
                  {name}
                </button>
              ))}
            </div>
          ) : mode === "month" ? (
            <div className="month-grid" id="calendar-grid">
              {WEEKDAYS.map((d) => <div key={d} className="weekday muted small">{d}</div>)}
              {monthGrid(year, month).flat().map((d) => (
                <div key={d.toISOString()} className={`day${d.getMonth() + 1 !== month ? " outside" : ""}${isToday(d) ? " today" : ""}`}>
                  <span className="small">{d.getDate()}</span>
                  {onDay(shown, d).map((e) => <EventChip key={e.id} event={e} onOpen={setOpen} compact />)}
                </div>
              ))}
            </div>
          ) : (
            <div className="week-grid" id="calendar-grid">
              {weekDays(mondayOf(cursor)).map((d, i) => (
                <div key={d.toISOString()} className={`week-day${isToday(d) ? " today" : ""}`}>
                  <div className="muted small">{WEEKDAYS[i]} {d.getDate()}</div>
                  {onDay(shown, d).map((e) => (
                    <div key={e.id}>
                      <EventChip event={e} onOpen={setOpen} />
                      {e.is_online_meeting && <Video size={12} />}
                      {(e.attendee_count ?? 0) > 0 && <Users size={12} />}
                    </div>
                  ))}
                </div>
              ))}
            </div>
          )}
        </section>
      </div>
      {open && <Details event={open} onClose={() => setOpen(null)} />}
    </div>
  );
}
