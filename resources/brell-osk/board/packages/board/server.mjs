#!/usr/bin/env node
// The board server: serves the board page and its JSON interface on
// 127.0.0.1 only.
//
//   node server.mjs [--no-open] [--port N]     (BOARD_PORT when --port is absent)
//
// Data lives in board-data.json in the working folder (the app sets it to the
// board's data folder). BOARD_LOG_REQUESTS=1 logs
// each request line to stdout; BOARD_BOOT_DELAY_MS holds the page's loading
// picture up for that long. Requests must name this
// server in their Host header (a defence against DNS rebinding), and requests
// that change data must not come from another origin. SIGTERM and SIGINT stop
// running tasks, write the data and exit with status 0 (1 when the data could
// not be written). One board per data
// folder: a second one exits with status 3 (see data_lock.mjs), and a lock name
// that holds something else than a lock makes it exit with status 4.
//
// A data folder that cannot be written (a full disk, a read-only folder) does
// not stop the board: it serves what it has, refuses every change with 507
// (disk full) or 503 (folder not writable) and a message that says so, and
// /api/boot and /api/work tell the page the same in `storage`.
//
// Only its own app gets in: every request but GET /api/version must carry the
// key of this launch in the X-Brell-Board-Key header, else it is answered 401.
// The key comes in BRELL_OSK_BOARD_KEY, never on the command line, which every
// account can read. Without a key the server does not start. When
// BRELL_OSK_BOARD_FD names a descriptor, the server takes that listening socket
// (bound by the app) instead of binding the port itself.

import { isUtf8 } from 'node:buffer';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs as parseArgv } from 'node:util';
import { UpdateChecks } from './app_update.mjs';
import { FolderTaken, LockPlanted, lockDataFolder } from './data_lock.mjs';
import { StorageError, Store, StoreError, THEMES } from './store.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const PAGE_DIR = path.join(here, 'page');
const VERSION = JSON.parse(fs.readFileSync(path.join(here, 'package.json'), 'utf8')).version;

const BODY_LIMIT = 64 * 1024;
const KEY_HEADER = 'x-brell-board-key';
const KEY_MIN_LENGTH = 32;
const DEFAULT_TASK_SECONDS = 30;
const MAX_TASK_SECONDS = 24 * 60 * 60;
const MAX_TITLE = 200;

const API_PATHS = new Set([
  '/api/version',
  '/api/boot',
  '/api/projects',
  '/api/projects/register',
  '/api/work',
  '/api/running',
  '/api/tasks',
  '/api/settings',
  '/api/app-update',
  '/api/app-update/check',
  '/api/app-update/settings',
]);

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

// Nothing outside this server: no scripts, styles, fonts or frames from elsewhere.
const PAGE_POLICY =
  "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

function log(line) {
  process.stderr.write(`board: ${line}\n`);
}

function fatal(message, status) {
  log(message);
  process.exit(status);
}

function parsePort(text, from) {
  if (!/^[0-9]{1,5}$/.test(text) || Number(text) > 65535) fatal(`${from} must be a port number, not "${text}"`, 2);
  return Number(text);
}

// The command line: --port N or --port=N (else BOARD_PORT, else any free port) and --no-open, which is accepted
// and means nothing here: this server never opens a browser. Node's parser splits the words; the checks and the
// messages are ours, so any other word is refused as it was written.
function parseArgs(argv) {
  const { tokens } = parseArgv({
    args: argv,
    options: { port: { type: 'string' }, 'no-open': { type: 'boolean' } },
    strict: false,
    allowPositionals: true,
    tokens: true,
  });
  let port = null;
  for (const token of tokens) {
    if (token.kind === 'option' && token.rawName === '--port') {
      if (token.value === undefined) fatal('--port needs a value', 2);
      port = parsePort(token.value, '--port');
    } else if (!(token.kind === 'option' && token.rawName === '--no-open' && token.value === undefined)) {
      fatal(`unknown argument "${argv[token.index]}"`, 2);
    }
  }
  if (port === null && process.env.BOARD_PORT) port = parsePort(process.env.BOARD_PORT, 'BOARD_PORT');
  return { port: port ?? 0 };
}

// Run by the app, the board checks for app updates once a day; BOARD_UPDATE_CHECK_DELAY_MS sets how long after
// the start it first looks (a minute by default, so the check never competes with the first screen).
function updateCheckDelay() {
  const value = Number(process.env.BOARD_UPDATE_CHECK_DELAY_MS);
  return Number.isFinite(value) && value >= 0 ? value : 60000;
}

function bootDelay() {
  const value = Number(process.env.BOARD_BOOT_DELAY_MS || 0);
  return Number.isFinite(value) && value > 0 ? Math.min(Math.floor(value), 60000) : 0;
}

class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// The answer to a change that the disk or the folder refused.
function storageAnswer(err) {
  const full = err.kind === 'full';
  return {
    status: full ? 507 : 503,
    body: {
      error: full ? 'disk full' : 'read-only',
      message: `${err.message}: the change was not saved.`,
      storage: { kind: err.kind, message: err.message },
    },
  };
}

function sendJson(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, {
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(body),
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
  });
  res.end(body);
}

function readJsonBody(req) {
  const type = (req.headers['content-type'] || '').split(';')[0].trim().toLowerCase();
  if (type !== 'application/json') {
    return Promise.reject(new HttpError(415, 'the request body must be application/json'));
  }
  const declared = Number(req.headers['content-length']);
  if (Number.isFinite(declared) && declared > BODY_LIMIT) {
    return Promise.reject(new HttpError(413, `the request body is larger than ${BODY_LIMIT} bytes`));
  }
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    let failed = false;
    req.on('data', (chunk) => {
      if (failed) return;
      size += chunk.length;
      if (size > BODY_LIMIT) {
        failed = true;
        reject(new HttpError(413, `the request body is larger than ${BODY_LIMIT} bytes`));
        return;
      }
      chunks.push(chunk);
    });
    req.on('error', (err) => {
      if (!failed) reject(err);
      failed = true;
    });
    req.on('end', () => {
      if (failed) return;
      try {
        resolve(JSON.parse(Buffer.concat(chunks).toString('utf8')));
      } catch {
        reject(new HttpError(400, 'the request body is not valid JSON'));
      }
    });
  });
}

function realFolder(p) {
  if (typeof p !== 'string' || p === '') throw new HttpError(400, 'the body needs a "path" text');
  if (p.includes('\0')) throw new HttpError(400, 'the path holds a NUL character');
  if (!path.isAbsolute(p)) throw new HttpError(400, `the path must be absolute: ${p}`);
  let real;
  try {
    real = fs.realpathSync.native(p, { encoding: 'buffer' });
  } catch (err) {
    if (err.code === 'ENOENT' || err.code === 'ENOTDIR') throw new HttpError(404, `no such folder: ${p}`);
    throw new HttpError(400, `the folder cannot be opened: ${p} (${err.code})`);
  }
  // Through a link, a text path can lead to a folder whose real path is not
  // text; stored as text, it would name another folder.
  if (!isUtf8(real)) throw new HttpError(400, `the folder's real path is not UTF-8 text: ${p}`);
  if (!fs.statSync(real).isDirectory()) throw new HttpError(400, `not a folder: ${p}`);
  return real.toString('utf8');
}

function pageFiles() {
  const files = new Map();
  for (const entry of fs.readdirSync(PAGE_DIR, { withFileTypes: true })) {
    const type = CONTENT_TYPES[path.extname(entry.name)];
    if (entry.isFile() && type) files.set(entry.name, type);
  }
  return files;
}

// Whether `given` (a header value) is `key`; the time it takes says nothing
// about how much of it matched.
function keyMatches(given, key) {
  if (typeof given !== 'string') return false;
  const digest = (text) => crypto.createHash('sha256').update(text, 'utf8').digest();
  return crypto.timingSafeEqual(digest(given), digest(key));
}

// `dir` holds the data; by default the working folder, named "." and not by its
// path, which may not be UTF-8 text. `key` is the key every request but the
// version's must carry; `fd`, when given, a listening socket to take.
export function startBoard({ port, key, fd = null, dir = '.' }) {
  if (typeof key !== 'string' || key.length < KEY_MIN_LENGTH) throw new Error('the board needs a key');
  const store = new Store(dir, log);
  store.load();
  if (store.problem) log(`${store.problem.message}: the board shows its data, and changes are not saved`);
  const files = pageFiles();
  const timers = new Map();
  const updates = new UpdateChecks({ log, firstDelayMs: updateCheckDelay() });
  if (process.env.BRELL_OSK_APP === '1') updates.startDaily();
  let boundPort = port;

  const allowedHosts = () => [`127.0.0.1:${boundPort}`, `localhost:${boundPort}`];
  const allowedOrigins = () => allowedHosts().map((h) => `http://${h}`);

  // `storage`, what keeps the board from saving, for the answers that tell the page; nothing while writes
  // succeed. A problem that no write is waiting on is looked at again, so that it goes once the disk has room.
  function storageState() {
    if (store.problem && !store.unsaved) store.problem = store.probe();
    return store.problem ? { storage: { kind: store.problem.kind, message: store.problem.message } } : {};
  }

  function scheduleFinish(task) {
    const timer = setTimeout(() => {
      timers.delete(task.id);
      store.finishTask(task.id, 'done');
    }, task.seconds * 1000);
    timers.set(task.id, timer);
  }

  function servePage(res, name) {
    let body = fs.readFileSync(path.join(PAGE_DIR, name));
    if (name === 'index.html') {
      const theme = store.theme();
      const attrs = ` data-boot-delay-ms="${bootDelay()}"` + (theme ? ` data-theme="${theme}" data-theme-stored="1"` : '');
      body = Buffer.from(body.toString('utf8').replace('<html lang="en">', `<html lang="en"${attrs}>`));
    }
    res.writeHead(200, {
      'Content-Type': files.get(name),
      'Content-Length': body.length,
      'Cache-Control': 'no-store',
      'Content-Security-Policy': PAGE_POLICY,
      'X-Content-Type-Options': 'nosniff',
      'Referrer-Policy': 'no-referrer',
    });
    res.end(body);
  }

  async function route(req, res, url) {
    const method = req.method === 'HEAD' ? 'GET' : req.method;
    const at = url.pathname;

    if (at === '/api/version' && method === 'GET') {
      return sendJson(res, 200, { version: VERSION, app: process.env.BRELL_OSK_APP_VERSION || null });
    }
    if (at === '/api/boot' && method === 'GET') {
      return sendJson(res, 200, { bootDelayMs: bootDelay(), theme: store.theme(), ...storageState() });
    }
    if (at === '/api/projects' && method === 'GET') {
      return sendJson(res, 200, store.projects());
    }
    if (at === '/api/work' && method === 'GET') {
      const project = url.searchParams.get('project');
      return sendJson(res, 200, { entries: store.entries(project === null ? undefined : project), ...storageState() });
    }
    if (at === '/api/running' && method === 'GET') {
      return sendJson(res, 200, store.running());
    }
    if (at === '/api/settings' && method === 'GET') {
      return sendJson(res, 200, { theme: store.theme() });
    }
    if (at === '/api/app-update' && method === 'GET') {
      return sendJson(res, 200, updates.status());
    }
    if (at === '/api/app-update/check' && method === 'POST') {
      updates.check();
      return sendJson(res, 202, updates.status());
    }
    if (at === '/api/app-update/settings' && method === 'POST') {
      const body = await readJsonBody(req);
      if (!body || typeof body !== 'object' || typeof body.automatic !== 'boolean') {
        throw new HttpError(400, 'the body needs "automatic", true or false');
      }
      updates.setAutomatic(body.automatic);
      return sendJson(res, 200, updates.status());
    }
    if (at === '/api/projects/register' && method === 'POST') {
      const body = await readJsonBody(req);
      if (body === null || typeof body !== 'object') throw new HttpError(400, 'the body must be a JSON object');
      const { project, created } = store.register(realFolder(body.path));
      return sendJson(res, created ? 201 : 200, { slug: project.slug, name: project.name, path: project.path });
    }
    if (at === '/api/tasks' && method === 'POST') {
      const body = await readJsonBody(req);
      if (body === null || typeof body !== 'object') throw new HttpError(400, 'the body must be a JSON object');
      const title = typeof body.title === 'string' ? body.title.trim() : '';
      if (!title || title.length > MAX_TITLE) throw new HttpError(400, `a task needs a title of 1 to ${MAX_TITLE} characters`);
      if (typeof body.project !== 'string' || !store.project(body.project)) {
        throw new HttpError(400, 'a task needs the slug of a registered project');
      }
      const seconds = body.seconds === undefined || body.seconds === null ? DEFAULT_TASK_SECONDS : body.seconds;
      if (typeof seconds !== 'number' || !(seconds > 0) || seconds > MAX_TASK_SECONDS) {
        throw new HttpError(400, `seconds must be a number above 0 and at most ${MAX_TASK_SECONDS}`);
      }
      const task = {
        id: crypto.randomUUID(),
        kind: 'task',
        state: 'running',
        title,
        project: body.project,
        seconds,
        startedAt: new Date().toISOString(),
        finishedAt: null,
      };
      store.addTask(task);
      scheduleFinish(task);
      return sendJson(res, 201, store.entries().find((e) => e.id === task.id));
    }
    if (at === '/api/settings' && method === 'POST') {
      const body = await readJsonBody(req);
      const theme = body && typeof body === 'object' ? body.theme : undefined;
      if (theme !== null && !THEMES.includes(theme)) throw new HttpError(400, 'theme must be "light", "dark" or null');
      store.setTheme(theme);
      return sendJson(res, 200, { theme });
    }
    if (method === 'GET') {
      const name = at === '/' ? 'index.html' : at.slice(1);
      if (files.has(name)) return servePage(res, name);
    }
    if (API_PATHS.has(at)) {
      throw new HttpError(405, `${req.method} is not allowed here`);
    }
    throw new HttpError(404, `nothing at ${at}`);
  }

  // BOARD_LOG_REQUESTS=1 writes one line per request ("GET /api/work?project=x") to stdout, the board log.
  const logRequests = process.env.BOARD_LOG_REQUESTS === '1';

  const server = http.createServer((req, res) => {
    if (logRequests) process.stdout.write(`request ${req.method} ${req.url}\n`);
    if (!allowedHosts().includes(req.headers.host)) {
      return sendJson(res, 421, { error: 'misdirected request', message: 'this server answers only for its own address' });
    }
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      const origin = req.headers.origin;
      if (origin !== undefined && !allowedOrigins().includes(origin)) {
        return sendJson(res, 403, { error: 'forbidden', message: 'requests from another origin are refused' });
      }
    }
    let url;
    try {
      url = new URL(req.url, `http://127.0.0.1:${boundPort}`);
    } catch {
      return sendJson(res, 400, { error: 'bad request', message: 'the request address cannot be read' });
    }
    const versionAsked = url.pathname === '/api/version' && (req.method === 'GET' || req.method === 'HEAD');
    if (!versionAsked && !keyMatches(req.headers[KEY_HEADER], key)) {
      return sendJson(res, 401, { error: 'unauthorized', message: 'this board answers only its own app' });
    }
    route(req, res, url).catch((err) => {
      if (err instanceof HttpError) {
        if (err.status === 413) res.setHeader('Connection', 'close');
        sendJson(res, err.status, { error: http.STATUS_CODES[err.status], message: err.message });
      } else if (err instanceof StorageError) {
        log(`${req.method} ${url.pathname} not saved: ${err.message} (${err.code})`);
        const { status, body } = storageAnswer(err);
        if (!res.headersSent) sendJson(res, status, body);
      } else {
        log(`${req.method} ${url.pathname} failed: ${err.stack || err}`);
        if (!res.headersSent) sendJson(res, 500, { error: 'internal error', message: 'the board could not do that' });
      }
    });
  });
  server.headersTimeout = 10000;
  server.requestTimeout = 30000;

  function stop(signal) {
    updates.stop();
    for (const timer of timers.values()) clearTimeout(timer);
    timers.clear();
    store.stopRunning();
    let status = 0;
    try {
      store.save();
    } catch (err) {
      log(`could not write the board data: ${err.message}`);
      status = 1;
    }
    server.close();
    server.closeAllConnections();
    process.stdout.write(`board server stopped (${signal})\n`);
    return status;
  }

  return new Promise((resolve, reject) => {
    server.once('error', reject);
    const where = fd === null ? { port, host: '127.0.0.1', exclusive: true } : { fd };
    server.listen(where, () => {
      server.off('error', reject);
      boundPort = server.address().port;
      resolve({ server, port: boundPort, stop });
    });
  });
}

const isMain = process.argv[1] && fs.realpathSync(process.argv[1]) === fileURLToPath(import.meta.url);
if (isMain) {
  const { port } = parseArgs(process.argv.slice(2));
  const key = process.env.BRELL_OSK_BOARD_KEY || '';
  if (key.length < KEY_MIN_LENGTH) fatal(`BRELL_OSK_BOARD_KEY must hold a key of at least ${KEY_MIN_LENGTH} characters; not starting a board that anyone could use`, 2);
  let fd = null;
  if (process.env.BRELL_OSK_BOARD_FD) {
    if (!/^[0-9]{1,4}$/.test(process.env.BRELL_OSK_BOARD_FD)) fatal(`BRELL_OSK_BOARD_FD must be a descriptor number`, 2);
    fd = Number(process.env.BRELL_OSK_BOARD_FD);
  }
  // The key goes no further: not to the agents this board starts, nor to any other child.
  delete process.env.BRELL_OSK_BOARD_KEY;
  delete process.env.BRELL_OSK_BOARD_FD;
  let board;
  let unlock = () => {};
  try {
    unlock = await lockDataFolder('.');
  } catch (err) {
    if (err instanceof FolderTaken) fatal(err.message, 3);
    if (err instanceof LockPlanted) fatal(err.message, 4);
    // A folder that cannot hold a socket (some network file systems): the board runs, unguarded.
    log(`cannot lock the data folder: ${err.code || err.message}; running without the lock`);
  }
  try {
    board = await startBoard({ port, key, fd });
  } catch (err) {
    unlock();
    if (err instanceof StoreError) fatal(err.message, 1);
    if (err && err.syscall === 'listen') {
      const where = fd === null ? `127.0.0.1:${port}` : `the socket given as descriptor ${fd}`;
      fatal(`cannot listen on ${where}: ${err.code || err.message}`, 1);
    }
    fatal(`cannot start: ${err && err.message ? err.message : err}`, 1);
  }
  let stopping = false;
  const onSignal = (signal) => {
    if (stopping) return;
    stopping = true;
    const status = board.stop(signal);
    unlock();
    process.exit(status);
  };
  process.on('SIGTERM', () => onSignal('SIGTERM'));
  process.on('SIGINT', () => onSignal('SIGINT'));
  process.stdout.write(`board server ${VERSION} listening on http://127.0.0.1:${board.port}/ (data in ${process.cwd()})\n`);
}
