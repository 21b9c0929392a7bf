// The OpenAI-compatible SDK for Node reading the model stream bench's answers
// from the same local server. Arguments: the SDK's package folder, the
// server's base URL. One round per line read on stdin; for each it prints one
// JSON line: {"ms", "chunks", "bytes"} (bytes: of the content deltas).
import { createInterface } from 'node:readline';

const [sdk, baseURL] = process.argv.slice(2);
const { default: OpenAI } = await import(`${sdk}/index.mjs`);
const client = new OpenAI({ apiKey: 'bench', baseURL, maxRetries: 0 });

for await (const _ of createInterface({ input: process.stdin })) {
  const start = process.hrtime.bigint();
  const stream = await client.chat.completions.create({
    model: 'bench-model',
    messages: [{ role: 'user', content: 'hola' }],
    stream: true,
  });
  let chunks = 0;
  let bytes = 0;
  for await (const chunk of stream) {
    ++chunks;
    const content = chunk.choices[0]?.delta?.content;
    if (content) bytes += content.length;
  }
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  process.stdout.write(JSON.stringify({ ms, chunks, bytes }) + '\n');
}
