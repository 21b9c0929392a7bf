import { useCallback, useEffect, useState } from "react";
import { Trash2, X } from "lucide-react";
import { invoke } from "../lib/ipc";
import type { Style } from "../lib/ipc_types";
import { errorText, isMissingCommand, NOT_AVAILABLE } from "../lib/errors";
import { useAuth } from "../stores/auth";
import { useConfig, useTheme, type Theme } from "../stores/config";
import { useModels, type ModelEntry } from "../stores/models";
import { useStyles } from "../stores/styles";
import { dialogs, toast, useUi } from "../stores/ui";
import {
  EMPTY_MODEL_FORM,
  connectionTest,
  endpointAfterProviderChange,
  formFromStored,
  modelFormProblem,
  providerOptions,
  readToolPermissions,
  withToolPermissions,
  type ModelForm,
  type Permission,
  type Provider,
} from "./logic";
import { FilesSettings, LocalModelsSettings, StorageSettings } from "./LocalTabs";
import { CalendarSettings, EmailSettings, OneDriveSettings, OneNoteSettings, TeamsSettings } from "./IntegrationTabs";
import { Row } from "./Row";
import { useLayer } from "../lib/layers";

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
  const { user, isAuthenticated, signOut } = useAuth();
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
  const { theme, setTheme } = useTheme();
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
  const { config, save } = useConfig();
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

// Runs a command behind a loading toast that becomes the outcome.
async function step<T>(pending: string, done: string, failed: string, run: () => Promise<T>): Promise<T | undefined> {
  const id = toast.loading(pending);
  try {
    const value = await run();
    toast.success(done, { id });
    return value;
  } catch (error) {
    toast.error(failed, { id, description: errorText(error) });
    return undefined;
  }
}

function Models() {
  const [models, setModels] = useState<ModelEntry[]>([]);
  const [active, setActive] = useState<string | null>(null);
  const [systemModels, setSystemModels] = useState<ModelEntry[]>([]);
  const [defaultModel, setDefaultModel] = useState<{ model_type: string; model_id: string } | null>(null);
  const [unavailable, setUnavailable] = useState(false);
  const [form, setForm] = useState<ModelForm | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [problem, setProblem] = useState<string | null>(null);

  const load = useCallback(async () => {
    try {
      const list = await invoke("get_custom_ai_models");
      setModels(Array.isArray(list) ? list : []);
      const [current, system, byDefault] = await Promise.all([
        invoke("get_active_custom_model").catch(() => null),
        invoke("get_system_ai_models").catch(() => []),
        invoke("get_default_model").catch(() => null),
      ]);
      setActive(current?.id ?? null);
      setSystemModels(Array.isArray(system) ? system : []);
      setDefaultModel(byDefault);
    } catch (error) {
      if (isMissingCommand(error)) setUnavailable(true);
      else toast.error("Error al cargar los modelos", { description: errorText(error) });
    }
  }, []);
  useEffect(() => void load(), [load]);

  if (unavailable) return <p className="muted">{NOT_AVAILABLE}</p>;

  const submit = async () => {
    if (!form) return;
    const p = modelFormProblem(form, editing !== null);
    setProblem(p);
    if (p) return;
    const args = {
      name: form.name.trim(),
      provider: form.provider,
      endpoint: form.endpoint.trim(),
      modelId: form.modelId.trim(),
      supportsReasoning: form.supportsReasoning,
    };
    const ok =
      editing === null
        ? await step("Agregando modelo...", "Modelo agregado", "Error al agregar el modelo", () =>
            invoke("add_custom_ai_model", { ...args, apiKey: form.apiKey }).then(() => true),
          )
        : await step("Actualizando modelo...", "Modelo actualizado", "Error al actualizar el modelo", () =>
            invoke("update_custom_ai_model", { ...args, id: editing, apiKey: form.apiKey.trim() || null }).then(() => true),
          );
    if (ok) {
      setForm(null);
      setEditing(null);
      await load();
      void useModels.getState().reloadCustom();
    }
  };

  const test = () => {
    if (!form) return;
    const planned = connectionTest(form, editing);
    setProblem("problem" in planned ? planned.problem : null);
    if ("problem" in planned) return;
    return step("Probando conexión...", "Conexión exitosa", "No se pudo conectar. Verifica las credenciales.", () =>
      invoke("test_custom_model_connection", planned.args),
    );
  };

  const remove = (m: ModelEntry) =>
    dialogs.confirm({
      title: "Eliminar modelo",
      message: `¿Eliminar "${m.name}"?`,
      confirmLabel: "Eliminar",
      onConfirm: () =>
        void step("Eliminando modelo...", "Modelo eliminado", "Error al eliminar el modelo", () =>
          invoke("delete_custom_ai_model", { modelId: m.id }),
        ).then(load),
    });

  const isDefault = (type: "custom" | "system", id: string) =>
    defaultModel?.model_type === type && defaultModel.model_id === id;
  const makeDefault = (type: "custom" | "system", id: string) =>
    void step(
      "Estableciendo modelo predeterminado...",
      "Modelo predeterminado actualizado",
      "Error al establecer modelo predeterminado",
      () => invoke("set_default_model", { modelType: type, modelId: id }),
    )
      .then(load)
      .then(() => useModels.getState().reloadCustom());

  const activate = (m: ModelEntry) =>
    void invoke("switch_to_custom_model", { modelId: m.id })
      .then(load)
      .then(() => useModels.getState().reloadCustom())
      .catch((e) => toast.error(errorText(e)));

  return (
    <div>
      <p className="muted">Configura los modelos de IA que puedes usar en el chat</p>
      <h3>Modelos personalizados</h3>
      <ul className="item-list">
        {models.map((m) => (
          <li key={m.id}>
            <div>
              <strong>{m.name}</strong>
              <span className="muted">{m.model_id}</span>
            </div>
            {isDefault("custom", m.id) ? (
              <span className="badge">Predeterminado</span>
            ) : (
              <button onClick={() => makeDefault("custom", m.id)}>Predeterminado</button>
            )}
            {active === m.id ? <span className="badge">Activo</span> : <button onClick={() => activate(m)}>Usar</button>}
            <button
              onClick={() => {
                setEditing(m.id);
                setProblem(null);
                setForm(formFromStored(m));
              }}
            >
              Editar
            </button>
            <button className="icon" aria-label="Eliminar modelo" onClick={() => remove(m)}>
              <Trash2 size={14} />
            </button>
          </li>
        ))}
      </ul>
      {!form && (
        <button
          id="model-add"
          className="primary"
          onClick={() => {
            setEditing(null);
            setProblem(null);
            setForm({ ...EMPTY_MODEL_FORM, endpoint: endpointAfterProviderChange("", "openai") });
          }}
        >
          Agregar modelo
        </button>
      )}
      {form && (
        <div className="form card">
          <h4>{editing ? "Editar modelo" : "Configura un nuevo modelo de IA"}</h4>
          <label>
            Nombre del modelo
            <input name="model-name" placeholder="Ej: Mi GPT-4 Personal" value={form.name} onChange={(e) => setForm({ ...form, name: e.target.value })} />
          </label>
          <label>
            Proveedor
            <select
              name="model-provider"
              value={form.provider}
              onChange={(e) => {
                const provider = e.target.value as Provider;
                setForm({ ...form, provider, endpoint: endpointAfterProviderChange(form.endpoint, provider) });
              }}
            >
              {providerOptions(form.provider).map((p) => (
                <option key={p.value} value={p.value}>
                  {p.label}
                </option>
              ))}
            </select>
          </label>
          <label>
            Endpoint URL
            <input name="model-endpoint" value={form.endpoint} onChange={(e) => setForm({ ...form, endpoint: e.target.value })} />
          </label>
          <label>
            API Key
            <input
              type="password"
              placeholder={editing ? "Dejar vacío para mantener" : ""}
              value={form.apiKey}
              onChange={(e) => setForm({ ...form, apiKey: e.target.value })}
            />
          </label>
          <label>
            Model ID
            <input name="model-id" value={form.modelId} onChange={(e) => setForm({ ...form, modelId: e.target.value })} />
          </label>
          <label className="inline">
            <input
              type="checkbox"
              checked={form.supportsReasoning}
              onChange={(e) => setForm({ ...form, supportsReasoning: e.target.checked })}
            />
            Soporta modo de razonamiento (o1, o3, o4-mini, etc.)
          </label>
          {problem && <p className="form-error">{problem}</p>}
          <div className="modal-actions">
            <button onClick={() => setForm(null)}>Cancelar</button>
            <button onClick={() => void test()}>Probar conexión</button>
            <button id="model-save" className="primary" onClick={() => void submit()}>
              Guardar
            </button>
          </div>
        </div>
      )}
      {systemModels.length > 0 && (
        <>
          <h3>Modelos del sistema</h3>
          <ul className="item-list">
            {systemModels.map((m) => (
              <li key={m.id}>
                <div>
                  <strong>{m.name}</strong>
                  <span className="muted">{m.model_id}</span>
                </div>
                <span className="badge muted-badge">Sistema</span>
                {isDefault("system", m.model_id ?? "") ? (
                  <span className="badge">Predeterminado</span>
                ) : (
                  <button onClick={() => makeDefault("system", m.model_id ?? "")}>Predeterminado</button>
                )}
              </li>
            ))}
          </ul>
        </>
      )}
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
  const { settingsOpen, setSettingsOpen } = useUi();
  const [tab, setTab] = useState<TabKey>("account");
  useEffect(() => {
    if (settingsOpen) setTab("account");
  }, [settingsOpen]);
  useLayer(settingsOpen, "dialog", () => setSettingsOpen(false));
  if (!settingsOpen) return null;
  return (
    <div className="modal-backdrop">
      <div className="modal settings" role="dialog" aria-modal="true" id="settings">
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
