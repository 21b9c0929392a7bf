// Writes a C++ source that holds every file of the built UI as a byte string,
// keyed by its absolute path within the page's origin ("/index.html").
// Usage: node embed_assets.mjs <dist folder> <output .cpp>
// The output is rewritten only when its text changes, so an unchanged UI
// does not recompile.
import { readdirSync, readFileSync, writeFileSync, existsSync, mkdirSync, statSync } from "node:fs";
import { dirname, join, relative, sep } from "node:path";

const [distDir, outFile] = process.argv.slice(2);
if (!distDir || !outFile) {
  console.error("usage: embed_assets.mjs <dist> <out.cpp>");
  process.exit(2);
}

function walk(dir) {
  const out = [];
  for (const name of readdirSync(dir).sort()) {
    const full = join(dir, name);
    if (statSync(full).isDirectory()) out.push(...walk(full));
    else if (!name.startsWith(".")) out.push(full);
  }
  return out;
}

// Printable ASCII stays as is; everything else becomes a three-digit octal
// escape, which can never run into the next character.
function literal(bytes) {
  const lines = [];
  let line = "";
  for (const b of bytes) {
    if (b >= 0x20 && b < 0x7f && b !== 0x22 && b !== 0x5c && b !== 0x3f) line += String.fromCharCode(b);
    else line += "\\" + b.toString(8).padStart(3, "0");
    if (line.length >= 120) {
      lines.push(`"${line}"`);
      line = "";
    }
  }
  if (line.length > 0 || lines.length === 0) lines.push(`"${line}"`);
  return lines.join("\n    ");
}

const files = walk(distDir);
if (!files.some((f) => relative(distDir, f) === "index.html")) {
  console.error(`embed_assets: ${distDir} has no index.html`);
  process.exit(1);
}

let text = "// Generated from the built UI; do not edit.\n";
text += '#include "shell/assets.h"\n\nnamespace velmor::shell {\nnamespace {\n\n';
const entries = [];
files.forEach((file, i) => {
  const key = "/" + relative(distDir, file).split(sep).join("/");
  const bytes = readFileSync(file);
  text += `// ${key}\nconstexpr char kData${i}[] =\n    ${literal(bytes)};\n\n`;
  entries.push(`    {${literal(Buffer.from(key))}, std::string_view(kData${i}, ${bytes.length})},`);
});
text += "constexpr EmbeddedAsset kAssets[] = {\n" + entries.join("\n") + "\n};\n\n}  // namespace\n\n";
text += "std::span<const EmbeddedAsset> embedded_assets() { return kAssets; }\n\n}  // namespace velmor::shell\n";

if (!existsSync(outFile) || readFileSync(outFile, "utf8") !== text) {
  mkdirSync(dirname(outFile), { recursive: true });
  writeFileSync(outFile, text);
}
