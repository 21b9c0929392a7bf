// A streamable HTTP peer over the protocol SDK's server transport, on
// 127.0.0.1 only. Arguments: the SDK's dist/esm folder and "json" or "sse"
// (the answer mode). Requests must carry "Bearer $PEER_TOKEN". Prints the
// port, then "deleted <session>" for each session the client ends.
import http from 'node:http';
import { randomUUID } from 'node:crypto';

const [sdk, mode] = process.argv.slice(2);
const { Server } = await import(`${sdk}/server/index.js`);
const { StreamableHTTPServerTransport } = await import(`${sdk}/server/streamableHttp.js`);
const { ListToolsRequestSchema, CallToolRequestSchema } = await import(`${sdk}/types.js`);

const token = process.env.PEER_TOKEN;
const sessions = new Map();

function makeServer() {
  const server = new Server({ name: 'velmor-test-peer', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({
    tools: [
      { name: 'echo', description: 'Echoes the message', inputSchema: { type: 'object', properties: { message: { type: 'string' } } } },
      { name: 'session', description: 'The session of the call', inputSchema: { type: 'object' } },
    ],
  }));
  server.setRequestHandler(CallToolRequestSchema, async (request, extra) => {
    if (request.params.name === 'echo') {
      return { content: [{ type: 'text', text: `Echo: ${request.params.arguments?.message ?? ''}` }] };
    }
    return { content: [{ type: 'text', text: String(extra.sessionId ?? '') }] };
  });
  return server;
}

const listener = http.createServer(async (req, res) => {
  if (req.headers.authorization !== `Bearer ${token}`) {
    res.writeHead(401).end('unauthorized');
    return;
  }
  const sid = req.headers['mcp-session-id'];
  let transport = sid ? sessions.get(sid) : undefined;
  if (sid && !transport) {
    res.writeHead(404).end('unknown session');
    return;
  }
  if (!transport) {
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: mode === 'json',
      onsessioninitialized: (id) => sessions.set(id, transport),
    });
    await makeServer().connect(transport);
  }
  if (req.method === 'DELETE') {
    res.on('finish', () => process.stdout.write(`deleted ${sid}\n`));
  }
  await transport.handleRequest(req, res);
});
listener.listen(0, '127.0.0.1', () => process.stdout.write(`${listener.address().port}\n`));
