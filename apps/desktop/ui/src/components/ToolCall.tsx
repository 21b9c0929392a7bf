import { useState } from "react";
import { AlertCircle, Check, Hourglass, Loader2, Wrench } from "lucide-react";
import type { ApprovalDecision, ToolCallPart } from "../chat/types";
import { DECISION_TEXT, approvalView, formatElapsed, keyArgument, toolErrorText, toolLabel } from "../chat/tools";
import { useChat } from "../chat/store";

function Approval({ threadId, part }: { threadId: number; part: ToolCallPart }) {
  const [busy, setBusy] = useState(false);
  const respond = useChat((s) => s.respondToApproval);
  const view = approvalView(part.name, part.arguments);
  if (part.approvalDecision) {
    return <p className={`approval-decision ${part.approvalDecision}`}>{DECISION_TEXT[part.approvalDecision]}</p>;
  }
  const decide = async (decision: ApprovalDecision) => {
    setBusy(true);
    await respond(threadId, part.id, part.approvalId!, decision);
    setBusy(false);
  };
  return (
    <div className="approval" data-approval-id={part.approvalId ?? ""}>
      {(view.kind === "edit" || view.kind === "write") && view.path && (
        <p className="approval-path">
          <span className="muted">Archivo</span> <code>{view.path}</code>
        </p>
      )}
      {view.kind === "edit" && (
        <>
          <span className="muted">Reemplazar</span>
          <pre className="diff old">{view.old}</pre>
          <span className="muted">Por</span>
          <pre className="diff new">{view.new}</pre>
        </>
      )}
      {view.kind === "write" && (
        <>
          <span className="muted">Contenido</span>
          <pre>{view.content}</pre>
        </>
      )}
      {view.kind === "shell" && (
        <pre>
          {view.cwd && `Directorio: ${view.cwd}\n`}$ {view.command}
        </pre>
      )}
      {view.kind === "fields" && (
        <>
          {view.fields.length > 0 && (
            <dl className="approval-fields">
              {view.fields.map((f, i) => (
                <div key={i} data-field={f.label}>
                  <dt>{f.label}</dt>
                  <dd>
                    <pre>{f.value}</pre>
                  </dd>
                </div>
              ))}
            </dl>
          )}
          {view.raw && (
            <details className="approval-raw">
              <summary>Ver argumentos completos</summary>
              <pre>{view.raw}</pre>
            </details>
          )}
        </>
      )}
      <div className="approval-actions">
        <button disabled={busy} onClick={() => void decide("reject")}>
          Rechazar
        </button>
        <button disabled={busy} title="Permitir esta tool durante el turno actual" onClick={() => void decide("allow_turn")}>
          Este turno
        </button>
        <button className="primary" disabled={busy} onClick={() => void decide("allow_once")}>
          Permitir
        </button>
      </div>
    </div>
  );
}

export function ToolCall({ threadId, part }: { threadId: number | null; part: ToolCallPart }) {
  const waiting = part.stage === "running" && !!part.approvalId && !part.approvalDecision;
  const icon = waiting ? (
    <Hourglass size={14} className="pending" aria-label="Esperando aprobación" />
  ) : part.stage === "running" ? (
    <Loader2 size={14} className="spin" />
  ) : part.stage === "error" ? (
    <AlertCircle size={14} />
  ) : (
    <Check size={14} />
  );
  const key = keyArgument(part.name, part.arguments);
  return (
    <div className={`tool-call ${part.stage}`} data-tool={part.name}>
      <div className="tool-head">
        <Wrench size={14} aria-hidden />
        <span>{part.progressMessage || `${toolLabel(part.name)}${part.stage === "running" ? "..." : ""}`}</span>
        {key && <code className="tool-arg">{key}</code>}
        {part.elapsedMs != null && part.stage !== "running" && <span className="muted">{formatElapsed(part.elapsedMs)}</span>}
        {part.resultCount != null && <span className="muted">· {part.resultCount}</span>}
        {icon}
      </div>
      {part.stage === "error" && <p className="tool-error">{toolErrorText(part.errorMessage)}</p>}
      {part.approvalId && threadId !== null && (part.approvalDecision || part.stage === "running") && (
        <Approval threadId={threadId} part={part} />
      )}
    </div>
  );
}
