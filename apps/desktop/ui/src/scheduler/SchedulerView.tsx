import { useEffect, useState } from "react";
import { useShallow } from "zustand/react/shallow";
import { CalendarClock, CheckCircle2, Pencil, Plus, RefreshCw, SkipForward, Trash2, XCircle } from "lucide-react";
import {
  CUSTOM, DAY_BUTTONS, MINUTES, PRESETS, atTimeOfDay, defaultForm, describeSchedule, desktopZone, formExpression, intervalValue,
  lastRunText, taskNextRunText, readExpression, statusMark, taskTitle, zoneNote, type CronTask, type ScheduleForm,
} from "./cron";
import { followCronRuns, useScheduler } from "./store";
import { dialogs, toast } from "../stores/ui";

function Form({ editing, onClose }: { editing: CronTask | null; onClose: () => void }) {
  const { create, update, saving } = useScheduler(useShallow((s) => ({ create: s.create, update: s.update, saving: s.saving })));
  const [name, setName] = useState(editing?.name ?? "");
  const [message, setMessage] = useState(editing?.prompt ?? "");
  const [form, setForm] = useState<ScheduleForm>(editing ? readExpression(editing.schedule_expr) : defaultForm());
  const expr = formExpression(form);
  // A task keeps the zone it was made in; a new one takes the desktop's.
  const zone = editing?.schedule_tz ?? desktopZone();
  const canSave = expr.trim() !== "" && message.trim() !== "" && !saving;
  const submit = async () => {
    const ok = editing ? await update(editing.id, name, expr, message) : await create(name, expr, message);
    if (ok) {
      // Only a successful save resets the form; a refusal keeps what was typed.
      setName("");
      setMessage("");
      setForm(defaultForm());
      onClose();
    }
  };
  const toggleDay = (d: number) =>
    setForm({ ...form, time: { ...form.time, days: form.time.days.includes(d) ? form.time.days.filter((x) => x !== d) : [...form.time.days, d] } });
  return (
    <div className="sched-form" id="scheduler-form">
      <h3>{editing ? "Editar tarea programada" : "Nueva tarea programada"}</h3>
      <label>
        Nombre (opcional)
        <input id="sched-name" value={name} placeholder="Ej: Resumen semanal" onChange={(e) => setName(e.target.value)} />
      </label>
      <label>
        Frecuencia
        <select id="sched-preset" value={form.preset} onChange={(e) => setForm({ ...form, preset: e.target.value })}>
          {PRESETS.map((p) => (
            <option key={p.expr} value={p.label}>{p.label}</option>
          ))}
          <option value={CUSTOM}>{CUSTOM}</option>
        </select>
      </label>
      {form.preset === CUSTOM && (
        <div className="sched-custom">
          <div className="segmented">
            <button className={form.mode === "time" ? "active" : ""} onClick={() => setForm({ ...form, mode: "time" })}>Hora específica</button>
            <button className={form.mode === "interval" ? "active" : ""} onClick={() => setForm({ ...form, mode: "interval" })}>Cada intervalo</button>
          </div>
          {form.mode === "time" ? (
            <>
              <div className="days">
                {DAY_BUTTONS.map((d) => (
                  <button key={d.value} data-day={d.value} className={form.time.days.includes(d.value) ? "active" : ""} onClick={() => toggleDay(d.value)}>
                    {d.label}
                  </button>
                ))}
                <span className="muted small">Sin selección = todos los días</span>
              </div>
              <div className="row">
                <select id="sched-hour" aria-label="Hora" value={form.time.hour} onChange={(e) => setForm({ ...form, time: { ...form.time, hour: Number(e.target.value) } })}>
                  {Array.from({ length: 24 }, (_, h) => (
                    <option key={h} value={h}>{String(h).padStart(2, "0")}</option>
                  ))}
                </select>
                :
                <select id="sched-minute" aria-label="Minuto" value={form.time.minute} onChange={(e) => setForm({ ...form, time: { ...form.time, minute: Number(e.target.value) } })}>
                  {MINUTES.map((m) => (
                    <option key={m} value={m}>{String(m).padStart(2, "0")}</option>
                  ))}
                </select>
              </div>
            </>
          ) : (
            <div className="row">
              Repetir cada
              <input
                id="sched-every"
                aria-label="Repetir cada"
                type="number"
                min={1}
                max={form.interval.unit === "minutes" ? 59 : 23}
                value={form.interval.every}
                onChange={(e) => setForm({ ...form, interval: { ...form.interval, every: intervalValue(e.target.value, form.interval.unit) } })}
              />
              <select
                aria-label="Unidad"
                value={form.interval.unit}
                onChange={(e) => {
                  const unit = e.target.value as "minutes" | "hours";
                  setForm({ ...form, interval: { unit, every: intervalValue(form.interval.every, unit) } });
                }}
              >
                <option value="minutes">minutos</option>
                <option value="hours">horas</option>
              </select>
            </div>
          )}
          <div className="muted small" id="sched-summary">
            {describeSchedule(expr)}
            {atTimeOfDay(expr) && zone ? ` (hora de ${zone})` : ""}
          </div>
        </div>
      )}
      <label>
        Instrucción para el agente
        <textarea id="sched-message" value={message} placeholder="Ej: Revisa mis correos no leídos y mándame un resumen" onChange={(e) => setMessage(e.target.value)} />
      </label>
      <div className="modal-actions">
        <button onClick={onClose}>Cancelar</button>
        <button id="sched-submit" className="primary" disabled={!canSave} onClick={() => void submit()}>
          {editing ? (saving ? "Guardando..." : "Guardar") : saving ? "Creando..." : "Crear"}
        </button>
      </div>
    </div>
  );
}

function StatusIcon({ task }: { task: CronTask }) {
  const mark = statusMark(task.last_status, task.last_run);
  if (!mark) return null;
  if (mark.kind === "success") return <CheckCircle2 size={14} className="ok" aria-label="Correcta" />;
  return (
    <span className={mark.kind === "error" ? "err" : "muted"} title={mark.text}>
      {mark.kind === "error" ? <XCircle size={14} /> : <SkipForward size={14} />} {mark.text}
    </span>
  );
}

export function SchedulerView() {
  const { tasks, loading, load, setEnabled, remove } = useScheduler(
    useShallow((s) => ({ tasks: s.tasks, loading: s.loading, load: s.load, setEnabled: s.setEnabled, remove: s.remove })),
  );
  const [formOpen, setFormOpen] = useState(false);
  const [editing, setEditing] = useState<CronTask | null>(null);
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    void load();
    const stop = followCronRuns();
    const tick = setInterval(() => setNow(Date.now()), 30_000);
    return () => {
      stop();
      clearInterval(tick);
    };
  }, [load]);
  // The list reloads in place; the toast says it did (a failure has its own).
  const refresh = async () => {
    if (await load()) toast.success("Lista de tareas actualizada");
  };
  const openForm = (task: CronTask | null) => {
    setEditing(task);
    setFormOpen(true);
  };
  return (
    <div className="m365-view scheduler-view" data-view="scheduler">
      <header className="view-head">
        <h2><CalendarClock size={18} /> Programador</h2>
        <div className="spacer" />
        <button className="icon" title="Actualizar" aria-label="Actualizar" onClick={() => void refresh()} disabled={loading}><RefreshCw size={16} /></button>
        <button id="sched-new" className="primary" onClick={() => openForm(null)}><Plus size={14} /> Nueva tarea</button>
      </header>
      {formOpen && <Form key={editing?.id ?? "new"} editing={editing} onClose={() => setFormOpen(false)} />}
      {tasks.length === 0 && !loading ? (
        <div className="empty">
          <p>No hay tareas programadas</p>
          <p className="muted">Crea una para automatizar acciones con IA</p>
          <button className="primary" onClick={() => openForm(null)}>Crear tarea</button>
        </div>
      ) : (
        <ul className="item-list" id="sched-list">
          {tasks.map((t) => (
            <li key={t.id} className={t.enabled ? "" : "dim"} data-task={t.id}>
              <div className="grow">
                <strong>{taskTitle(t)}</strong>
                {!t.enabled && <span className="muted"> (deshabilitada)</span>}
                <div className="muted small">{describeSchedule(t.schedule_expr)}{zoneNote(t, desktopZone())}</div>
                <div className="small clamp">{t.prompt}</div>
                <div className="muted small">
                  Última: {lastRunText(t.last_run, now)} <StatusIcon task={t} /> · Próxima: {taskNextRunText(t, now)}
                </div>
              </div>
              <button onClick={() => void setEnabled(t.id, !t.enabled)}>{t.enabled ? "Desactivar" : "Activar"}</button>
              <button className="icon" title="Editar" onClick={() => openForm(t)}><Pencil size={14} /></button>
              <button
                className="icon"
                title="Eliminar"
                onClick={() => dialogs.confirm({ title: "Eliminar tarea", message: `¿Eliminar "${taskTitle(t)}"?`, confirmLabel: "Eliminar", onConfirm: () => void remove(t.id) })}
              >
                <Trash2 size={14} />
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
