// The settings tabs of the local side: "Mis Archivos", "Almacenamiento" and
// "Recursos ML".
import { useCallback, useEffect, useRef, useState } from "react";
import { useShallow } from "zustand/react/shallow";
import { invoke, listen } from "../lib/ipc";
import type { LocalModel } from "../lib/ipc_types";
import type { Config } from "../lib/ipc_types";
import { errorText } from "../lib/errors";
import { logger } from "../lib/logger";
import { DEFAULT_CONFIG, useConfig } from "../stores/config";
import { dialogs, toast } from "../stores/ui";
import { useFiles } from "../files/store";
import { formatCount, formatDate, formatModelSpace, formatSize, normaliseIgnored } from "../files/logic";
import { useSync } from "../stores/sync";
import {
  downloadCommandOf,
  filesLastSync,
  downloadStep,
  endsAtOnce,
  RESET_RELOAD_DELAY_MS,
  switchWatchers,
  type DownloadProgress,
} from "./local_logic";
import { Row } from "./Row";

function folderPaths(config: Config): string[] {
  const folders = config.folders;
  return Array.isArray(folders) ? folders.map((f) => String((f as { path?: unknown }).path ?? "")).filter(Boolean) : [];
}

// ---- Mis Archivos -----------------------------------------------------------------------

export function FilesSettings() {
  const { config, save } = useConfig(useShallow((s) => ({ config: s.config, save: s.save })));
  const [syncing, setSyncing] = useState(false);
  const [ignored, setIgnored] = useState(() => ((config.ignored_extensions as string[] | undefined) ?? []).join(", "));
  useEffect(() => void useConfig.getState().load(), []);
  useEffect(() => setIgnored(((config.ignored_extensions as string[] | undefined) ?? []).join(", ")), [config.ignored_extensions]);

  const change = async (patch: Partial<Config>): Promise<boolean> => {
    const ok = await save({ ...useConfig.getState().config, ...patch });
    if (!ok) toast.error("Error al guardar configuración");
    return ok;
  };
  const rag = config.rag ?? DEFAULT_CONFIG.rag;
  const seen = useFiles((f) => f.lastSyncAt);
  // Automatic runs (the watcher's changes) are the sync store's.
  const automatic = useSync((s) => s.status.files.lastSync);
  const synchronise = async () => {
    setSyncing(true);
    try {
      await useFiles.getState().synchronise();
      await useConfig.getState().load();
    } catch (error) {
      toast.error("Error al sincronizar", { description: errorText(error) });
    } finally {
      setSyncing(false);
    }
  };
  const last = filesLastSync(config.folders, seen, automatic);
  return (
    <div data-settings="files">
      <Row
        title="Sincronizar archivos"
        hint={
          <>
            Procesar cambios pendientes en archivos indexados
            <br />
            Última sincronización: {last ? formatDate(last) : "Nunca"}
          </>
        }
      >
        <button id="files-settings-sync" disabled={syncing} onClick={() => void synchronise()}>
          {syncing ? "Sincronizando..." : "Sincronizar"}
        </button>
      </Row>
      <Row title="Indexación automática" hint="Vigila las carpetas indexadas y procesa sus cambios">
        <input
          type="checkbox"
          className="switch"
          name="auto-indexing"
          checked={config.auto_indexing_enabled !== false}
          onChange={async (e) => {
            const on = e.target.checked;
            if (!(await change({ auto_indexing_enabled: on }))) return;
            await switchWatchers(
              folderPaths(useConfig.getState().config),
              on,
              (command, folderPath) => invoke(command, { folderPath }),
              (folder, error) => logger.warn("settings", `Watcher switch failed for ${folder}`, errorText(error)),
            );
          }}
        />
      </Row>
      <Row title="Generar embeddings automáticamente">
        <input
          type="checkbox"
          className="switch"
          name="auto-embeddings"
          checked={config.auto_generate_embeddings !== false}
          onChange={(e) => void change({ auto_generate_embeddings: e.target.checked })}
        />
      </Row>
      <Row title="Prioridad de indexación">
        <select
          name="background-priority"
          value={String(config.background_priority ?? "normal").toLowerCase()}
          onChange={(e) => void change({ background_priority: e.target.value })}
        >
          <option value="low">Baja</option>
          <option value="normal">Normal</option>
          <option value="high">Alta</option>
        </select>
      </Row>
      <Row title="Tamaño máximo de archivo">
        <select
          name="max-file-size"
          value={Number(config.max_file_size_mb ?? 50)}
          onChange={(e) => void change({ max_file_size_mb: Number(e.target.value) })}
        >
          {[10, 25, 50, 100].map((n) => (
            <option key={n} value={n}>
              {n} MB
            </option>
          ))}
          <option value={0}>Sin límite</option>
        </select>
      </Row>
      <Row title="Timeout de embeddings">
        <select
          name="embedding-timeout"
          value={Number(rag.embedding_timeout_secs ?? 120)}
          onChange={(e) => void change({ rag: { ...rag, embedding_timeout_secs: Number(e.target.value) } })}
        >
          {[30, 60, 120, 300].map((n) => (
            <option key={n} value={n}>
              {n} segundos
            </option>
          ))}
        </select>
      </Row>
      <Row title="Incluir archivos ocultos">
        <input
          type="checkbox"
          className="switch"
          name="hidden-files"
          checked={config.include_hidden_files === true}
          onChange={(e) => void change({ include_hidden_files: e.target.checked })}
        />
      </Row>
      <Row title="Extensiones a ignorar" hint="Separadas por comas o espacios">
        <input
          name="ignored-extensions"
          value={ignored}
          onChange={(e) => setIgnored(e.target.value)}
          onBlur={() => void change({ ignored_extensions: normaliseIgnored(ignored) })}
        />
      </Row>
    </div>
  );
}

// ---- Almacenamiento ---------------------------------------------------------------------

interface StorageStats {
  data_path: string;
  logs_path: string;
  database_size_bytes: number;
  logs_size_bytes: number;
  models_size_bytes: number;
  fastembed_cache_size_bytes: number;
  total_all_data_bytes: number;
  total_files: number;
  total_embeddings: number;
}

// What "Eliminar índice" removes, as the command does it.
export const CLEAR_INDEX_MESSAGE =
  "Se eliminarán el índice de archivos (locales y de OneDrive) y sus embeddings, y también la lista de carpetas y " +
  "archivos indexados con sus filtros: para volver a indexarlos tendrás que agregarlos de nuevo en Mis Archivos. " +
  "Los archivos NO se eliminarán del disco.";

function confirmThen(title: string, message: string, confirmLabel: string, run: () => Promise<void>) {
  dialogs.confirm({ title, message, confirmLabel, cancelLabel: "Cancelar", onConfirm: () => void run() });
}

export function StorageSettings() {
  const [stats, setStats] = useState<StorageStats | null>(null);
  const load = useCallback(async () => {
    try {
      setStats(await invoke("get_storage_stats"));
    } catch (error) {
      toast.error("Error al cargar el almacenamiento", { description: errorText(error) });
    }
  }, []);
  useEffect(() => {
    void load();
    const stops = [
      listen("embeddings-cleared", () => void load()),
      listen("indexed-files-cleared", () => void load()),
      listen("folders-cleanup-completed", () => void load()),
    ];
    return () => stops.forEach((s) => void s.then((stop) => stop()));
  }, [load]);

  const openFolder = async (command: "get_app_data_path" | "get_logs_path", failure: string) => {
    try {
      const path = String(await invoke(command));
      await invoke("open_path_in_system", { path });
    } catch {
      toast.error(failure);
    }
  };
  const clearLogs = () =>
    confirmThen("Limpiar registros", "Se eliminarán los registros (logs) de la aplicación.", "Limpiar registros", async () => {
      try {
        await invoke("clear_logs");
        toast.success("Registros eliminados correctamente");
      } catch {
        toast.error("No se pudieron eliminar los registros");
      }
      await load();
    });
  const clearEmbeddings = () =>
    confirmThen("Eliminar embeddings", "Se eliminarán todos los embeddings. Los archivos se pueden volver a procesar.", "Eliminar embeddings", async () => {
      try {
        const n = Number(await invoke("clear_all_embeddings"));
        toast.success(`${formatCount(n)} embeddings eliminados`);
      } catch {
        toast.error("No se pudieron eliminar los embeddings");
      }
      await load();
    });
  const clearIndex = () =>
    confirmThen("Eliminar archivos indexados", CLEAR_INDEX_MESSAGE, "Eliminar índice", async () => {
      try {
        const r = await invoke("clear_indexed_files");
        toast.success(`${formatCount(r.files_deleted)} archivos y ${formatCount(r.embeddings_deleted)} embeddings eliminados`);
      } catch {
        toast.error("No se pudieron eliminar los archivos indexados");
      }
      // The folder list went with the index: a later save from this page must
      // not write the old list back.
      await useConfig.getState().load();
      await load();
    });
  const reset = () =>
    confirmThen(
      "Restablecer aplicación",
      "Se perderán: los archivos indexados, los embeddings y vectores, los hilos de chat y su historial, la configuración y las preferencias, y los datos de las integraciones.",
      "Sí, restablecer todo",
      async () => {
        try {
          await invoke("clear_all_data");
          toast.success("Aplicación restablecida. Recargando...");
          setTimeout(() => window.location.reload(), RESET_RELOAD_DELAY_MS);
        } catch {
          toast.error("No se pudo restablecer la aplicación");
        }
      },
    );
  const uninstall = () =>
    confirmThen(
      "Desinstalar aplicación",
      [
        `La base de datos y los archivos indexados (${formatSize(stats?.database_size_bytes ?? 0)})`,
        `Los modelos descargados (${formatSize(stats?.models_size_bytes ?? 0)})`,
        `La caché de embeddings (${formatSize(stats?.fastembed_cache_size_bytes ?? 0)})`,
        "Las credenciales de Microsoft",
        "La configuración",
        "La aplicación",
        "",
        `Espacio total a liberar: ${formatSize(stats?.total_all_data_bytes ?? 0)}`,
      ].join("\n"),
      "Sí, desinstalar completamente",
      async () => {
        try {
          await invoke("uninstall_app");
        } catch {
          toast.error("No se pudo desinstalar la aplicación");
        }
      },
    );
  const used = stats ? stats.total_all_data_bytes : 0;
  return (
    <div data-settings="storage">
      <Row title="Espacio total utilizado">
        <strong id="storage-total">{stats ? formatSize(used) : "—"}</strong>
      </Row>
      <Row title="Base de datos" hint={stats ? `${formatCount(stats.total_files)} archivos` : undefined}>
        <span>{stats ? formatSize(stats.database_size_bytes) : "—"}</span>
      </Row>
      <Row title="Embeddings" hint="Dentro de la base de datos">
        <span id="storage-embeddings">{stats ? formatCount(stats.total_embeddings) : "—"}</span>
      </Row>
      <Row title="Registros (logs)">
        <span>{stats ? formatSize(stats.logs_size_bytes) : "—"}</span>
      </Row>
      <h3>Ubicación de Datos</h3>
      <Row title="Carpeta de datos" hint={stats?.data_path}>
        <button onClick={() => void openFolder("get_app_data_path", "No se pudo abrir la carpeta de datos")}>Abrir</button>
      </Row>
      <Row title="Carpeta de logs" hint={stats?.logs_path}>
        <button onClick={() => void openFolder("get_logs_path", "No se pudo abrir la carpeta de logs")}>Abrir</button>
      </Row>
      <h3>Limpieza de Datos</h3>
      <Row title="Limpiar registros">
        <button id="storage-clear-logs" onClick={clearLogs}>Limpiar registros</button>
      </Row>
      <Row title="Eliminar embeddings">
        <button id="storage-clear-embeddings" onClick={clearEmbeddings}>Eliminar embeddings</button>
      </Row>
      <Row title="Eliminar archivos indexados">
        <button id="storage-clear-index" onClick={clearIndex}>Eliminar índice</button>
      </Row>
      <h3>Zona de Peligro</h3>
      <Row title="Restablecer aplicación" hint="Borra todos los datos y la configuración">
        <button id="storage-reset" className="danger" onClick={reset}>Restablecer aplicación</button>
      </Row>
      <Row title="Desinstalar aplicación" hint="Elimina la aplicación y todos sus datos">
        <button id="storage-uninstall" className="danger" onClick={uninstall}>Desinstalar aplicación</button>
      </Row>
    </div>
  );
}

// ---- Recursos ML ------------------------------------------------------------------------

export function LocalModelsSettings() {
  const [models, setModels] = useState<LocalModel[]>([]);
  const [busy, setBusy] = useState<Record<string, DownloadProgress>>({});
  const busyRef = useRef(busy);
  busyRef.current = busy;
  const load = useCallback(async () => {
    try {
      const list = await invoke("get_available_models");
      setModels(Array.isArray(list) ? list : []);
    } catch (error) {
      toast.error("Error al cargar los modelos", { description: errorText(error) });
    }
  }, []);
  const done = (variant: string) =>
    setBusy((b) => {
      const next = { ...b };
      delete next[variant];
      return next;
    });
  useEffect(() => {
    void load();
    const stop = listen("task-status-update", ({ payload }) => {
      const step = downloadStep(payload);
      if (step.kind === "ignored") return;
      // One download at a time is shown per running variant.
      for (const variant of Object.keys(busyRef.current)) {
        if (step.kind === "progress") setBusy((b) => ({ ...b, [variant]: step.progress }));
        else {
          done(variant);
          if (step.kind === "completed") void load();
          else toast.error("Error en la descarga", { description: step.error });
        }
      }
    });
    return () => void stop.then((s) => s());
  }, [load]);

  const download = async (variant: string) => {
    const command = downloadCommandOf(variant);
    if (!command) return;
    setBusy((b) => ({ ...b, [variant]: { percentage: 0, message: "" } }));
    try {
      const answer = await invoke(command);
      if (endsAtOnce(answer)) {
        done(variant);
        void load();
      }
    } catch (error) {
      done(variant);
      toast.error("Error en la descarga", { description: errorText(error) });
    }
  };
  const remove = (model: LocalModel) =>
    confirmThen("Eliminar modelo", `Se eliminará ${model.name} del equipo.`, "Eliminar", async () => {
      try {
        await invoke("delete_model", { modelVariant: model.variant });
      } catch (error) {
        toast.error("Error al eliminar el modelo", { description: errorText(error) });
      }
      await load();
    });
  const used = models.filter((m) => m.installed).reduce((sum, m) => sum + (m.size_mb || 0), 0);
  return (
    <div data-settings="local-models">
      <Row title="Espacio utilizado por modelos">
        <strong id="models-space">{formatModelSpace(used)}</strong>
      </Row>
      <ul className="item-list">
        {models.map((m) => {
          const progress = busy[m.variant];
          const command = downloadCommandOf(m.variant);
          return (
            <li key={m.variant} data-variant={m.variant}>
              <div>
                <strong>{m.name}</strong>
                <span className="muted">{m.description}</span>
                <span className="muted">
                  {m.installed ? `Instalado · ${formatModelSpace(m.size_mb)}` : "No instalado"}
                  {progress && ` · ${progress.percentage}% ${progress.message}`}
                </span>
              </div>
              {m.installed ? (
                <button className="danger" onClick={() => remove(m)}>
                  Eliminar
                </button>
              ) : command ? (
                <button data-download={m.variant} disabled={!!progress} onClick={() => void download(m.variant)}>
                  {progress ? `${progress.percentage}%` : "Descargar"}
                </button>
              ) : (
                <span className="muted">Instalación manual</span>
              )}
            </li>
          );
        })}
      </ul>
    </div>
  );
}
