// The scheduled prompts as the back end lists them; reloaded after every
// change and every run the cron runner reports.
import { create } from "zustand";
import { invoke, listen } from "../lib/ipc";
import { errorText } from "../lib/errors";
import { toast } from "../stores/ui";
import { desktopZone, type CronTask } from "./cron";

interface SchedulerState {
  tasks: CronTask[];
  loading: boolean;
  saving: boolean;
  // Answers whether the list was read.
  load(): Promise<boolean>;
  create(name: string, cronExpr: string, message: string): Promise<boolean>;
  update(id: string, name: string, cronExpr: string, message: string): Promise<boolean>;
  setEnabled(id: string, enabled: boolean): Promise<void>;
  remove(id: string): Promise<void>;
}

const nameOrNull = (name: string) => (name.trim() ? name.trim() : null);

export const useScheduler = create<SchedulerState>((set, get) => ({
  tasks: [],
  loading: false,
  saving: false,
  async load() {
    set({ loading: true });
    try {
      const tasks = await invoke("scheduler_cron_list");
      set({ tasks: Array.isArray(tasks) ? tasks : [] });
      return true;
    } catch (error) {
      toast.error(`Error al cargar tareas: ${errorText(error)}`);
      return false;
    } finally {
      set({ loading: false });
    }
  },
  async create(name, cronExpr, message) {
    set({ saving: true });
    try {
      // The time picked is the desktop's: the task is read in its zone.
      const zone = desktopZone();
      await invoke("scheduler_cron_create", { cronExpr, message, name: nameOrNull(name), ...(zone ? { scheduleTz: zone } : {}) });
      toast.success("Tarea creada");
      await get().load();
      return true;
    } catch (error) {
      toast.error(`Error al crear tarea: ${errorText(error)}`);
      return false;
    } finally {
      set({ saving: false });
    }
  },
  async update(id, name, cronExpr, message) {
    set({ saving: true });
    try {
      await invoke("scheduler_cron_update", { id, name: nameOrNull(name), cronExpr, message });
      toast.success("Tarea actualizada");
      await get().load();
      return true;
    } catch (error) {
      toast.error(`Error al actualizar tarea: ${errorText(error)}`);
      return false;
    } finally {
      set({ saving: false });
    }
  },
  async setEnabled(id, enabled) {
    try {
      await invoke("scheduler_cron_set_enabled", { id, enabled });
      toast.success(enabled ? "Tarea activada" : "Tarea desactivada");
      await get().load();
    } catch (error) {
      toast.error(`Error al cambiar estado: ${errorText(error)}`);
    }
  },
  async remove(id) {
    try {
      await invoke("scheduler_cron_delete", { id });
      toast.success("Tarea eliminada");
      await get().load();
    } catch (error) {
      toast.error(`Error al eliminar tarea: ${errorText(error)}`);
    }
  },
}));

// While the view is open: every finished, failed or skipped run reloads.
export function followCronRuns(): () => void {
  const reload = () => void useScheduler.getState().load();
  const stops = [
    listen("cron://task-completed", reload),
    listen("cron://task-failed", reload),
    listen("cron://task-skipped", reload),
  ];
  return () => stops.forEach((s) => void s.then((stop) => stop()));
}
