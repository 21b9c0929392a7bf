// End-to-end run of the real program under Xvfb and a private session bus:
// the program is killed (SIGKILL) while an answer streams, started again on
// the same data folder, and the thread still holds the user's question and
// the part of the answer that had arrived.
//
// The fake model server (tests/support/fake_services_main.cpp) streams a
// slow answer to a question that starts with "Cuenta despacio".
//
// Usage (from CTest): dbus-run-session -- xvfb-run -a node chat_crash_e2e.mjs <velmor> <fake services>

import { callCommand, check, childRunning, children, environment, runAndExit, startKeyring, startServices, startSession,
  until, wd } from "./harness.mjs";

const [velmor, fakeServices] = process.argv.slice(2);
if (!velmor || !fakeServices) {
  console.error("usage: chat_crash_e2e.mjs <velmor binary> <fake services binary>");
  process.exit(2);
}

const QUESTION = "Cuenta despacio hasta cien";

async function openPage(sid) {
  await wd("POST", `/session/${sid}/url`, { url: "velmor://app/" });
  await until("the page's bridge", async () =>
    wd("POST", `/session/${sid}/execute/sync`, { script: "return !!window.__VELMOR_IPC__;", args: [] }));
}

async function messagesOf(sid, threadId) {
  const answer = await callCommand(sid, "get_thread_messages", { threadId });
  if (!answer.ok) throw new Error(JSON.stringify(answer));
  return answer.value;
}

async function run() {
  const env = environment("crash");
  const services = await startServices(fakeServices);
  await startKeyring(env);

  let session = await startSession(env, velmor);
  const driver = children[children.length - 1];
  let threadId;
  let before = "";
  try {
    const { sid } = session;
    await openPage(sid);
    const model = await callCommand(sid, "add_custom_ai_model", { name: "Modelo lento", provider: "lmstudio",
      endpoint: services.model, apiKey: "", modelId: "modelo-lento" });
    check(model.ok, "a custom model on the fake server is added", JSON.stringify(model));
    const chosen = await callCommand(sid, "switch_to_custom_model", { modelId: model.value?.id });
    check(chosen.ok, "and chosen for the chat", JSON.stringify(chosen));
    const created = await callCommand(sid, "create_chat_thread", { title: "Corte" });
    threadId = created.value;

    // The turn is started and left running: its answer never comes back here.
    await wd("POST", `/session/${sid}/execute/sync`, {
      script: `window.__VELMOR_IPC__.post(JSON.stringify({ name: "send_chat",
        payload: { threadId: arguments[0], message: arguments[1] }, success: 990001, failure: 990002 }));`,
      args: [threadId, QUESTION],
    });
    const streaming = await until("the question and a saved part of the answer", async () => {
      const rows = await messagesOf(sid, threadId);
      return rows.length === 2 && rows[1].content.startsWith("Palabra 1.") ? rows : null;
    }, 30000);
    before = streaming[1].content;
    check(streaming[0].role === "user" && streaming[0].content === QUESTION,
      "while the answer streams, the question is stored", JSON.stringify(streaming[0]));
    check(!before.includes("Palabra 100."), "and the answer so far, before it ended", before);

    const pid = childRunning(driver.pid, velmor);
    check(pid !== null, "the program's process is found");
    process.kill(pid, "SIGKILL");
    await until("the program to end", () => childRunning(driver.pid, velmor) === null, 10000);
  } finally {
    await session.stop();
  }

  session = await startSession(env, velmor);
  try {
    const { sid } = session;
    await openPage(sid);
    const rows = await messagesOf(sid, threadId);
    check(rows.length === 2, "after the restart the thread holds two messages", JSON.stringify(rows));
    check(rows[0]?.role === "user" && rows[0]?.content === QUESTION, "the question survived the kill",
      JSON.stringify(rows[0]));
    const partial = rows[1] ?? {};
    check(partial.role === "assistant" && partial.content.startsWith(before) && !partial.content.includes("Palabra 100."),
      "the part of the answer that had arrived survived the kill", JSON.stringify(partial));
    const meta = JSON.parse(partial.metadata ?? "{}");
    check(meta.status === "error", "and is marked as not finished", partial.metadata);
  } finally {
    await session.stop();
  }
}

await runAndExit("velmor-crash-e2e-", run);
