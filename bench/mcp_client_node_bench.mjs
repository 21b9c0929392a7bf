// The protocol SDK's own client making the same echo calls over stdio.
// Arguments: the SDK's dist/esm folder, the server script, the call count.
// Prints one JSON line: {"calls", "total_ms", "p50_us", "p99_us"}.
const [sdk, server, count] = process.argv.slice(2);
const { Client } = await import(`${sdk}/client/index.js`);
const { StdioClientTransport } = await import(`${sdk}/client/stdio.js`);

const client = new Client({ name: 'velmor-bench', version: '1.0.0' });
await client.connect(new StdioClientTransport({ command: process.execPath, args: [server, 'stdio'] }));
const n = Number(count);
const times = [];
const start = process.hrtime.bigint();
for (let i = 0; i < n; i++) {
  const t0 = process.hrtime.bigint();
  await client.callTool({ name: 'echo', arguments: { message: 'hola' } });
  times.push(Number(process.hrtime.bigint() - t0) / 1000);
}
const total = Number(process.hrtime.bigint() - start) / 1e6;
times.sort((a, b) => a - b);
const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
process.stdout.write(JSON.stringify({ calls: n, total_ms: total, p50_us: at(0.5), p99_us: at(0.99) }) + '\n');
await client.close();
