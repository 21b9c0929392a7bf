// @vitest-environment jsdom
// Almacenamiento's "Eliminar índice": what its confirmation says goes, and the
// page's copy of the configuration after the folder list went with the index.
import { beforeEach, expect, it, vi } from "vitest";

vi.mock("../lib/ipc", () => import("../test/bridge"));

import { act } from "react";
import { host, render } from "../test/mount";
import { answers, called, resetBridge } from "../test/bridge";
import { StorageSettings } from "./LocalTabs";
import { DEFAULT_CONFIG, useConfig } from "../stores/config";
import { useUi } from "../stores/ui";

const STATS = {
  data_path: "/home/usuaria/.local/share/Velmor", logs_path: "/home/usuaria/.local/share/Velmor/logs",
  database_path: "/home/usuaria/.local/share/Velmor/velmor.db", database_size_bytes: 4096, logs_size_bytes: 10,
  models_size_bytes: 0, fastembed_cache_size_bytes: 0, total_all_data_bytes: 4106, total_files: 3,
  total_embeddings: 9, total_threads: 0, total_messages: 0, files_with_embeddings: 3,
};

beforeEach(() => {
  resetBridge();
  useUi.setState({ toasts: [], dialog: null });
});

it("says that the folder list goes with the index, and forgets the page's copy of it", async () => {
  const folder = {
    path: "/home/usuaria/Apuntes", name: "Apuntes", is_onedrive: false, index_status: "Completed" as const,
    last_indexed: null, file_count: null,
    filters: { allowed_extensions: null, excluded_extensions: [], max_file_size_mb: null, excluded_patterns: [] },
  };
  const before = { ...DEFAULT_CONFIG, folders: [folder] };
  useConfig.setState({ config: before, loaded: true });
  answers.set("get_storage_stats", STATS);
  answers.set("clear_indexed_files", { files_deleted: 3, embeddings_deleted: 9 });
  // The back end's configuration once the command has run.
  answers.set("get_config", { ...DEFAULT_CONFIG, folders: [], config_notices: [] });
  await render(<StorageSettings />);
  await act(async () => host.querySelector<HTMLButtonElement>("#storage-clear-index")!.click());
  const dialog = useUi.getState().dialog!;
  expect(dialog.confirmLabel).toBe("Eliminar índice");
  expect(dialog.message).toContain("la lista de carpetas y archivos indexados con sus filtros");
  expect(dialog.message).toContain("Los archivos NO se eliminarán del disco.");
  await act(async () => {
    dialog.onConfirm!();
    await vi.waitFor(() => expect(called("get_config")).toHaveLength(1));
  });
  expect(called("clear_indexed_files")).toHaveLength(1);
  expect(useConfig.getState().config.folders).toEqual([]);
});
