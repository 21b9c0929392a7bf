// The tools the agent can use, by server; a chosen tool's parameters in a
// side sheet.
import { useEffect, useState } from "react";
import { ChevronDown, ChevronRight, Wrench, X } from "lucide-react";
import { invoke } from "../lib/ipc";
import { errorText, isMissingCommand } from "../lib/errors";
import { logger } from "../lib/logger";
import { useLayer } from "../lib/layers";
import {
  externalServers, externalServerViews, toolParams, toolsSummary, type ExternalServerState, type ExternalServerView,
  type McpServersInfo, type ToolInfo, type ToolParam,
} from "../chat/tools_panel";
import { trapFocus } from "../lib/focus";

// Read at every opening: external servers connect, drop and come back while
// the page runs.
function loadTools(): Promise<McpServersInfo | null> {
  return invoke("get_mcp_servers_info").catch((error) => {
    logger.warn("tools", "Could not list the tools", errorText(error));
    return null;
  });
}

// Every configured external server with its state; null where the back end
// cannot list them (the tools' own grouping is shown then).
function loadExternalStates(): Promise<ExternalServerState[] | null> {
  return invoke("list_external_servers").catch((error) => {
    if (!isMissingCommand(error)) logger.warn("tools", "Could not list the external servers", errorText(error));
    return null;
  });
}

const STATE_TEXT: Record<ExternalServerView["state"], string> = {
  conectado: "conectado", conectando: "conectando...", desconectado: "desconectado", error: "error",
};

function Params({ title, params }: { title: string; params: ToolParam[] }) {
  if (params.length === 0) return null;
  return (
    <>
      <h4>{title}</h4>
      <ul className="tool-params">
        {params.map((p) => (
          <li key={p.name}>
            <code>{p.name}</code> <span className="type">{p.type}</span>
            {p.description && <p className="muted">{p.description}</p>}
          </li>
        ))}
      </ul>
    </>
  );
}

function ToolSheet({ tool, onClose }: { tool: ToolInfo; onClose: () => void }) {
  const { required, optional } = toolParams(tool.input_schema);
  useLayer(true, "dialog", onClose);
  return (
    <aside className="tool-sheet" id="tool-sheet" data-tool={tool.name}>
      <div className="modal-head">
        <h3>{tool.name}</h3>
        <button className="icon" aria-label="Cerrar" onClick={onClose}>
          <X size={16} />
        </button>
      </div>
      {tool.description && <p>{tool.description}</p>}
      <Params title="Parametros" params={required} />
      <Params title="Opcionales" params={optional} />
    </aside>
  );
}

export function ToolsPanel({ onClose }: { onClose: () => void }) {
  const [info, setInfo] = useState<McpServersInfo | null>(null);
  const [states, setStates] = useState<ExternalServerState[] | null>(null);
  const [loading, setLoading] = useState(true);
  const [openServers, setOpenServers] = useState<Set<string>>(new Set());
  const [tool, setTool] = useState<ToolInfo | null>(null);
  useLayer(true, "dialog", onClose);
  useEffect(() => {
    let active = true;
    void Promise.all([loadTools(), loadExternalStates()]).then(([answer, external]) => {
      if (!active) return;
      setInfo(answer);
      setStates(external);
      setLoading(false);
    });
    return () => {
      active = false;
    };
  }, []);
  const toggle = (id: string) =>
    setOpenServers((s) => {
      const next = new Set(s);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  const toolList = (tools: ToolInfo[]) => (
    <ul className="server-tools">
      {tools.map((t) => (
        <li key={t.name}>
          <button className={tool?.name === t.name ? "active" : ""} onClick={() => setTool(t)}>
            <Wrench size={12} aria-hidden /> {t.name}
          </button>
        </li>
      ))}
    </ul>
  );
  return (
    <div className="modal-backdrop" onClick={onClose}>
      <div className="modal tools-panel" role="dialog" aria-modal="true" id="tools-panel" ref={trapFocus} onClick={(e) => e.stopPropagation()}>
        <div className="modal-head">
          <h2>Herramientas disponibles</h2>
          <button className="icon" aria-label="Cerrar" onClick={onClose}>
            <X size={16} />
          </button>
        </div>
        <p className="muted" id="tools-summary">
          {loading ? "Cargando..." : toolsSummary(info)}
        </p>
        <div className="tools-body">
          <ul className="tool-servers">
            {(info?.servers ?? []).filter((server) => states === null || server.id !== "external").map((server) => {
              const open = openServers.has(server.id);
              return (
                <li key={server.id} data-server={server.id}>
                  <button className="server-head" aria-expanded={open} onClick={() => toggle(server.id)}>
                    {open ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
                    <strong>{server.name}</strong>
                    <span className="muted">{server.tools.length}</span>
                  </button>
                  {open && server.id !== "external" && toolList(server.tools)}
                  {open && server.id === "external" && (
                    <ul className="server-tools external-servers">
                      {externalServers(server).map((ext) => (
                        <li key={ext.name} data-external-server={ext.name}>
                          <div className="server-head">
                            <strong>{ext.name}</strong>
                            <span className="muted">{ext.tools.length}</span>
                          </div>
                          {toolList(ext.tools)}
                        </li>
                      ))}
                    </ul>
                  )}
                </li>
              );
            })}
            {states !== null && states.length > 0 && (() => {
              const group = info?.servers.find((s) => s.id === "external");
              const views = externalServerViews(states, group);
              const open = openServers.has("external");
              const count = views.reduce((sum, v) => sum + v.tools.length, 0);
              return (
                <li key="external" data-server="external">
                  <button className="server-head" aria-expanded={open} onClick={() => toggle("external")}>
                    {open ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
                    <strong>{group?.name ?? "Servidores Externos"}</strong>
                    <span className="muted">{count}</span>
                  </button>
                  {open && (
                    <ul className="server-tools external-servers">
                      {views.map((ext) => (
                        <li key={ext.name} data-external-server={ext.name} data-state={ext.state}>
                          <div className="server-head">
                            <strong>{ext.name}</strong>
                            <span className={`server-state ${ext.state}`}>{STATE_TEXT[ext.state]}</span>
                            <span className="muted">{ext.tools.length}</span>
                          </div>
                          {ext.cause && <p className="server-cause form-error">{ext.cause}</p>}
                          {toolList(ext.tools)}
                        </li>
                      ))}
                    </ul>
                  )}
                </li>
              );
            })()}
          </ul>
          {tool && <ToolSheet tool={tool} onClose={() => setTool(null)} />}
        </div>
      </div>
    </div>
  );
}
