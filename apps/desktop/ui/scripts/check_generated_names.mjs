// Fails when the page declares a type under the name of a generated one
// (src/lib/*.gen.ts): a second declaration of a record drifts from the one
// the back end's answers are checked against. Import the generated type.
//
//   node scripts/check_generated_names.mjs [src folder]
import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const root = process.argv[2] ?? fileURLToPath(new URL("../src", import.meta.url));
// A declaration, not a `type Name` in an import list.
const declaration = /^\s*(?:export\s+)?(?:declare\s+)?(?:interface|type|class|enum)\s+([A-Za-z_$][\w$]*)\s*(?:<[^>]*>)?\s*(?:=|\{|extends\b)/gm;

function sources(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sources(path);
    return /\.tsx?$/.test(entry.name) ? [path] : [];
  });
}

const files = sources(root);
const generated = new Set();
for (const file of files.filter((f) => f.endsWith(".gen.ts"))) {
  for (const match of readFileSync(file, "utf8").matchAll(declaration)) generated.add(match[1]);
}
if (generated.size === 0) {
  console.error(`no generated types under ${root}: build the UI's generated files first`);
  process.exit(1);
}
const faults = [];
for (const file of files.filter((f) => !f.endsWith(".gen.ts"))) {
  const text = readFileSync(file, "utf8");
  for (const match of text.matchAll(declaration)) {
    if (!generated.has(match[1])) continue;
    const line = text.slice(0, match.index + match[0].length).split("\n").length;
    faults.push(`${relative(root, file)}:${line}: ${match[1]} is a generated type; import it instead`);
  }
}
for (const fault of faults) console.error(fault);
process.exit(faults.length === 0 ? 0 : 1);
