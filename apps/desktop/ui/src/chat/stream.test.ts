import { describe, expect, it } from "vitest";
import {
  carryLiveDetails,
  finalMessage,
  flushReasoning,
  flushText,
  newBuffer,
  normaliseParts,
  onApprovalRequest,
  onStep,
  onToolComplete,
  onToolError,
  onToolProgress,
  onToolStart,
  rebuildParts,
  toToolParts,
  visibleStreamText,
  CUT_TAIL,
} from "./stream";
import type { Part, ToolCallPart } from "./types";

describe("visibleStreamText", () => {
  it.each([
    ["Hola", "Hola"],
    ["Según [1", "Según "],
    ["Según [12", "Según "],
    ["Según [", "Según "],
    ["Según [1]", "Según [1]"],
    ["Texto <generated-image path=", "Texto "],
    ["a <b>c</b>", "a <b>c</b>"],
    ["año [123", "año [123"],
    [`${"x".repeat(CUT_TAIL * 2)} <cite path="a`, `${"x".repeat(CUT_TAIL * 2)} `],
    [`${"x".repeat(CUT_TAIL * 2)} [4`, `${"x".repeat(CUT_TAIL * 2)} `],
  ])("%j shows %j", (buffer, shown) => {
    expect(visibleStreamText(buffer)).toBe(shown);
  });
});

describe("text and reasoning flushes", () => {
  it("grows the active text part and starts a new one after a step", () => {
    const b = newBuffer();
    b.chunkBuffer = "Hola";
    flushText(b);
    b.chunkBuffer += " mundo";
    flushText(b);
    expect(b.parts).toEqual([{ kind: "text", text: "Hola mundo" }]);
    onStep(b, 1, false);
    expect(b.chunkBuffer).toBe("");
    b.chunkBuffer = "Después";
    flushText(b);
    expect(b.parts).toEqual([
      { kind: "text", text: "Hola mundo" },
      { kind: "step", iteration: 1 },
      { kind: "text", text: "Después" },
    ]);
    expect(b.currentIteration).toBe(1);
  });

  it("does a pending text flush before a tool call closes the text", () => {
    const b = newBuffer();
    b.chunkBuffer = "Voy a buscar";
    onToolStart(b, "search_files", { iteration: 0, arguments: "{}" }, true);
    expect(b.parts.map((p) => p.kind)).toEqual(["text", "tool"]);
    expect(b.parts[0]).toEqual({ kind: "text", text: "Voy a buscar" });
  });

  it("keeps reasoning in its own part while text arrives", () => {
    const b = newBuffer();
    b.reasoningBuffer = "Pienso";
    flushReasoning(b);
    b.chunkBuffer = "Respuesta";
    flushText(b);
    b.reasoningBuffer += " más";
    flushReasoning(b);
    expect(b.parts).toEqual([
      { kind: "reasoning", text: "Pienso más" },
      { kind: "text", text: "Respuesta" },
    ]);
  });

  it("ignores the loop's own iteration marker", () => {
    const b = newBuffer();
    onToolStart(b, "_agent_iteration", {}, false);
    expect(b.parts).toEqual([]);
  });
});

describe("tool calls", () => {
  const tool = (b: ReturnType<typeof newBuffer>, i: number) => b.parts[i] as ToolCallPart;

  it("completes the last running call of the same name and sub-agent", () => {
    const b = newBuffer();
    onToolStart(b, "search_files", { iteration: 0 }, false);
    onToolStart(b, "search_files", { iteration: 0, sub_agent: "researcher" }, false);
    onToolComplete(b, "search_files", { result_count: 3, elapsed_ms: 12 });
    expect(tool(b, 0).stage).toBe("complete");
    expect(tool(b, 0).resultCount).toBe(3);
    expect(tool(b, 1).stage).toBe("running");
    onToolError(b, "search_files", { sub_agent: "researcher", message: "boom" });
    expect(tool(b, 1)).toMatchObject({ stage: "error", errorMessage: "boom" });
  });

  it.each([
    ["no call of that name", "read_file", undefined],
    ["a call of another sub-agent", "search_files", "analyst"],
  ])("an error for %s changes nothing", (_, name, subAgent) => {
    const b = newBuffer();
    onToolStart(b, "search_files", { iteration: 0 }, false);
    const before = JSON.stringify(b.parts);
    onToolError(b, name, { sub_agent: subAgent, message: "x" });
    expect(JSON.stringify(b.parts)).toBe(before);
  });

  it("records progress messages and stages, keeping the old message when none comes", () => {
    const b = newBuffer();
    onToolStart(b, "search_files", {}, false);
    onToolProgress(b, "search_files", { message: "Buscando", stage_info: { stage: "Retrieval" } });
    onToolProgress(b, "search_files", { stage_info: { stage: "RRF" } });
    expect(tool(b, 0).progressMessage).toBe("Buscando");
    expect(tool(b, 0).completedStages).toEqual([{ stage: "Retrieval" }, { stage: "RRF" }]);
  });

  it("attaches an approval to the running call, or makes its own part when it comes first", () => {
    const b = newBuffer();
    onToolStart(b, "shell_exec", { iteration: 2, arguments: null }, false);
    onApprovalRequest(b, "shell_exec", "ap-1", '{"command":"ls"}', 2);
    expect(tool(b, 0)).toMatchObject({ approvalId: "ap-1", approvalDecision: null, arguments: '{"command":"ls"}' });
    onApprovalRequest(b, "fs_write_file", "ap-2", "{}", 2);
    expect(b.parts).toHaveLength(2);
    expect(tool(b, 1)).toMatchObject({ name: "fs_write_file", stage: "running", approvalId: "ap-2", iteration: 2 });
  });
});

describe("rebuildParts", () => {
  const calls = toToolParts([
    { name: "a", iteration: 0 },
    { name: "b", iteration: 1 },
  ]);

  it.each([
    ["plain text", "  Hola  ", [], null, ["text:Hola"]],
    ["reasoning first", "Hola", [], "pienso", ["reasoning:pienso", "text:Hola"]],
    ["text then calls without markers", "Hola", calls, null, ["text:Hola", "tool:a", "tool:b"]],
    [
      "split at the markers",
      "Uno<!-- tool_break -->Dos",
      calls,
      null,
      ["text:Uno", "tool:a", "step:0", "text:Dos", "tool:b"],
    ],
  ])("%s", (_, content, toolCalls, reasoning, expected) => {
    const shape = rebuildParts(content as string, toolCalls as ToolCallPart[], reasoning as string | null).map((p) =>
      p.kind === "tool" ? `tool:${p.name}` : p.kind === "step" ? `step:${p.iteration}` : `${p.kind}:${p.text}`,
    );
    expect(shape).toEqual(expected);
  });
});

describe("final message", () => {
  it("takes the back end's parts, with camelCase tool-call fields", () => {
    const m = finalMessage(
      {
        threadId: 1,
        fullContent: "Listo [1]",
        citations: [{ ref_number: 1, name: "a.pdf" }],
        tool_calls: [{ name: "search_files", iteration: 0 }],
        parts: [
          { type: "tool-call", name: "search_files", iteration: 0, stage: "complete", resultCount: 4, elapsedMs: 9 },
          { type: "step-start", iteration: 0 },
          { type: "text", text: "Listo [1]" },
        ],
        elapsed_ms: 1200,
      },
      1000,
    );
    expect(m).toMatchObject({ id: 1001, role: "assistant", content: "Listo [1]", elapsedMs: 1200 });
    expect(m.parts?.map((p) => p.kind)).toEqual(["tool", "step", "text"]);
    expect(m.parts?.[0]).toMatchObject({ resultCount: 4, elapsedMs: 9 });
    expect(m.toolCalls?.[0].stage).toBe("complete");
  });

  it("rebuilds the parts when the event has none", () => {
    const m = finalMessage({ threadId: 1, fullContent: "Hola", reasoning_content: "r" }, 5, "cancelled");
    expect(m.status).toBe("cancelled");
    expect(m.parts).toEqual([
      { kind: "reasoning", text: "r" },
      { kind: "text", text: "Hola" },
    ]);
  });

  it("skips unknown or malformed stored parts", () => {
    expect(normaliseParts([null, { type: "video" }, { type: "text", text: "x" }])).toEqual([{ kind: "text", text: "x" }]);
    expect(normaliseParts("nope")).toBeNull();
  });
});

describe("the final parts keep what only the page knew", () => {
  it("carries the approval and a failure's text over by tool name in order", () => {
    const tool = (name: string, extra: Record<string, unknown> = {}) =>
      ({ kind: "tool", id: name, name, stage: "complete", iteration: 0, ...extra }) as Part;
    const live = [
      tool("shell_exec", { approvalId: "a1", approvalDecision: "allow_once" }),
      tool("read_file", { stage: "error", errorMessage: "no existe" }),
      tool("shell_exec", { approvalId: "a2", approvalDecision: "reject" }),
    ];
    const final = [{ kind: "text", text: "x" } as Part, tool("shell_exec"), tool("read_file", { stage: "error" }), tool("shell_exec")];
    const carried = carryLiveDetails(final, live).map((p) =>
      p.kind === "tool" ? [p.name, p.approvalDecision ?? null, p.errorMessage ?? null] : p.kind,
    );
    expect(carried).toEqual([
      "text",
      ["shell_exec", "allow_once", null],
      ["read_file", null, "no existe"],
      ["shell_exec", "reject", null],
    ]);
  });
});
