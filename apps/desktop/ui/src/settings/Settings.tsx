import { useCallback, useEffect, useState } from "react";
import { useShallow } from "zustand/react/shallow";
import { Trash2, X } from "lucide-react";
import { invoke } from "../lib/ipc";
import type { Style } from "../lib/ipc_types";
import { errorText } from "../lib/errors";
import { useAuth } from "../stores/auth";
import { useConfig, useTheme, type Theme } from "../stores/config";
import { useStyles } from "../stores/styles";
import { toast, useUi } from "../stores/ui";
import { readToolPermissions, withToolPermissions, type Permission } from "./logic";
import { Models } from "./Models";
import { step } from "./step";
import { FilesSettings, LocalModelsSettings, StorageSettings } from "./LocalTabs";
import { CalendarSettings, EmailSettings, OneDriveSettings, OneNoteSettings, TeamsSettings } from "./IntegrationTabs";
import { Row } from "./Row";
import { useLayer } from "../lib/layers";
import { trapFocus } from "../lib/focus";

type TabKey =
  | "account"
  | "appearance"
  | "chat"
  | "files"
  | "calendar"
  | "teams"
  | "email"
  | "onenote"
  | "onedrive"
  | "storage"
  | "local-models"
  | "models"
  | "styles";
const TABS: { key: TabKey; label: string }[] = [
  { key: "account", label: "Cuenta" },
  { key: "appearance", label: "Apariencia" },
  { key: "chat", label: "Chat" },
  { key: "files", label: "Mis Archivos" },
  { key: "calendar", label: "Calendario" },
  { key: "teams", label: "Teams" },
  { key: "email", label: "Email" },
  { key: "onenote", label: "OneNote" },
  { key: "onedrive", label: "OneDrive" },
  { key: "storage", label: "Almacenamiento" },
  { key: "local-models", label: "Recursos ML" },
  { key: "models", label: "Modelos de chat" },
  { key: "styles", label: "Estilos IA" },
];

function Account() {
  const { user, isAuthenticated, signOut } = useAuth(
    useShallow((s) => ({ user: s.user, isAuthenticated: s.isAuthenticated, signOut: s.signOut })),
  );
  if (!isAuthenticated || !user) {
    return (
      <div>
        <h3>No has iniciado sesión</h3>
        <p className="muted">Inicia sesión con tu cuenta de Microsoft para acceder a todas las funciones</p>
      </div>
    );
  }
  return (
    <div>
      <Row title={user.name ?? user.email} hint={user.email}>
        <span />
      </Row>
      {user.job_title && (
        <Row title="Información laboral" hint={String(user.job_title)}>
          <span />
        </Row>
      )}
      <Row title="Estado de conexión" hint="Conexión con servicios de Microsoft 365">
        <span className="ok">Conectado</span>
      </Row>
      <Row title="Cerrar sesión" hint="Desconectar de tu cuenta de Microsoft">
        <button className="danger" onClick={() => void signOut()}>
          Cerrar sesión
        </button>
      </Row>
    </div>
  );
}

function Appearance() {
  const { theme, setTheme } = useTheme(useShallow((s) => ({ theme: s.theme, setTheme: s.setTheme })));
  const options: { value: Theme; label: string }[] = [
    { value: "light", label: "Claro" },
    { value: "dark", label: "Oscuro" },
    { value: "system", label: "Sistema" },
  ];
  return (
    <Row title="Tema" hint="Escoge el tema de preferencia">
      <div className="segmented">
        {options.map((o) => (
          <button key={o.value} className={theme === o.value ? "active" : ""} onClick={() => setTheme(o.value)}>
            {o.label}
          </button>
        ))}
      </div>
    </Row>
  );
}

function ChatPermissions() {
  const { config, save } = useConfig(useShallow((s) => ({ config: s.config, save: s.save })));
  const perms = readToolPermissions(config);
  const change = async (patch: Parameters<typeof withToolPermissions>[1]) => {
    if (!(await save(withToolPermissions(config, patch)))) toast.error("Error al guardar configuración");
  };
  const select = (value: Permission, onChange: (v: Permission) => void) => (
    <select value={value} onChange={(e) => onChange(e.target.value as Permission)}>
      <option value="block">Bloquear</option>
      <option value="ask">Pedir confirmación</option>
      <option value="allow">Permitir sin preguntar</option>
    </select>
  );
  return (
    <div>
      <h3>Permisos de la IA</h3>
      <Row
        title="Modificación de archivos"
        hint="Con confirmación, cada edición aparece en el chat como una tarjeta: rechazar, permitir una vez o permitir todas las ediciones de ese tipo en esta respuesta."
      >
        {select(perms.file_edits, (v) => void change({ file_edits: v }))}
      </Row>
      <Row
        title="Ejecución de comandos en terminal"
        hint="Una lista interna siempre bloquea la destrucción total (rm -rf /, sudo, mkfs)."
      >
        {select(perms.shell_exec, (v) => void change({ shell_exec: v }))}
      </Row>
      <Row title="Permitir que la IA use sub-agentes" hint="Los sub-agentes heredan la política de confirmación.">
        <input
          type="checkbox"
          className="switch"
          checked={!perms.block_sub_agents}
          onChange={(e) => void change({ block_sub_agents: !e.target.checked })}
        />
      </Row>
    </div>
  );
}

function Styles() {
  const styles = useStyles((s) => s.styles);
  const active = useStyles((s) => s.activeId);
  const choose = useStyles((s) => s.choose);
  const [form, setForm] = useState<Pick<Style, "id" | "name" | "description" | "instructions"> | null>(null);

  const load = useCallback(async () => {
    const error = await useStyles.getState().load();
    if (error) toast.error("Error al cargar los estilos", { description: errorText(error) });
  }, []);
  useEffect(() => void load(), [load]);

  const activate = (id: string | null) =>
    void step("Cambiando estilo...", id ? "Estilo activado" : "Estilo predeterminado activado", "Error al cambiar estilo", () =>
      choose(id),
    ).then(load);

  const save = async () => {
    if (!form || !form.name.trim()) return;
    const args = { name: form.name.trim(), description: form.description, instructions: form.instructions };
    const done = form.id
      ? await step("Guardando...", "Estilo actualizado", "Error al actualizar", () =>
          invoke("update_custom_style", { id: form.id, ...args }).then(() => true),
        )
      : await step("Creando estilo...", "Estilo creado", "Error al crear el estilo", () =>
          invoke("add_custom_style", args).then(() => true),
        );
    if (done) {
      setForm(null);
      await load();
    }
  };

  const entry = (s: Style) => (
    <li key={s.id}>
      <div>
        <strong>{s.name}</strong>
        <span className="muted">{s.description}</span>
      </div>
      {active === s.id ? <span className="badge">Activo</span> : <button onClick={() => activate(s.id)}>Activar</button>}
      {!s.is_preset && (
        <>
          <button onClick={() => setForm({ id: s.id, name: s.name, description: s.description, instructions: s.instructions })}>
            Editar
          </button>
          <button
            className="icon"
            aria-label="Eliminar estilo"
            onClick={() =>
              void step("Eliminando...", "Estilo eliminado", "Error al eliminar", () =>
                invoke("delete_custom_style", { styleId: s.id }),
              ).then(load)
            }
          >
            <Trash2 size={14} />
          </button>
        </>
      )}
    </li>
  );

  return (
    <div>
      <h3>Estilos de Conversación</h3>
      <p className="muted">Configura el tono y estilo de las respuestas de la IA</p>
      <ul className="item-list">
        <li>
          <div>
            <strong>Predeterminado</strong>
          </div>
          {active === null ? <span className="badge">Activo</span> : <button onClick={() => activate(null)}>Activar</button>}
        </li>
      </ul>
      <h4>Estilos del Sistema</h4>
      <ul className="item-list">{styles.filter((s) => s.is_preset).map(entry)}</ul>
      <h4>Mis Estilos</h4>
      <ul className="item-list">{styles.filter((s) => !s.is_preset).map(entry)}</ul>
      {!form && (
        <button className="primary" onClick={() => setForm({ id: "", name: "", description: "", instructions: "" })}>
          Crear estilo
        </button>
      )}
      {form && (
        <div className="form card">
          <label>
            Nombre
            <input value={form.name} onChange={(e) => setForm({ ...form, name: e.target.value })} />
          </label>
          <label>
            Descripción
            <input value={form.description} onChange={(e) => setForm({ ...form, description: e.target.value })} />
          </label>
          <label>
            Instrucciones
            <textarea rows={5} value={form.instructions} onChange={(e) => setForm({ ...form, instructions: e.target.value })} />
          </label>
          <p className="muted">
            Estas instrucciones se inyectan en el prompt del sistema para modificar el tono y estilo de las respuestas.
          </p>
          <div className="modal-actions">
            <button onClick={() => setForm(null)}>Cancelar</button>
            <button className="primary" onClick={() => void save()}>
              Guardar
            </button>
          </div>
        </div>
      )}
    </div>
  );
}

export function Settings() {
  const { settingsOpen, setSettingsOpen } = useUi(
    useShallow((s) => ({ settingsOpen: s.settingsOpen, setSettingsOpen: s.setSettingsOpen })),
  );
  const [tab, setTab] = useState<TabKey>("account");
  useEffect(() => {
    if (settingsOpen) setTab("account");
  }, [settingsOpen]);
  useLayer(settingsOpen, "dialog", () => setSettingsOpen(false));
  if (!settingsOpen) return null;
  return (
    <div className="modal-backdrop">
      <div className="modal settings" role="dialog" aria-modal="true" id="settings" ref={trapFocus}>
        <header className="settings-head">
          <div>
            <h2>Configuraciones</h2>
            <p className="muted">Configura tus preferencias de tema y otros ajustes.</p>
          </div>
          <button className="icon" aria-label="Cerrar" onClick={() => setSettingsOpen(false)}>
            <X size={18} />
          </button>
        </header>
        <div className="settings-body">
          <nav className="settings-tabs">
            {TABS.map((t) => (
              <button key={t.key} data-tab={t.key} className={tab === t.key ? "active" : ""} onClick={() => setTab(t.key)}>
                {t.label}
              </button>
            ))}
          </nav>
          <section className="settings-panel">
            {tab === "account" && <Account />}
            {tab === "appearance" && <Appearance />}
            {tab === "chat" && <ChatPermissions />}
            {tab === "files" && <FilesSettings />}
            {tab === "calendar" && <CalendarSettings />}
            {tab === "teams" && <TeamsSettings />}
            {tab === "email" && <EmailSettings />}
            {tab === "onenote" && <OneNoteSettings />}
            {tab === "onedrive" && <OneDriveSettings />}
            {tab === "storage" && <StorageSettings />}
            {tab === "local-models" && <LocalModelsSettings />}
            {tab === "models" && <Models />}
            {tab === "styles" && <Styles />}
          </section>
        </div>
      </div>
    </div>
  );
}
