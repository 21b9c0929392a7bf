// End-to-end run of the real program under Xvfb: a chat turn whose model
// never stops asking for a tool ends in the window like any other turn,
// whether the loop guard stops it (the same call again and again) or the
// agent loop's step limit does (a new call every time). The thread then
// holds the question and what the model wrote on the way, and the composer
// can be used again. Screenshots go to the artifacts folder.
//
// Usage (from CTest): private_bus.sh -- xvfb-run -a node turn_end_e2e.mjs <velmor> <artifacts> <fake services>

import { openApp, callCommand, check, clickElement, environment, runAndExit, saveScreenshot, shownElement,
  signInEnvironment, signInToApp, startKeyring, startSession, syncScript, typeInto, until, wd } from "./harness.mjs";

const [velmor, artifacts, fakeServices] = process.argv.slice(2);
if (!velmor || !artifacts || !fakeServices) {
  console.error("usage: turn_end_e2e.mjs <velmor binary> <artifacts dir> <fake services>");
  process.exit(2);
}

async function newChat(sid) {
  await clickElement(sid, "#new-chat");
  await until("an empty chat", () => syncScript(sid, "return !!document.querySelector('.greeting');"));
}

// The thread as the window shows it once no answer streams.
const settled = (sid) => syncScript(sid, `
  if (document.querySelector('.message.streaming')) return null;
  const composer = document.getElementById('composer');
  return {
    question: document.querySelector('.message.user .bubble')?.textContent ?? null,
    error: document.querySelector('.message.user .send-error')?.textContent ?? null,
    answers: [...document.querySelectorAll('.message.assistant')].map((m) => m.textContent),
    statuses: [...document.querySelectorAll('.message.assistant')].map((m) => m.dataset.status ?? null),
    composerEnabled: !!composer && !composer.disabled,
  };`);

async function turn(sid, mark, name) {
  await newChat(sid);
  const question = `Busca todo lo reciente ${mark}`;
  await typeInto(sid, "#composer", question);
  await typeInto(sid, "#composer", "\uE007");
  await shownElement(sid, ".message.user", 10000);
  // A streamed answer first shows, then the turn must end.
  const state = await until(`the end of the ${name} turn`, async () => {
    const s = await settled(sid);
    return s && (s.answers.length > 0 || s.error) ? s : null;
  }, 60000).catch(() => null);
  check(state !== null, `${name}: the turn ends in the window`);
  if (!state) return;
  check(state.question === question, `${name}: the question stays in the thread`, JSON.stringify(state));
  check(state.answers.some((a) => a.includes("Paso 1.")), `${name}: what the model wrote on the way is kept`,
    JSON.stringify(state));
  check(state.composerEnabled, `${name}: the composer can be used again`, JSON.stringify(state));
  await saveScreenshot(sid, artifacts, `velmor-turn-${name.replace(/\s+/g, "-")}`);
  return state;
}

await runAndExit("velmor-turn-end-e2e-", async () => {
  const env = environment("turn");
  const services = await signInEnvironment(env, fakeServices);
  await startKeyring(env);
  const { sid, stop } = await startSession(env, velmor);
  try {
    await openApp(sid);
    await signInToApp(sid);
    const added = await callCommand(sid, "add_custom_ai_model", { name: "Modelo de prueba", provider: "lmstudio",
      endpoint: services.model, apiKey: "", modelId: "modelo-prueba" });
    check(added.ok, "a model on the fake server is added", JSON.stringify(added));
    const used = await callCommand(sid, "switch_to_custom_model", { modelId: added.value?.id ?? "" });
    check(used.ok, "the model is the one in use", JSON.stringify(used));
    await turn(sid, "[bucle]", "loop guard");
    await turn(sid, "[sinfin]", "step limit");
  } finally {
    await stop();
  }
});
