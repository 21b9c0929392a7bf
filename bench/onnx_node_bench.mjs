// The peer of the local embedding runner's benchmark: the same model file,
// token ids and thread count through onnxruntime-node. Prints chunks/s.
// Usage: node onnx_node_bench.mjs MODEL IDS_JSON THREADS BATCH
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', '.deps', 'npm', 'package.json'));
const ort = require('onnxruntime-node');

const [model, idsFile, threads, batch] = process.argv.slice(2);
const ids = JSON.parse(readFileSync(idsFile, 'utf8'));
const session = await ort.InferenceSession.create(model, {
  intraOpNumThreads: Number(threads), interOpNumThreads: 1, graphOptimizationLevel: 'all',
});
const wantsTypes = session.inputNames.includes('token_type_ids');

async function runAll() {
  for (let start = 0; start < ids.length; start += Number(batch)) {
    const rows = ids.slice(start, start + Number(batch));
    const seq = Math.max(...rows.map((r) => r.length));
    const input = new BigInt64Array(rows.length * seq);
    const mask = new BigInt64Array(rows.length * seq);
    rows.forEach((r, i) => r.forEach((id, j) => { input[i * seq + j] = BigInt(id); mask[i * seq + j] = 1n; }));
    const feeds = {
      input_ids: new ort.Tensor('int64', input, [rows.length, seq]),
      attention_mask: new ort.Tensor('int64', mask, [rows.length, seq]),
    };
    if (wantsTypes) feeds.token_type_ids = new ort.Tensor('int64', new BigInt64Array(rows.length * seq), [rows.length, seq]);
    await session.run(feeds, ['last_hidden_state']);
  }
}

await runAll();  // warm-up
const t0 = process.hrtime.bigint();
await runAll();
const secs = Number(process.hrtime.bigint() - t0) / 1e9;
console.log((ids.length / secs).toFixed(1));
