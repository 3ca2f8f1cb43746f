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
// running tasks, write the data and exit with status 0. One board per data
// folder: a second one exits with status 3 (see data_lock.mjs).

import { isUtf8 } from 'node:buffer';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs as parseArgv } from 'node:util';
import { FolderTaken, lockDataFolder } from './data_lock.mjs';
import { Store, StoreError, THEMES } from './store.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const PAGE_DIR = path.join(here, 'page');
const VERSION = JSON.parse(fs.readFileSync(path.join(here, 'package.json'), 'utf8')).version;

const BODY_LIMIT = 64 * 1024;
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

// `dir` holds the data; by default the working folder, named "." and not by its
// path, which may not be UTF-8 text.
export function startBoard({ port, dir = '.' }) {
  const store = new Store(dir, log);
  store.load();
  const files = pageFiles();
  const timers = new Map();
  let boundPort = port;

  const allowedHosts = () => [`127.0.0.1:${boundPort}`, `localhost:${boundPort}`];
  const allowedOrigins = () => allowedHosts().map((h) => `http://${h}`);

  function scheduleFinish(task) {
    const timer = setTimeout(() => {
      timers.delete(task.id);
      try {
        store.finishTask(task.id, 'done');
      } catch (err) {
        log(`could not write the board data: ${err.message}`);
      }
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
      return sendJson(res, 200, { bootDelayMs: bootDelay(), theme: store.theme() });
    }
    if (at === '/api/projects' && method === 'GET') {
      return sendJson(res, 200, store.projects());
    }
    if (at === '/api/work' && method === 'GET') {
      const project = url.searchParams.get('project');
      return sendJson(res, 200, { entries: store.entries(project === null ? undefined : project) });
    }
    if (at === '/api/running' && method === 'GET') {
      return sendJson(res, 200, store.running());
    }
    if (at === '/api/settings' && method === 'GET') {
      return sendJson(res, 200, { theme: store.theme() });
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
    route(req, res, url).catch((err) => {
      if (err instanceof HttpError) {
        if (err.status === 413) res.setHeader('Connection', 'close');
        sendJson(res, err.status, { error: http.STATUS_CODES[err.status], message: err.message });
      } else {
        log(`${req.method} ${url.pathname} failed: ${err.stack || err}`);
        if (!res.headersSent) sendJson(res, 500, { error: 'internal error', message: 'the board could not do that' });
      }
    });
  });
  server.headersTimeout = 10000;
  server.requestTimeout = 30000;

  function stop(signal) {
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
    server.listen({ port, host: '127.0.0.1', exclusive: true }, () => {
      server.off('error', reject);
      boundPort = server.address().port;
      resolve({ server, port: boundPort, stop });
    });
  });
}

const isMain = process.argv[1] && fs.realpathSync(process.argv[1]) === fileURLToPath(import.meta.url);
if (isMain) {
  const { port } = parseArgs(process.argv.slice(2));
  let board;
  let unlock = () => {};
  try {
    unlock = await lockDataFolder('.');
  } catch (err) {
    if (err instanceof FolderTaken) fatal(err.message, 3);
    // A folder that cannot hold a socket (some network file systems): the board runs, unguarded.
    log(`cannot lock the data folder: ${err.code || err.message}; running without the lock`);
  }
  try {
    board = await startBoard({ port });
  } catch (err) {
    unlock();
    if (err instanceof StoreError) fatal(err.message, 1);
    if (err && err.syscall === 'listen') fatal(`cannot listen on 127.0.0.1:${port}: ${err.code || err.message}`, 1);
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
