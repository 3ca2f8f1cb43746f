// Shared helpers for the tests of the board server and the CLI: temporary
// folders, a free port, real child processes and raw HTTP requests.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const CLI = path.join(repo, 'resources', 'brell-osk', 'index.mjs');
export const SERVER = path.join(repo, 'resources', 'brell-osk', 'board', 'packages', 'board', 'server.mjs');
export const PAGE_DIR = path.join(path.dirname(SERVER), 'page');

// A temporary folder, resolved (so it is canonical), removed after the test.
export function tempDir(t, prefix = 'brell-osk-test-') {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// The environment of a child: a temporary HOME, nothing from the caller's Node options.
export function childEnv(home, extra = {}) {
  const env = { ...process.env, HOME: home, ...extra };
  delete env.NODE_OPTIONS;
  delete env.NODE_PATH;
  delete env.BRELL_OSK_HOME;
  delete env.BOARD_PORT;
  for (const [key, value] of Object.entries(extra)) {
    if (value === undefined) delete env[key];
    else env[key] = value;
  }
  return env;
}

// The key each started server was given, by port: `request` sends it unless told otherwise.
const keys = new Map();
export const KEY_HEADER = 'X-Brell-Board-Key';
export const newKey = () => crypto.randomBytes(32).toString('hex');

export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function collect(child) {
  const out = { stdout: '', stderr: '' };
  child.stdout.setEncoding('utf8').on('data', (d) => (out.stdout += d));
  child.stderr.setEncoding('utf8').on('data', (d) => (out.stderr += d));
  return out;
}

function exited(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve({ code: child.exitCode, signal: child.signalCode });
    else child.once('exit', (code, signal) => resolve({ code, signal }));
  });
}

// Starts the board server in `cwd` and waits for its start line.
// `portVia` "arg" passes --port N, "inline" --port=N, "env" BOARD_PORT;
// `server` runs another copy of the server (one inside a bundle).
export async function startServer(t, { cwd, home, env = {}, portVia = 'arg', server = SERVER }) {
  const port = await freePort();
  const args = [server, '--no-open'];
  const key = newKey();
  const extra = { BRELL_OSK_BOARD_KEY: key, ...env };
  if (portVia === 'arg') args.push('--port', String(port));
  else if (portVia === 'inline') args.push(`--port=${port}`);
  else extra.BOARD_PORT = String(port);
  const child = spawn(process.execPath, args, { cwd, env: childEnv(home, extra), stdio: ['ignore', 'pipe', 'pipe'] });
  const out = collect(child);
  const done = exited(child);
  t.after(() => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  });
  const deadline = Date.now() + 10000;
  while (!out.stdout.includes('listening on')) {
    if (child.exitCode !== null) assert.fail(`the board server ended early: ${out.stderr}`);
    if (Date.now() > deadline) assert.fail(`the board server did not start: ${out.stderr}`);
    await new Promise((r) => setTimeout(r, 20));
  }
  keys.set(port, key);
  return {
    port,
    key,
    pid: child.pid,
    out,
    // Sends a signal and resolves with the exit { code, signal }.
    stop: async (signal = 'SIGTERM') => {
      child.kill(signal);
      return done;
    },
  };
}

// One HTTP request with full control of the headers (fetch cannot set Host).
// It carries the server's key unless `key` is null (or another text).
export function request(port, { method = 'GET', path: at = '/', headers = {}, body, host = '127.0.0.1', key } = {}) {
  return new Promise((resolve, reject) => {
    const given = key === undefined ? keys.get(port) : key;
    const hdrs = { Host: `127.0.0.1:${port}`, ...(given == null ? {} : { [KEY_HEADER]: given }), ...headers };
    let payload;
    if (body !== undefined) {
      payload = Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
      if (!Object.keys(hdrs).some((h) => h.toLowerCase() === 'content-type')) hdrs['Content-Type'] = 'application/json';
      hdrs['Content-Length'] = payload.length;
    }
    const req = http.request({ host, port, method, path: at, headers: hdrs, setHost: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let json;
        try {
          json = JSON.parse(text);
        } catch {
          json = undefined;
        }
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
    });
    req.on('error', reject);
    req.end(payload);
  });
}

// Runs the CLI to its end. `json` is the answer when standard output is exactly
// one JSON object (and a line feed), otherwise undefined. `preload` names a
// module Node loads before the CLI. A CLI that hangs is killed after `guard`
// milliseconds (a safety net, not a measure) and answers status null. `cli`
// runs another copy of the CLI (one inside a bundle).
export async function runCli(args, env, { preload, guard = 60000, cli = CLI } = {}) {
  const node = preload ? ['--import', pathToFileURL(preload).href] : [];
  const child = spawn(process.execPath, [...node, cli, ...args], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
    timeout: guard,
    killSignal: 'SIGKILL',
  });
  const out = collect(child);
  const code = await new Promise((resolve) => child.once('close', (status) => resolve(status)));
  let json;
  if (/^\{.*\}\n$/s.test(out.stdout) && !out.stdout.slice(0, -1).includes('\n')) {
    try {
      json = JSON.parse(out.stdout);
    } catch {
      json = undefined;
    }
  }
  return { status: code, stdout: out.stdout, stderr: out.stderr, json };
}

// Makes a named pipe (nobody writes to it: opening it for reading blocks).
export function mkfifo(file) {
  const made = spawnSync('mkfifo', [file]);
  assert.equal(made.status, 0, `mkfifo ${file}: ${made.stderr}`);
}

// A sparse file of `size` bytes: huge on paper, nothing on disk.
export function sparseFile(file, size) {
  const fd = fs.openSync(file, 'w');
  fs.ftruncateSync(fd, size);
  fs.closeSync(fd);
}

export async function until(check, { timeout = 5000, every = 50 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) return value;
    await new Promise((r) => setTimeout(r, every));
  }
}
