// Type tests of the IPC contract, run by Vitest's type check (and by tsc):
// every `@ts-expect-error` line must fail to compile, or the check fails.
import { describe, expectTypeOf, it } from "vitest";
import { invoke, listen } from "./ipc";
import type { CommandAnswers, CommandName, ConfigAnswer, ModelEntry } from "./ipc_types";
import { answers, Failure } from "../test/bridge";

describe("commands", () => {
  it("takes only the table's command names", () => {
    // @ts-expect-error not a command
    void invoke("get_configuration");
    // @ts-expect-error commands are snake_case
    void invoke("getConfig");
    void invoke("get_config");
  });

  it("takes exactly the table's argument keys, in the table's case", () => {
    // @ts-expect-error misspelled key (threadID for threadId)
    void invoke("cancel_chat", { threadID: 1 });
    // @ts-expect-error snake_case where the table says camelCase
    void invoke("switch_to_custom_model", { model_id: "m" });
    // @ts-expect-error camelCase where the table says snake_case
    void invoke("get_excel_preview", { filePath: "/a.xlsx" });
    // @ts-expect-error an extra key on a command without arguments
    void invoke("clear_logs", { all: true });
    // @ts-expect-error a required argument left out
    void invoke("rename_chat_thread", { threadId: 1 });
    // @ts-expect-error a required argument is not optional
    void invoke("cancel_chat");
    // @ts-expect-error a number where the table says str
    void invoke("open_url_in_browser", { url: 1 });
    void invoke("cancel_chat", { threadId: 1 });
    void invoke("get_excel_preview", { file_path: "/a.xlsx", max_rows: null });
    void invoke("set_active_style", { styleId: null });
    void invoke("read_recent_logs");
  });

  it("answers with the declared answer types", () => {
    expectTypeOf(invoke("get_config")).resolves.toEqualTypeOf<ConfigAnswer>();
    expectTypeOf(invoke("get_custom_ai_models")).resolves.toEqualTypeOf<ModelEntry[]>();
    expectTypeOf(invoke("clear_logs")).resolves.toEqualTypeOf<null>();
    expectTypeOf(invoke("create_chat_thread", { title: "t" })).resolves.toEqualTypeOf<number>();
  });

  it("declares answers only for commands of the table, and for every one", () => {
    expectTypeOf<Exclude<keyof CommandAnswers, CommandName>>().toBeNever();
    expectTypeOf<Exclude<CommandName, keyof CommandAnswers>>().toBeNever();
  });
});

describe("events", () => {
  it("takes only known event names and types their payloads", () => {
    // @ts-expect-error not an event the back end emits
    void listen("chat-stream-chunks", () => {});
    void listen("chat-stream-chunk", ({ payload }) => {
      expectTypeOf(payload.threadId).toEqualTypeOf<number>();
    });
    void listen("folders-cleanup-completed", ({ payload }) => {
      expectTypeOf(payload.removed_folders).toEqualTypeOf<string[]>();
    });
  });
});

describe("stand-in answers of the tests", () => {
  it("take only what the back end answers, with its types", () => {
    answers.set("clear_indexed_files", { files_deleted: 1 });
    answers.set("get_current_user", null);
    answers.set("check_for_update", () => ({ version: "1.2.0", body: null }));
    answers.set("path_exists", new Failure("x"));
    // @ts-expect-error a field the answer does not have (a renamed one)
    answers.set("clear_indexed_files", { deleted_files: 1 });
    // @ts-expect-error a text where the back end answers a boolean
    answers.set("path_exists", "yes");
    // @ts-expect-error null where the back end always answers a number
    answers.set("create_chat_thread", null);
    // @ts-expect-error not a command
    answers.set("get_configuration", {});
  });
});
