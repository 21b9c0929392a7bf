// @vitest-environment jsdom
// The OneDrive view before anything was synced says where folders are picked.
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../lib/ipc", () => import("../test/bridge"));

import { host, render } from "../test/mount";
import { answers, resetBridge } from "../test/bridge";
import { OneDriveView } from "./OneDriveView";
import { useOneDrive } from "./onedrive";

beforeEach(() => {
  resetBridge();
  useOneDrive.setState({ files: [], loaded: false, loading: false, error: null, searchQuery: "" });
});

const draw = () => render(<OneDriveView />);

describe("the OneDrive view's empty state", () => {
  it("with nothing synced points to Settings → OneDrive", async () => {
    answers.set("onedrive_get_files", []);
    await draw();
    expect(host.querySelector("#onedrive-list .empty")?.textContent).toContain("Configuración → OneDrive");
  });

  it("a search that matches nothing among synced files says only that", async () => {
    answers.set("onedrive_get_files", [{ remote_id: "r1", name: "rubrica.txt", remote_path: "/drive/root:/Clases", size_bytes: 3, has_embeddings: true }]);
    useOneDrive.setState({ searchQuery: "inexistente" });
    await draw();
    expect(host.querySelector("#onedrive-list .empty")?.textContent).toBe("No se encontraron archivos");
  });
});
