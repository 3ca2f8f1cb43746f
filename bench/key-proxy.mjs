// The benchmark's way for a browser that cannot add a header of its own (Chromium) to reach a board that wants
// its key: a loopback proxy that forwards every request to the board and adds the key's header on the way.
//
//   BRELL_OSK_BOARD_KEY=KEY node bench/key-proxy.mjs LISTEN_PORT BOARD_PORT
//
// It listens on 127.0.0.1:LISTEN_PORT and prints "proxying" once it does. The Host header, and an Origin or
// Referer that names the proxy, are rewritten to name the board, whose checks of them stay as they are. The
// board may start after the proxy: a refused connection is tried again for up to 30 s. SIGTERM ends it.

import http from 'node:http';

const [listenPort, boardPort] = process.argv.slice(2).map(Number);
const key = process.env.BRELL_OSK_BOARD_KEY || '';
if (!listenPort || !boardPort || !key) {
  process.stderr.write('usage: BRELL_OSK_BOARD_KEY=KEY node key-proxy.mjs LISTEN_PORT BOARD_PORT\n');
  process.exit(2);
}
delete process.env.BRELL_OSK_BOARD_KEY;

const self = `127.0.0.1:${listenPort}`;
const board = `127.0.0.1:${boardPort}`;
const RETRY_MS = 10;
const RETRY_FOR_MS = 30000;

function renamed(value) {
  if (typeof value !== 'string') return value;
  for (const host of [self, `localhost:${listenPort}`]) {
    const origin = `http://${host}`;
    if (value === origin || value.startsWith(origin + '/')) return `http://${board}` + value.slice(origin.length);
  }
  return value;
}

function forward(req, res, body, since) {
  const headers = { ...req.headers, host: board, 'x-brell-board-key': key };
  if (headers.origin !== undefined) headers.origin = renamed(headers.origin);
  if (headers.referer !== undefined) headers.referer = renamed(headers.referer);
  const upstream = http.request(
    { host: '127.0.0.1', port: boardPort, method: req.method, path: req.url, headers },
    (answer) => {
      res.writeHead(answer.statusCode, answer.statusMessage, answer.headers);
      answer.pipe(res);
    },
  );
  upstream.on('error', (err) => {
    if (err.code === 'ECONNREFUSED' && Date.now() - since < RETRY_FOR_MS) {
      setTimeout(() => forward(req, res, body, since), RETRY_MS);
      return;
    }
    if (!res.headersSent) res.writeHead(502, { 'Content-Type': 'text/plain' });
    res.end(`the board did not answer: ${err.code || err.message}\n`);
  });
  upstream.end(body);
}

const server = http.createServer((req, res) => {
  // The body is read whole first, so that a request can be sent again while the board is not up yet.
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => forward(req, res, Buffer.concat(chunks), Date.now()));
});
server.keepAliveTimeout = 60000;
server.listen({ host: '127.0.0.1', port: listenPort, exclusive: true }, () => process.stdout.write('proxying\n'));
server.on('error', (err) => {
  process.stderr.write(`key-proxy: cannot listen on ${self}: ${err.code || err.message}\n`);
  process.exit(1);
});
process.on('SIGTERM', () => process.exit(0));
