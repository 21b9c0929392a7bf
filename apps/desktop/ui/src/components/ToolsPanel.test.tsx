// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../lib/ipc", () => import("../test/bridge"));

import { act } from "react";
import { host, render, unmount } from "../test/mount";
import { answers, called, resetBridge } from "../test/bridge";
import { closeTopLayer } from "../lib/layers";
import { ToolsPanel } from "./ToolsPanel";
let closed = 0;

beforeEach(async () => {
  resetBridge();
  answers.set("get_mcp_servers_info", {
    enabled: true,
    total_tools: 3,
    servers: [
      { id: "files", name: "Archivos Locales", tools: [{ name: "search_files", description: "Busca" }] },
      { id: "external", name: "Servidores Externos", tools: [
        { name: "ext_recetario_buscar_receta", description: "Busca recetas", input_schema: { type: "object" } },
        { name: "ext_recetario_leer", description: "" }] },
    ],
  });
  closed = 0;
  await render(<ToolsPanel onClose={() => closed++} />);
});

const open = (server: string) => act(async () => host.querySelector<HTMLButtonElement>(`[data-server='${server}'] .server-head`)!.click());

describe("the tools panel", () => {
  it("names an external server's group after the server, under Servidores Externos", async () => {
    await open("external");
    const group = host.querySelector("[data-server='external']")!;
    expect(group.querySelector(".server-head strong")?.textContent).toBe("Servidores Externos");
    const inner = [...group.querySelectorAll("[data-external-server]")].map((li) => [
      li.querySelector("strong")?.textContent, [...li.querySelectorAll(".server-tools button")].map((b) => b.textContent?.trim())]);
    expect(inner).toEqual([["recetario", ["ext_recetario_buscar_receta", "ext_recetario_leer"]]]);
  });

  it("Escape closes the tool's sheet first, then the panel", async () => {
    await open("external");
    await act(async () => [...host.querySelectorAll<HTMLButtonElement>(".server-tools button")][0].click());
    expect(host.querySelector("#tool-sheet h3")?.textContent).toBe("ext_recetario_buscar_receta");
    await act(async () => void closeTopLayer());
    expect([!!host.querySelector("#tool-sheet"), closed]).toEqual([false, 0]);
    await act(async () => void closeTopLayer());
    expect(closed).toBe(1);
  });

  it("lists every configured external server with its state, its cause and its tools, read at each opening", async () => {
    answers.set("list_external_servers", [
      { name: "recetario", status: "connected", tool_count: 2 },
      { name: "git", status: "connected", tool_count: 1 },
      { name: "calculadora", status: "error: no answer within the time limit", tool_count: 0,
        cause: "No respondió en 30 s." },
      { name: "apagado", status: "disconnected", tool_count: 0 },
    ]);
    answers.set("get_mcp_servers_info", {
      enabled: true, total_tools: 3,
      servers: [{ id: "external", name: "Servidores Externos", tools: [
        { name: "ext_recetario_buscar_receta", description: "" }, { name: "ext_recetario_leer", description: "" },
        { name: "ext_git_git_status", description: "" }] }],
    });
    // A second opening reads the servers again.
    await unmount();
    await render(<ToolsPanel onClose={() => closed++} />);
    expect(called("get_mcp_servers_info")).toHaveLength(2);
    await open("external");
    const rows = [...host.querySelectorAll("[data-external-server]")].map((li) => [
      li.getAttribute("data-external-server"), li.getAttribute("data-state"),
      li.querySelector(".server-cause")?.textContent ?? null,
      [...li.querySelectorAll(".server-tools button")].map((b) => b.textContent?.trim())]);
    expect(rows).toEqual([
      ["recetario", "conectado", null, ["ext_recetario_buscar_receta", "ext_recetario_leer"]],
      ["git", "conectado", null, ["ext_git_git_status"]],
      ["calculadora", "error", "No respondió en 30 s.", []],
      ["apagado", "desconectado", null, []],
    ]);
  });
});
