// The accessibility rule engine (axe-core) run in the real window: each view
// and dialog a run visits is checked against the WCAG 2.0–2.2 A and AA rules
// and the engine's best-practice rules; a critical or serious violation
// fails the run. The counts per rule, over every state a run checked, go to
// <artifacts>/axe-counts-<run>.json, and each state's findings to axe-<state>.json.

import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { basename, join } from "node:path";
import { fileURLToPath } from "node:url";
import { check } from "./harness.mjs";

const ENGINE = process.env.VELMOR_AXE_SCRIPT ||
  fileURLToPath(new URL("../../../.deps/npm/node_modules/axe-core/axe.min.js", import.meta.url));
const TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22a", "wcag22aa", "best-practice"];
const FAILING = new Set(["critical", "serious"]);

let source = null;
const tally = {};  // rule -> { impact, nodes, states }

function engine() {
  if (source === null) {
    check(existsSync(ENGINE), "the accessibility rule engine is installed", ENGINE);
    source = readFileSync(ENGINE, "utf8");
  }
  return source;
}

// Checks the window as it stands; `name` names the state in the report.
export async function axeCheck(sid, wd, artifacts, name) {
  // The engine goes in as a driver's script of its own: the page's policy
  // allows no evaluation of text.
  if (!(await wd("POST", `/session/${sid}/execute/sync`, { script: "return !!window.axe;", args: [] }))) {
    await wd("POST", `/session/${sid}/execute/sync`, { script: `${engine()}\n;return !!window.axe;`, args: [] });
  }
  const script = `const done = arguments[arguments.length - 1];
    window.axe.run(document, { runOnly: { type: "tag", values: ${JSON.stringify(TAGS)} }, resultTypes: ["violations"] })
      .then((r) => done({ ok: true, violations: r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help,
        nodes: v.nodes.map((n) => ({ target: n.target.join(" "), html: n.html.slice(0, 200), summary: n.failureSummary })) })) }),
        (e) => done({ ok: false, error: String(e) }));`;
  const answer = await wd("POST", `/session/${sid}/execute/async`, { script, args: [] });
  check(answer?.ok === true, `the accessibility rules ran in ${name}`, answer?.error ?? "");
  if (!answer?.ok) return;
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, `axe-${name}.json`), JSON.stringify(answer.violations, null, 1));
  for (const v of answer.violations) {
    const entry = (tally[v.id] ??= { impact: v.impact, nodes: 0, states: 0 });
    entry.nodes += v.nodes.length;
    entry.states += 1;
  }
  writeFileSync(join(artifacts, `axe-counts-${basename(process.argv[1], ".mjs")}.json`), JSON.stringify(tally, null, 1));
  const failing = answer.violations.filter((v) => FAILING.has(v.impact));
  check(failing.length === 0, `no critical or serious accessibility violation in ${name}`,
    failing.map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target).join(", ")}`).join("; "));
}
