// First-run setup: the user's e-mail is saved, the local models are checked
// and installed, then the setup is marked complete and the program restarts.
import { create } from "zustand";
import { invoke, listen, restartApp } from "../lib/ipc";
import type { DownloadAnswer, TaskStatusUpdate } from "../lib/ipc_types";
import { errorText } from "../lib/errors";
import { logger } from "../lib/logger";

export type SetupStep = "welcome" | "installation" | "tutorial";
export type ModelKey = "mobilenet" | "embeddings";
export type InstallStatus = "pending" | "checking" | "installing" | "completed" | "error";

export interface ModelInstall {
  status: InstallStatus;
  progress: number;
  message: string;
  error: string | null;
}

export interface Requirements {
  checked: boolean;
  checking: boolean;
  mobilenetOk: boolean;
  fastembedOk: boolean;
  mobilenetIssues: string[];
  fastembedIssues: string[];
  mobilenetWarnings: string[];
  fastembedWarnings: string[];
}

export const SETUP_MODELS: { key: ModelKey; name: string; description: string; size: string }[] = [
  {
    key: "mobilenet",
    name: "MobileNet Vision",
    description: "Modelo de visión por computadora para descripción inteligente de imágenes",
    size: "~16 MB",
  },
  {
    key: "embeddings",
    name: "E5 Embeddings",
    description: "Modelo de embeddings para búsqueda semántica avanzada en tus documentos",
    size: "~438 MB",
  },
];

const DOWNLOAD_COMMAND = { mobilenet: "download_mobilenet", embeddings: "download_fastembed" } as const;
export const ALREADY_INSTALLED = "Model already installed";
const DOWNLOAD_TASK_TYPE = "downloadfile";

const pendingInstall = (): ModelInstall => ({ status: "pending", progress: 0, message: "", error: null });
const freshRequirements = (): Requirements => ({
  checked: false,
  checking: false,
  mobilenetOk: true,
  fastembedOk: true,
  mobilenetIssues: [],
  fastembedIssues: [],
  mobilenetWarnings: [],
  fastembedWarnings: [],
});

export function installLabel(install: ModelInstall): string {
  switch (install.status) {
    case "pending":
      return "Pendiente";
    case "checking":
      return "Verificando...";
    case "installing":
      return `Descargando... ${Math.round(install.progress)}%`;
    case "completed":
      return "Completado";
    case "error":
      return "Error";
  }
}

interface SetupState {
  open: boolean;
  currentStep: SetupStep;
  busy: boolean;
  finished: boolean;
  error: string | null;
  mobilenet: ModelInstall;
  embeddings: ModelInstall;
  requirements: Requirements;
  isInstalling: boolean;
  // Installation runs that ended in a failure since the setup opened.
  failedRuns: number;
  restarting: boolean;
  start(): void;
  saveEmail(email: string): Promise<void>;
  checkRequirements(): Promise<void>;
  install(): Promise<void>;
  toTutorial(): void;
  finish(): Promise<boolean>;
}

// The end of one model's download: what the command answered, or the end of
// its download task when the command only started it.
type Outcome = { ok: true } | { ok: false; error: string };

export const useSetup = create<SetupState>((set, get) => {
  const update = (key: ModelKey, change: Partial<ModelInstall>) =>
    set((s) => ({ [key]: { ...s[key], ...change } }) as Partial<SetupState>);

  async function installOne(key: ModelKey): Promise<Outcome> {
    update(key, { status: "checking", progress: 0, message: "", error: null });
    let settle: (o: Outcome) => void = () => {};
    const ended = new Promise<Outcome>((resolve) => (settle = resolve));
    let seen = false;
    const stop = await listen("task-status-update", ({ payload }) => {
      const task = payload as TaskStatusUpdate | null;
      if (!task || task.task_type !== DOWNLOAD_TASK_TYPE) return;
      // The PDF library may be downloading in the background meanwhile.
      if (/pdfium/i.test(String(task.display_name ?? ""))) return;
      seen = true;
      if (task.status === "completed") return settle({ ok: true });
      if (task.status === "failed") return settle({ ok: false, error: String(task.error ?? "") || "Download failed" });
      const percentage = task.progress?.percentage;
      update(key, {
        status: "installing",
        ...(typeof percentage === "number" ? { progress: Math.max(0, Math.min(100, percentage)) } : {}),
        message: task.progress?.message ?? get()[key].message,
      });
    });
    try {
      let answer: DownloadAnswer;
      try {
        answer = await invoke(DOWNLOAD_COMMAND[key]);
      } catch (error) {
        return { ok: false, error: errorText(error) };
      }
      if (!answer?.success) return { ok: false, error: answer?.message || "Download failed" };
      if (answer.message === ALREADY_INSTALLED) return { ok: true };
      // A download that answers when it is done may have sent its end already,
      // or (too quick for any progress) nothing at all.
      return seen ? await ended : { ok: true };
    } finally {
      stop();
    }
  }

  return {
    open: false,
    currentStep: "welcome",
    busy: false,
    finished: false,
    error: null,
    mobilenet: pendingInstall(),
    embeddings: pendingInstall(),
    requirements: freshRequirements(),
    isInstalling: false,
    failedRuns: 0,
    restarting: false,
    start: () =>
      set({
        open: true,
        currentStep: "welcome",
        busy: false,
        finished: false,
        error: null,
        mobilenet: pendingInstall(),
        embeddings: pendingInstall(),
        requirements: freshRequirements(),
        isInstalling: false,
        failedRuns: 0,
        restarting: false,
      }),
    async saveEmail(email) {
      set({ busy: true });
      try {
        await invoke("save_user_email", { email });
      } catch (error) {
        logger.warn("setup", "Could not save the e-mail", errorText(error));
      }
      set({ busy: false, currentStep: "installation" });
      void get().checkRequirements();
    },
    async checkRequirements() {
      set((s) => ({ requirements: { ...s.requirements, checking: true } }));
      try {
        const [vision, embed] = await Promise.all([
          invoke("check_feature_capability", { featureName: "mobilenet" }),
          invoke("check_feature_capability", { featureName: "fastembed" }),
        ]);
        set({
          requirements: {
            checked: true,
            checking: false,
            mobilenetOk: vision.can_run,
            fastembedOk: embed.can_run,
            mobilenetIssues: vision.missing_requirements ?? [],
            fastembedIssues: embed.missing_requirements ?? [],
            mobilenetWarnings: vision.warnings ?? [],
            fastembedWarnings: embed.warnings ?? [],
          },
        });
      } catch (error) {
        logger.error("setup", "Requirement check failed", errorText(error));
        set({
          requirements: {
            ...freshRequirements(),
            checked: true,
            mobilenetOk: false,
            fastembedOk: false,
            mobilenetIssues: ["Error al verificar requisitos"],
            fastembedIssues: ["Error al verificar requisitos"],
          },
        });
      }
    },
    // Vision model, then embeddings, then the PDF library (whose failure is
    // only logged). A failed installation can be started again.
    async install() {
      if (get().isInstalling) return;
      set({ isInstalling: true });
      try {
        for (const key of ["mobilenet", "embeddings"] as const) {
          if (get()[key].status === "completed") continue;
          const outcome = await installOne(key);
          if (outcome.ok) {
            update(key, { status: "completed", progress: 100, error: null });
          } else {
            logger.error("setup", `Installing ${key} failed`, outcome.error);
            update(key, { status: "error", error: outcome.error });
            set((s) => ({ failedRuns: s.failedRuns + 1 }));
            return;
          }
        }
        try {
          const pdf = await invoke("download_pdfium");
          if (!pdf?.success) logger.warn("setup", "PDF library download failed", pdf?.message);
        } catch (error) {
          logger.warn("setup", "PDF library download failed", errorText(error));
        }
      } finally {
        set({ isInstalling: false });
      }
    },
    toTutorial: () => set({ currentStep: "tutorial" }),
    async finish() {
      set({ busy: true, error: null, restarting: true });
      try {
        await invoke("mark_setup_complete");
      } catch (error) {
        logger.error("setup", "Could not mark the setup complete", errorText(error));
        set({ busy: false, restarting: false, error: errorText(error) });
        return false;
      }
      set({ finished: true });
      try {
        // Answered only if the restart is refused; the process ends otherwise.
        await restartApp();
      } catch (error) {
        logger.error("setup", "Restart failed", errorText(error));
        set({ busy: false, restarting: false, error: errorText(error) });
        return false;
      }
      return true;
    },
  };
});

export function installationDone(s: Pick<SetupState, "mobilenet" | "embeddings">): boolean {
  return s.mobilenet.status === "completed" && s.embeddings.status === "completed";
}

// After a retry failed too (a model host the network blocks), the user may go
// on without the models and install them later in the settings.
export function mayGoOnWithoutModels(s: Pick<SetupState, "mobilenet" | "embeddings" | "failedRuns" | "isInstalling">): boolean {
  return !installationDone(s) && !s.isInstalling && s.failedRuns >= 2;
}

export const WITHOUT_MODELS =
  "Puedes continuar sin los modelos: la búsqueda semántica en tus archivos y la descripción de imágenes no funcionarán hasta que los instales desde Configuración → Recursos ML.";

// Runs after sign-in: answers whether the setup still has to be shown.
export async function needsSetup(): Promise<boolean> {
  try {
    return !(await invoke("check_setup_complete"));
  } catch (error) {
    logger.warn("setup", "check_setup_complete failed", errorText(error));
    return false;
  }
}
