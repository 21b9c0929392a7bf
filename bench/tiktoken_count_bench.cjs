// Token counting throughput of the pinned tokenizer package on the text in
// argv[2]; prints MB/s (encoder creation not counted).
const fs = require("fs");
const { get_encoding } = require("tiktoken");

const text = fs.readFileSync(process.argv[2], "utf8");
const bytes = Buffer.byteLength(text, "utf8");
const enc = get_encoding("cl100k_base");
enc.encode_ordinary(text.slice(0, 10000));  // warm-up
const start = process.hrtime.bigint();
const n = enc.encode_ordinary(text).length;
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
enc.free();
process.stdout.write(JSON.stringify({ tokens: n, mb_per_s: bytes / 1e6 / seconds }));
