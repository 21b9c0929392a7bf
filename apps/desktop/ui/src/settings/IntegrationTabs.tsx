// The settings tabs of the Microsoft 365 integrations: "Calendario",
// "Teams", "Email", "OneNote" and "OneDrive".
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { ChevronDown, ChevronRight, Folder, RefreshCw, SlidersHorizontal } from "lucide-react";
import { invoke } from "../lib/ipc";
import type { AnswerOf, OneNoteNotebook } from "../lib/ipc_types";
import { errorText } from "../lib/errors";
import { isEnabled, useIntegrations, type IntegrationKey } from "../stores/integrations";
import { onSyncConfigSaved, useSync, type PipelineKey } from "../stores/sync";
import { dialogs, toast } from "../stores/ui";
import { formatDate } from "../files/logic";
import { draftFilters, FilterFields, filtersDraft, type FilterFieldsDraft } from "../files/FilterFields";
import {
  EMAIL_DEFAULTS,
  EMAIL_FOLDERS,
  HISTORY_TITLES,
  historyChoices,
  isChecked,
  lastSyncSeconds,
  notebookEnabled,
  notebookLabel,
  ONEDRIVE_DEFAULTS,
  ONEDRIVE_OFF,
  ONENOTE_DEFAULTS,
  readConfig,
  storedFolderOf,
  SYNC_FREQUENCIES,
  switchOffMessage,
  TEAMS_DEFAULTS,
  toggleFolder,
  toggleNotebook,
  withStored,
  folderState,
  type DriveFolder,
  type EmailFolderKind,
  type EmailFolderRow,
  type HistoryTab,
  type SyncedFolder,
} from "./integration_logic";
import { Row } from "./Row";
import { useLayer } from "../lib/layers";
import { trapFocus } from "../lib/focus";

const SAVE_FAILED = "Error al guardar configuración";

// ---- shared pieces ----------------------------------------------------------------------

function useSwitch(integration: IntegrationKey): boolean {
  const config = useIntegrations((s) => s.config);
  useEffect(() => void useIntegrations.getState().load(), []);
  return isEnabled(config, integration);
}

// Switching a source off deletes its synced data: the user confirms first,
// told what goes.
function switchIntegration(integration: IntegrationKey, label: string, on: boolean): void {
  const setEnabled = () => void useIntegrations.getState().setEnabled(integration, on);
  const message = on ? null : switchOffMessage(integration);
  if (!message) return setEnabled();
  dialogs.confirm({
    title: `¿${label.replace(/^Activar/, "Desactivar")}?`,
    message,
    confirmLabel: "Desactivar",
    cancelLabel: "Cancelar",
    onConfirm: setEnabled,
  });
}

function IntegrationSwitch({ integration, label, hint }: { integration: IntegrationKey; label: string; hint?: string }) {
  const on = isEnabled(useIntegrations((s) => s.config), integration);
  const updating = useIntegrations((s) => s.updating);
  const pending = useIntegrations((s) => s.pendingOAuth);
  return (
    <Row title={label} hint={pending === integration ? "Esperando el inicio de sesión..." : hint}>
      <input
        type="checkbox"
        className="switch"
        name={`${integration}-enabled`}
        checked={on}
        disabled={updating !== null}
        onChange={(e) => switchIntegration(integration, label, e.target.checked)}
      />
    </Row>
  );
}

function LastSync({ integration, pipeline }: { integration: IntegrationKey; pipeline: PipelineKey | null }) {
  const seen = useSync((s) => (pipeline ? s.status[pipeline].lastSync : null));
  const stored = useIntegrations((s) => s.config?.[`${integration}_last_sync`] ?? null);
  const last = lastSyncSeconds(seen, typeof stored === "number" ? stored : null);
  return (
    <p className="muted last-sync">
      Última sincronización: {last ? formatDate(last) : "Nunca"}
    </p>
  );
}

// The controls under the switch, dimmed and disabled while it is off.
function Controls({ on, children }: { on: boolean; children: ReactNode }) {
  return (
    <fieldset className="integration-controls" disabled={!on}>
      {children}
    </fieldset>
  );
}

function NumberSelect({
  name,
  value,
  choices,
  onChange,
}: {
  name: string;
  value: number;
  choices: { value: number; label: string }[];
  onChange: (n: number) => void;
}) {
  return (
    <select name={name} value={value} onChange={(e) => onChange(Number(e.target.value))}>
      {choices.map((c) => (
        <option key={c.value} value={c.value}>
          {c.label}
        </option>
      ))}
    </select>
  );
}

function Frequency({ value, onChange }: { value: number; onChange: (n: number) => void }) {
  return (
    <Row title="Sincronización automática" hint="Cada cuánto se sincroniza en segundo plano">
      <NumberSelect
        name="sync-interval"
        value={value}
        choices={withStored(SYNC_FREQUENCIES, value, (n) => `${n} minutos`)}
        onChange={onChange}
      />
    </Row>
  );
}

function History({ tab, value, onChange }: { tab: HistoryTab; value: number; onChange: (n: number) => void }) {
  return (
    <Row title={HISTORY_TITLES[tab]} hint={tab === "onenote" ? "Páginas modificadas en el periodo" : undefined}>
      <NumberSelect
        name="history-days"
        value={value}
        choices={withStored(historyChoices(tab), value, (n) => `${n} días`)}
        onChange={onChange}
      />
    </Row>
  );
}

function Toggle({ name, label, checked, onChange }: { name: string; label?: string; checked: boolean; onChange: (on: boolean) => void }) {
  return <input type="checkbox" className="switch" name={name} aria-label={label} checked={checked} onChange={(e) => onChange(e.target.checked)} />;
}

type GetCommand = "teams_get_sync_config" | "email_get_sync_config" | "onenote_get_sync_config" | "onedrive_get_sync_config";
type UpdateCommand =
  | "teams_update_sync_config"
  | "email_update_sync_config"
  | "onenote_update_sync_config"
  | "onedrive_update_sync_config";

// One integration's sync settings: read when the tab is shown, each change
// written at once and handed to the synchronisation store. A failed save
// keeps the values on screen as they were.
function useSyncConfig<T extends object, G extends GetCommand>(
  defaults: T,
  get: G,
  update: UpdateCommand,
  pipeline: PipelineKey,
  loadError: string,
) {
  const [config, setConfig] = useState<T>(defaults);
  const [answer, setAnswer] = useState<AnswerOf<G> | null>(null);
  const current = useRef(config);
  current.current = config;
  const load = useCallback(async () => {
    try {
      const raw = await invoke(get);
      setAnswer(raw);
      setConfig(readConfig(defaults, raw));
    } catch (error) {
      toast.error(loadError, { description: errorText(error) });
    }
    // The defaults are constants of each tab.
  }, [get, loadError]);
  useEffect(() => void load(), [load]);
  const save = useCallback(
    async (patch: Partial<T>): Promise<boolean> => {
      const next = { ...current.current, ...patch };
      try {
        await invoke(update, { config: next });
      } catch (error) {
        toast.error(SAVE_FAILED, { description: errorText(error) });
        return false;
      }
      current.current = next;
      setConfig(next);
      onSyncConfigSaved(pipeline, next);
      return true;
    },
    [update, pipeline],
  );
  return { config, answer, save, reload: load };
}

// ---- Calendario -------------------------------------------------------------------------

export function CalendarSettings() {
  useSwitch("calendar");
  return (
    <div data-settings="calendar">
      <IntegrationSwitch
        integration="calendar"
        label="Activar Calendario"
        hint="Muestra eventos de tu calendario de Microsoft 365 en tiempo real"
      />
      <LastSync integration="calendar" pipeline={null} />
    </div>
  );
}

// ---- Teams ------------------------------------------------------------------------------

export function TeamsSettings() {
  const on = useSwitch("teams");
  const { config, save } = useSyncConfig(
    TEAMS_DEFAULTS,
    "teams_get_sync_config",
    "teams_update_sync_config",
    "teams",
    "Error al cargar configuración de Teams",
  );
  return (
    <div data-settings="teams">
      <IntegrationSwitch integration="teams" label="Activar Teams" hint="Sincroniza tus chats y canales de Microsoft Teams" />
      <LastSync integration="teams" pipeline="teams" />
      <Controls on={on}>
        <Frequency value={config.sync_interval_minutes} onChange={(n) => void save({ sync_interval_minutes: n })} />
        <History tab="teams" value={config.history_days} onChange={(n) => void save({ history_days: n })} />
        <Row title="Chats privados" hint="Conversaciones uno a uno y de grupo">
          <Toggle name="include-chats" checked={config.include_chats} onChange={(v) => void save({ include_chats: v })} />
        </Row>
        <Row title="Canales de equipos" hint="Mensajes de los canales de tus equipos">
          <Toggle name="include-channels" checked={config.include_channels} onChange={(v) => void save({ include_channels: v })} />
        </Row>
      </Controls>
    </div>
  );
}

// "1 libreta", "2 libretas".
const counted = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

// ---- Email ------------------------------------------------------------------------------

export function EmailSettings() {
  const on = useSwitch("outlook");
  const { config, answer, save } = useSyncConfig(
    EMAIL_DEFAULTS,
    "email_get_sync_config",
    "email_update_sync_config",
    "email",
    "Error al cargar configuración de Email",
  );
  const [folders, setFolders] = useState<EmailFolderRow[]>([]);
  useEffect(() => {
    const list = answer?.folders;
    setFolders(Array.isArray(list) ? list : []);
  }, [answer]);

  // The kind's switch decides what discovery reads; the stored folder, once
  // the mail has been listed, follows it.
  const toggle = async (kind: EmailFolderKind, value: boolean) => {
    if (!(await save({ [kind.key]: value }))) return;
    const stored = storedFolderOf(folders, kind);
    if (!stored) return;
    try {
      await invoke("email_set_folder_sync", { folderId: stored.id, syncEnabled: value, includeInRag: value });
      setFolders((list) => list.map((f) => (f.id === stored.id ? { ...f, sync_enabled: value, include_in_rag: value } : f)));
    } catch (error) {
      toast.error("Error al actualizar carpeta", { description: errorText(error) });
    }
  };
  return (
    <div data-settings="email">
      <IntegrationSwitch integration="outlook" label="Activar Email" hint="Sincroniza tu correo de Outlook" />
      <LastSync integration="outlook" pipeline="email" />
      <Controls on={on}>
        <Frequency value={config.sync_interval_minutes} onChange={(n) => void save({ sync_interval_minutes: n })} />
        <History tab="email" value={config.history_days} onChange={(n) => void save({ history_days: n })} />
        <h4>Carpetas a sincronizar</h4>
        {EMAIL_FOLDERS.map((kind) => (
          <Row key={kind.type} title={kind.label}>
            <Toggle name={`folder-${kind.type}`} checked={config[kind.key]} onChange={(v) => void toggle(kind, v)} />
          </Row>
        ))}
      </Controls>
    </div>
  );
}

// ---- OneNote ----------------------------------------------------------------------------

type NoteStats = AnswerOf<"onenote_get_stats">;

export function OneNoteSettings() {
  const on = useSwitch("onenote");
  const { config, save } = useSyncConfig(
    ONENOTE_DEFAULTS,
    "onenote_get_sync_config",
    "onenote_update_sync_config",
    "onenote",
    "Error al cargar configuración de OneNote",
  );
  const [notebooks, setNotebooks] = useState<OneNoteNotebook[]>([]);
  const [stats, setStats] = useState<NoteStats | null>(null);
  const [refreshing, setRefreshing] = useState(false);
  const loadNotebooks = useCallback(async () => {
    const list = await invoke("onenote_list_notebooks");
    setNotebooks(Array.isArray(list) ? list : []);
  }, []);
  useEffect(() => {
    loadNotebooks().catch((error) => toast.error("Error al cargar libretas", { description: errorText(error) }));
    invoke("onenote_get_stats")
      .then(setStats)
      .catch(() => setStats(null));
  }, [loadNotebooks]);

  const refresh = async () => {
    setRefreshing(true);
    try {
      await invoke("onenote_fetch_notebooks");
      await loadNotebooks();
      toast.success("Libretas actualizadas");
    } catch (error) {
      toast.error("Error al cargar libretas", { description: errorText(error) });
    } finally {
      setRefreshing(false);
    }
  };
  const toggle = (id: string, value: boolean) => {
    const outcome = toggleNotebook(config.enabled_notebook_ids, notebooks.map((n) => n.id), id, value);
    if ("error" in outcome) toast.error(outcome.error);
    else void save({ enabled_notebook_ids: outcome.ids });
  };
  return (
    <div data-settings="onenote">
      <IntegrationSwitch integration="onenote" label="Activar OneNote" hint="Sincroniza tus libretas de OneNote" />
      <LastSync integration="onenote" pipeline="onenote" />
      {stats && (
        <p className="muted" id="onenote-stats">
          {counted(stats.total_notebooks, "libreta", "libretas")} · {counted(stats.total_sections, "sección", "secciones")} ·{" "}
          {counted(stats.total_pages, "página", "páginas")} · {stats.pages_with_embeddings} con embeddings
        </p>
      )}
      <Controls on={on}>
        <Frequency value={config.sync_interval_minutes} onChange={(n) => void save({ sync_interval_minutes: n })} />
        <History tab="onenote" value={config.history_days} onChange={(n) => void save({ history_days: n })} />
        <Row title="Páginas con imágenes" hint="Texto de las imágenes por OCR">
          <Toggle name="include-images" checked={config.include_images} onChange={(v) => void save({ include_images: v })} />
        </Row>
        <Row title="Archivos adjuntos" hint="PDFs y documentos incrustados">
          <Toggle name="include-attachments" checked={config.include_attachments} onChange={(v) => void save({ include_attachments: v })} />
        </Row>
        <Row title="Libretas compartidas" hint="Libretas que otros comparten contigo">
          <Toggle name="include-shared" checked={config.include_shared} onChange={(v) => void save({ include_shared: v })} />
        </Row>
        <div className="section-head">
          <h4>Libretas</h4>
          <button id="onenote-refresh" disabled={refreshing} onClick={() => void refresh()}>
            <RefreshCw size={14} /> Actualizar libretas
          </button>
        </div>
        {notebooks.length === 0 ? (
          <p className="muted">No hay libretas todavía</p>
        ) : (
          <ul className="item-list">
            {notebooks.map((n) => (
              <li key={n.id} data-notebook={n.id}>
                <div>
                  {/* The notebook list carries no page count. */}
                  <strong>{notebookLabel(n.display_name, null)}</strong>
                </div>
                <Toggle name={`notebook-${n.id}`} label={n.display_name} checked={notebookEnabled(config.enabled_notebook_ids, n.id)} onChange={(v) => toggle(n.id, v)} />
              </li>
            ))}
          </ul>
        )}
      </Controls>
    </div>
  );
}

// ---- OneDrive ---------------------------------------------------------------------------

interface FilterTarget extends FilterFieldsDraft {
  id: string;
  name: string;
}

export function OneDriveSettings() {
  const on = useSwitch("onedrive");
  const { config, save } = useSyncConfig(
    ONEDRIVE_DEFAULTS,
    "onedrive_get_sync_config",
    "onedrive_update_sync_config",
    "onedrive",
    "Error al cargar configuración de OneDrive",
  );
  // Children by parent id; "" is the root.
  const [children, setChildren] = useState<Record<string, DriveFolder[]>>({});
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const [filtering, setFiltering] = useState<FilterTarget | null>(null);
  useLayer(filtering !== null, "dialog", () => setFiltering(null));

  const listChildren = useCallback(async (parentId: string | null) => {
    const list = await invoke("list_onedrive_folders", { parentId });
    const folders = Array.isArray(list) ? list : [];
    setChildren((c) => ({ ...c, [parentId ?? ""]: folders }));
  }, []);
  useEffect(() => {
    if (!on) return;
    listChildren(null).catch((error) => toast.error("Error al cargar carpetas de OneDrive", { description: errorText(error) }));
  }, [on, listChildren]);

  const reloadTree = async () => {
    try {
      await Promise.all([listChildren(null), ...[...expanded].map((id) => listChildren(id))]);
      toast.success("Carpetas de OneDrive actualizadas");
    } catch (error) {
      toast.error("Error al cargar carpetas de OneDrive", { description: errorText(error) });
    }
  };
  const expand = async (folder: DriveFolder) => {
    const next = new Set(expanded);
    if (next.has(folder.id)) {
      next.delete(folder.id);
      setExpanded(next);
      return;
    }
    next.add(folder.id);
    setExpanded(next);
    if (!children[folder.id])
      await listChildren(folder.id).catch((error) => toast.error("Error al cargar carpetas de OneDrive", { description: errorText(error) }));
  };
  const check = (folder: DriveFolder, parentId: string | null) => {
    const outcome = toggleFolder(config.synced_folders, folder, parentId === null || expanded.has(parentId));
    if ("error" in outcome) toast.error(outcome.error);
    else void save({ synced_folders: outcome.folders });
  };
  const saveFilters = async (target: FilterTarget) => {
    const filters = draftFilters(target);
    const folders: SyncedFolder[] = config.synced_folders.map((f) => (f.id === target.id ? { ...f, filters } : f));
    if (await save({ synced_folders: folders })) setFiltering(null);
  };

  const node = (folder: DriveFolder, parentId: string | null, depth: number): ReactNode => {
    const state = folderState(config.synced_folders, folder);
    const open = expanded.has(folder.id);
    const own = config.synced_folders.find((f) => f.id === folder.id && f.is_enabled);
    const leaf = folder.child_count === 0;
    return (
      <li key={folder.id} data-folder={folder.id} data-state={state}>
        <div className="drive-folder" style={{ paddingLeft: `${depth * 1.1}rem` }}>
          <button className="icon" aria-label={open ? "Contraer" : "Expandir"} disabled={leaf} onClick={() => void expand(folder)}>
            {open ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
          </button>
          <input type="checkbox" aria-label={folder.name} name={`drive-folder-${folder.id}`} checked={isChecked(state)} onChange={() => check(folder, parentId)} />
          <Folder size={14} />
          <span className="drive-folder-name">{folder.name}</span>
          {own && (
            <button
              className="icon"
              aria-label="Filtros de indexación"
              onClick={() => setFiltering({ id: own.id, name: own.name, ...filtersDraft(own.filters) })}
            >
              <SlidersHorizontal size={14} />
            </button>
          )}
        </div>
        {open && children[folder.id] && (
          <ul className="drive-tree">{children[folder.id].map((c) => node(c, folder.id, depth + 1))}</ul>
        )}
      </li>
    );
  };

  return (
    <div data-settings="onedrive">
      <IntegrationSwitch integration="onedrive" label="Activar OneDrive" hint="Sincroniza los archivos de las carpetas que elijas" />
      <LastSync integration="onedrive" pipeline="onedrive" />
      <Controls on={on}>
        <Frequency value={config.sync_interval_minutes} onChange={(n) => void save({ sync_interval_minutes: n })} />
        <div className="section-head">
          <h4>Carpetas sincronizadas</h4>
          {on && (
            <button id="onedrive-reload" onClick={() => void reloadTree()}>
              <RefreshCw size={14} /> Actualizar carpetas
            </button>
          )}
        </div>
        {!on ? (
          <p className="muted" id="onedrive-off">{ONEDRIVE_OFF}</p>
        ) : (
          <ul className="drive-tree">{(children[""] ?? []).map((f) => node(f, null, 0))}</ul>
        )}
      </Controls>
      {filtering && (
        <div className="modal-backdrop">
          <div className="modal" role="dialog" aria-modal="true" id="drive-folder-filters" ref={trapFocus}>
            <h2>Filtros de indexación — {filtering.name}</h2>
            <FilterFields draft={filtering} onChange={setFiltering} globalLimitMb={config.max_file_size_mb} />
            <div className="modal-actions">
              <button onClick={() => setFiltering(null)}>Cancelar</button>
              <button id="drive-filters-save" className="primary" onClick={() => void saveFilters(filtering)}>
                Guardar
              </button>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}
