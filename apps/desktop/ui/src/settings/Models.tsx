// "Modelos de chat": the custom models (added, edited, tested, removed, used
// or made the default), the form for one, and the system's models.
import { useCallback, useEffect, useState } from "react";
import { Trash2 } from "lucide-react";
import { invoke } from "../lib/ipc";
import { errorText, isMissingCommand, NOT_AVAILABLE } from "../lib/errors";
import { useModels, type ModelEntry } from "../stores/models";
import { dialogs, toast } from "../stores/ui";
import {
  EMPTY_MODEL_FORM,
  connectionTest,
  endpointAfterProviderChange,
  formFromStored,
  modelFormProblem,
  providerOptions,
  type ModelForm,
  type Provider,
} from "./logic";
import { step } from "./step";

type ModelType = "custom" | "system";

// The lists as the back end has them, loaded again after every change.
function useModelLists() {
  const [models, setModels] = useState<ModelEntry[]>([]);
  const [active, setActive] = useState<string | null>(null);
  const [systemModels, setSystemModels] = useState<ModelEntry[]>([]);
  const [defaultModel, setDefaultModel] = useState<{ model_type: string; model_id: string } | null>(null);
  const [unavailable, setUnavailable] = useState(false);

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

  const isDefault = (type: ModelType, id: string) => defaultModel?.model_type === type && defaultModel.model_id === id;
  return { models, active, systemModels, unavailable, isDefault, load };
}

function CustomModelList(props: {
  models: ModelEntry[];
  active: string | null;
  isDefault: (type: ModelType, id: string) => boolean;
  onDefault: (m: ModelEntry) => void;
  onUse: (m: ModelEntry) => void;
  onEdit: (m: ModelEntry) => void;
  onRemove: (m: ModelEntry) => void;
}) {
  const { models, active, isDefault, onDefault, onUse, onEdit, onRemove } = props;
  return (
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
            <button onClick={() => onDefault(m)}>Predeterminado</button>
          )}
          {active === m.id ? <span className="badge">Activo</span> : <button onClick={() => onUse(m)}>Usar</button>}
          <button onClick={() => onEdit(m)}>Editar</button>
          <button className="icon" aria-label="Eliminar modelo" onClick={() => onRemove(m)}>
            <Trash2 size={14} />
          </button>
        </li>
      ))}
    </ul>
  );
}

function ModelFormCard(props: {
  form: ModelForm;
  editing: boolean;
  problem: string | null;
  onChange: (form: ModelForm) => void;
  onCancel: () => void;
  onTest: () => void;
  onSave: () => void;
}) {
  const { form, editing, problem, onChange: setForm, onCancel, onTest, onSave } = props;
  return (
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
        <button onClick={onCancel}>Cancelar</button>
        <button onClick={onTest}>Probar conexión</button>
        <button id="model-save" className="primary" onClick={onSave}>
          Guardar
        </button>
      </div>
    </div>
  );
}

function SystemModelList(props: {
  models: ModelEntry[];
  isDefault: (type: ModelType, id: string) => boolean;
  onDefault: (id: string) => void;
}) {
  const { models, isDefault, onDefault } = props;
  if (models.length === 0) return null;
  return (
    <>
      <h3>Modelos del sistema</h3>
      <ul className="item-list">
        {models.map((m) => (
          <li key={m.id}>
            <div>
              <strong>{m.name}</strong>
              <span className="muted">{m.model_id}</span>
            </div>
            <span className="badge muted-badge">Sistema</span>
            {isDefault("system", m.model_id ?? "") ? (
              <span className="badge">Predeterminado</span>
            ) : (
              <button onClick={() => onDefault(m.model_id ?? "")}>Predeterminado</button>
            )}
          </li>
        ))}
      </ul>
    </>
  );
}

export function Models() {
  const { models, active, systemModels, unavailable, isDefault, load } = useModelLists();
  const [form, setForm] = useState<ModelForm | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [problem, setProblem] = useState<string | null>(null);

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
      // The picker first: a model that is the only one becomes the one in use.
      await useModels.getState().reloadCustom();
      await load();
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

  const makeDefault = (type: ModelType, id: string) =>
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

  const edit = (m: ModelEntry) => {
    setEditing(m.id);
    setProblem(null);
    setForm(formFromStored(m));
  };

  return (
    <div>
      <p className="muted">Configura los modelos de IA que puedes usar en el chat</p>
      <h3>Modelos personalizados</h3>
      <CustomModelList
        models={models}
        active={active}
        isDefault={isDefault}
        onDefault={(m) => makeDefault("custom", m.id)}
        onUse={activate}
        onEdit={edit}
        onRemove={remove}
      />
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
        <ModelFormCard
          form={form}
          editing={Boolean(editing)}
          problem={problem}
          onChange={setForm}
          onCancel={() => setForm(null)}
          onTest={() => void test()}
          onSave={() => void submit()}
        />
      )}
      <SystemModelList models={systemModels} isDefault={isDefault} onDefault={(id) => makeDefault("system", id)} />
    </div>
  );
}
