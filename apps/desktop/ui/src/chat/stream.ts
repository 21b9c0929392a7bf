// Turns the back end's stream events into the parts of the answer being
// written. Pure functions over one thread's buffer; the store owns timers.
import type { ChatMessage, Part, ToolCallPart } from "./types";
import type {
  FinalPayload,
  StoredToolCall,
  ToolCompleteData,
  ToolErrorData,
  ToolProgressData,
  ToolStartData,
} from "../lib/ipc_types";
export type { FinalPayload, StoredToolCall, ToolCompleteData, ToolErrorData, ToolProgressData, ToolStartData };

export interface StreamBuffer {
  parts: Part[];
  chunkBuffer: string;
  reasoningBuffer: string;
  activeTextPartIndex: number;
  activeReasoningPartIndex: number;
  currentIteration: number;
}

export function newBuffer(): StreamBuffer {
  return {
    parts: [],
    chunkBuffer: "",
    reasoningBuffer: "",
    activeTextPartIndex: -1,
    activeReasoningPartIndex: -1,
    currentIteration: 0,
  };
}

let partCounter = 0;
export function newPartId(): string {
  partCounter += 1;
  return `tc-${Date.now().toString(36)}-${partCounter}`;
}

// Text that may be shown while the answer still streams: a tag or a
// numbered citation cut in half at the end waits for the next piece.
// Only the tail is looked at, so a flush costs the same however long the
// answer has grown.
export const CUT_TAIL = 4096;

export function visibleStreamText(buffer: string): string {
  const from = Math.max(0, buffer.length - CUT_TAIL);
  let tail = buffer.slice(from);
  const lt = tail.lastIndexOf("<");
  if (lt >= 0 && tail.indexOf(">", lt) < 0) tail = tail.slice(0, lt);
  const cut = /\[\d{0,2}$/.exec(tail);
  const end = from + (cut ? cut.index : tail.length);
  return end === buffer.length ? buffer : buffer.slice(0, end);
}

export function flushText(b: StreamBuffer): void {
  const text = visibleStreamText(b.chunkBuffer);
  const last = b.parts.length - 1;
  if (last >= 0 && b.parts[last].kind === "text" && b.activeTextPartIndex === last) {
    b.parts[last] = { kind: "text", text };
  } else {
    if (text === "") return;
    b.parts.push({ kind: "text", text });
    b.activeTextPartIndex = b.parts.length - 1;
  }
}

export function flushReasoning(b: StreamBuffer): void {
  const i = b.activeReasoningPartIndex;
  if (i >= 0 && i < b.parts.length && b.parts[i].kind === "reasoning") {
    b.parts[i] = { kind: "reasoning", text: b.reasoningBuffer };
  } else {
    b.parts.push({ kind: "reasoning", text: b.reasoningBuffer });
    b.activeReasoningPartIndex = b.parts.length - 1;
  }
}

// A step or a tool call closes the text that was being grown.
function closeText(b: StreamBuffer, pendingText: boolean): void {
  if (pendingText) flushText(b);
  b.chunkBuffer = "";
  b.activeTextPartIndex = -1;
}

export function onStep(b: StreamBuffer, iteration: number, pendingText: boolean): void {
  closeText(b, pendingText);
  b.currentIteration = iteration;
  b.parts.push({ kind: "step", iteration });
}

export function onToolStart(b: StreamBuffer, name: string, data: ToolStartData | undefined, pendingText: boolean): void {
  if (name === "_agent_iteration") return;
  closeText(b, pendingText);
  b.parts.push({
    kind: "tool",
    id: newPartId(),
    name,
    stage: "running",
    iteration: data?.iteration ?? b.currentIteration,
    arguments: data?.arguments ?? null,
    subAgent: data?.sub_agent ?? null,
  });
}

function findRunning(b: StreamBuffer, name: string, subAgent: string | null | undefined): number {
  for (let i = b.parts.length - 1; i >= 0; i--) {
    const p = b.parts[i];
    if (p.kind === "tool" && p.stage === "running" && p.name === name && (p.subAgent ?? null) === (subAgent ?? null)) {
      return i;
    }
  }
  return -1;
}

export function onToolComplete(b: StreamBuffer, name: string, data: ToolCompleteData | undefined): void {
  const i = findRunning(b, name, data?.sub_agent);
  if (i < 0) return;
  b.parts[i] = {
    ...(b.parts[i] as ToolCallPart),
    stage: "complete",
    pipelineMetadata: data?.pipeline_metadata ?? null,
    resultCount: data?.result_count ?? null,
    resultPreview: data?.result_preview ?? null,
    resultText: data?.result_text ?? null,
    elapsedMs: data?.elapsed_ms ?? null,
  };
}

export function onToolError(b: StreamBuffer, name: string, data: ToolErrorData | undefined): void {
  const i = findRunning(b, name, data?.sub_agent);
  if (i < 0) return;
  b.parts[i] = {
    ...(b.parts[i] as ToolCallPart),
    stage: "error",
    elapsedMs: data?.elapsed_ms ?? null,
    errorMessage: data?.message ?? null,
  };
}

export function onToolProgress(b: StreamBuffer, name: string, data: ToolProgressData | undefined): void {
  const i = findRunning(b, name, data?.sub_agent);
  if (i < 0) return;
  const part = b.parts[i] as ToolCallPart;
  const stages = part.completedStages ?? [];
  b.parts[i] = {
    ...part,
    progressMessage: data?.message ?? part.progressMessage ?? null,
    completedStages: data?.stage_info != null ? [...stages, data.stage_info] : stages,
  };
}

export function onApprovalRequest(
  b: StreamBuffer,
  toolName: string,
  approvalId: string,
  args: string | null | undefined,
  iteration: number | null | undefined,
): void {
  for (let i = b.parts.length - 1; i >= 0; i--) {
    const p = b.parts[i];
    if (p.kind === "tool" && p.stage === "running" && p.name === toolName && !p.approvalId) {
      b.parts[i] = { ...p, approvalId, approvalDecision: null, arguments: p.arguments ?? args ?? null };
      return;
    }
  }
  b.parts.push({
    kind: "tool",
    id: newPartId(),
    name: toolName,
    stage: "running",
    iteration: iteration ?? b.currentIteration,
    arguments: args ?? null,
    approvalId,
    approvalDecision: null,
  });
}

export const TOOL_BREAK = "<!-- tool_break -->";

export function toToolParts(calls: StoredToolCall[] | null | undefined): ToolCallPart[] {
  return (calls ?? []).map((c) => ({
    kind: "tool",
    id: newPartId(),
    name: c.name,
    stage: c.stage === "error" || c.stage === "running" ? c.stage : "complete",
    iteration: c.iteration ?? 0,
    // A turn's record keeps the arguments as the model's JSON object.
    arguments: typeof c.arguments === "string" || c.arguments == null ? (c.arguments ?? null) : JSON.stringify(c.arguments),
    pipelineMetadata: c.pipeline_metadata ?? null,
    resultPreview: c.result_preview ?? null,
    resultCount: c.result_count ?? null,
    resultText: c.result_text ?? null,
    errorMessage: c.error_message ?? null,
  }));
}

// Parts of a stored answer that came without its own parts.
export function rebuildParts(content: string, toolCalls: ToolCallPart[], reasoning?: string | null): Part[] {
  const parts: Part[] = [];
  if (reasoning) parts.push({ kind: "reasoning", text: reasoning });
  if (toolCalls.length === 0) {
    const text = content.trim();
    if (text) parts.push({ kind: "text", text });
    return parts;
  }
  if (!content.includes(TOOL_BREAK)) {
    const text = content.trim();
    if (text) parts.push({ kind: "text", text });
    parts.push(...toolCalls);
    return parts;
  }
  const pieces = content.split(TOOL_BREAK);
  pieces.forEach((piece, i) => {
    const text = piece.trim();
    if (text) parts.push({ kind: "text", text });
    parts.push(...toolCalls.filter((c) => c.iteration === i));
    if (i < pieces.length - 1) parts.push({ kind: "step", iteration: i });
  });
  return parts;
}

// Converts stored or final parts, which come with snake_case fields.
export function normaliseParts(raw: unknown): Part[] | null {
  if (!Array.isArray(raw)) return null;
  const out: Part[] = [];
  for (const item of raw) {
    if (!item || typeof item !== "object") continue;
    const p = item as Record<string, unknown>;
    const type = (p.type ?? p.kind) as string | undefined;
    if (type === "text" && typeof p.text === "string") out.push({ kind: "text", text: p.text });
    else if (type === "reasoning" && typeof p.text === "string") out.push({ kind: "reasoning", text: p.text });
    else if ((type === "step" || type === "step_start" || type === "step-start") && typeof p.iteration === "number")
      out.push({ kind: "step", iteration: p.iteration });
    else if (type === "tool-call" || type === "tool") {
      const pick = (camel: string, snake: string) => (p[camel] ?? p[snake] ?? null) as never;
      const [call] = toToolParts([
        {
          name: typeof p.name === "string" ? p.name : "",
          stage: typeof p.stage === "string" ? p.stage : null,
          iteration: typeof p.iteration === "number" ? p.iteration : 0,
          arguments: typeof p.arguments === "string" || p.arguments == null ? (p.arguments as string | null) : JSON.stringify(p.arguments),
          result_count: pick("resultCount", "result_count"),
          result_preview: pick("resultPreview", "result_preview"),
          result_text: pick("resultText", "result_text"),
          pipeline_metadata: pick("pipelineMetadata", "pipeline_metadata"),
          error_message: pick("errorMessage", "error_message"),
        },
      ]);
      out.push({ ...call, elapsedMs: pick("elapsedMs", "elapsed_ms") });
    }
  }
  return out;
}

export function finalMessage(payload: FinalPayload, now: number, status?: "cancelled" | "error"): ChatMessage {
  const toolCalls = toToolParts(payload.tool_calls);
  const content = payload.fullContent ?? "";
  const given = normaliseParts(payload.parts);
  const parts = given && given.length > 0 ? given : rebuildParts(content, toolCalls, payload.reasoning_content);
  return {
    id: now + 1,
    role: "assistant",
    content,
    timestamp: now,
    numberedSources: payload.citations ?? [],
    toolCalls,
    elapsedMs: payload.elapsed_ms ?? null,
    tokenUsage: payload.token_usage ?? null,
    contextSizeTokens: payload.context_size_tokens ?? null,
    reasoningContent: payload.reasoning_content ?? null,
    parts,
    ...(status ? { status } : {}),
  };
}

// The final parts come from the back end, which knows nothing of the user's
// approvals and may lack a failure's text: both are carried over from the
// live parts, matching tool calls by name in order.
export function carryLiveDetails(final: Part[], live: Part[]): Part[] {
  const pending = live.filter((p): p is ToolCallPart => p.kind === "tool");
  return final.map((p) => {
    if (p.kind !== "tool") return p;
    const at = pending.findIndex((l) => l.name === p.name && (l.subAgent ?? null) === (p.subAgent ?? null));
    if (at < 0) return p;
    const [l] = pending.splice(at, 1);
    return {
      ...p,
      approvalId: p.approvalId ?? l.approvalId ?? null,
      approvalDecision: p.approvalDecision ?? l.approvalDecision ?? null,
      errorMessage: p.errorMessage ?? l.errorMessage ?? null,
    };
  });
}
