// The tools the agent can use, by server; a chosen tool's parameters in a
// side sheet.
import { useEffect, useState } from "react";
import { ChevronDown, ChevronRight, Wrench, X } from "lucide-react";
import { invoke } from "../lib/ipc";
import { errorText } from "../lib/errors";
import { logger } from "../lib/logger";
import { useLayer } from "../lib/layers";
import { externalServers, toolParams, toolsSummary, type McpServersInfo, type ToolInfo, type ToolParam } from "../chat/tools_panel";
import { trapFocus } from "../lib/focus";

// Loaded once for the page.
let loaded: Promise<McpServersInfo | null> | null = null;
function loadTools(): Promise<McpServersInfo | null> {
  loaded ??= invoke("get_mcp_servers_info").catch((error) => {
    logger.warn("tools", "Could not list the tools", errorText(error));
    loaded = null;
    return null;
  });
  return loaded;
}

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
  const [loading, setLoading] = useState(true);
  const [openServers, setOpenServers] = useState<Set<string>>(new Set());
  const [tool, setTool] = useState<ToolInfo | null>(null);
  useLayer(true, "dialog", onClose);
  useEffect(() => {
    let active = true;
    void loadTools().then((answer) => {
      if (!active) return;
      setInfo(answer);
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
            {(info?.servers ?? []).map((server) => {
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
          </ul>
          {tool && <ToolSheet tool={tool} onClose={() => setTool(null)} />}
        </div>
      </div>
    </div>
  );
}
