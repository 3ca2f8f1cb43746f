// The board server as the app uses it: a real process in a temporary working
// folder, reached over HTTP on 127.0.0.1.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';
import { childEnv, KEY_HEADER, mkfifo, newKey, PAGE_DIR, request, SERVER, sparseFile, startServer, tempDir, until } from './helpers.mjs';

async function board(t, options = {}) {
  const root = tempDir(t);
  const cwd = path.join(root, 'data');
  const home = path.join(root, 'home');
  fs.mkdirSync(cwd);
  fs.mkdirSync(home);
  const server = await startServer(t, { cwd, home, ...options });
  return { root, cwd, home, ...server };
}

function dataFile(cwd) {
  return JSON.parse(fs.readFileSync(path.join(cwd, 'board-data.json'), 'utf8'));
}

test('answers version, projects and work; registers folders', async (t) => {
  const b = await board(t, { portVia: 'env', env: { BRELL_OSK_APP_VERSION: '3.4.5' } });

  const version = await request(b.port, { path: '/api/version' });
  assert.equal(version.status, 200);
  assert.equal(typeof version.json.version, 'string');
  assert.equal(version.json.app, '3.4.5');
  assert.deepEqual((await request(b.port, { path: '/api/projects' })).json, []);
  assert.deepEqual((await request(b.port, { path: '/api/work' })).json, { entries: [] });

  const alpha = path.join(b.root, 'Alpha Project');
  const twin = path.join(b.root, 'other', 'Alpha Project');
  const file = path.join(b.root, 'notes.txt');
  fs.mkdirSync(alpha);
  fs.mkdirSync(twin, { recursive: true });
  fs.writeFileSync(file, 'x');
  fs.symlinkSync(alpha, path.join(b.root, 'alpha-link'));

  const register = (body, headers) =>
    request(b.port, { method: 'POST', path: '/api/projects/register', body, headers });

  const first = await register({ path: alpha });
  assert.equal(first.status, 201);
  assert.deepEqual(first.json, { slug: 'alpha-project', name: 'Alpha Project', path: alpha });

  // The same folder, however it is written, is the same project.
  for (const again of [alpha, alpha + '/', path.join(b.root, 'alpha-link')]) {
    const answer = await register({ path: again });
    assert.ok(answer.status >= 200 && answer.status < 300, again);
    assert.equal(answer.json.slug, 'alpha-project', again);
  }
  const second = await register({ path: twin });
  assert.equal(second.status, 201);
  assert.equal(second.json.slug, 'alpha-project-2');

  const refusals = [
    { name: 'relative path', body: { path: 'Alpha Project' } },
    { name: 'missing folder', body: { path: path.join(b.root, 'gone') } },
    { name: 'a file', body: { path: file } },
    { name: 'no path', body: {} },
    { name: 'path not text', body: { path: 7 } },
    { name: 'bad JSON', body: '{"path": ' },
    { name: 'JSON not an object', body: 'null' },
    { name: 'not JSON content', body: JSON.stringify({ path: alpha }), headers: { 'Content-Type': 'text/plain' } },
    { name: 'body too large', body: { path: alpha, pad: 'x'.repeat(70 * 1024) } },
  ];
  for (const c of refusals) {
    const answer = await register(c.body, c.headers);
    assert.ok(answer.status >= 400 && answer.status < 500, `${c.name}: ${answer.status}`);
    assert.equal(typeof answer.json.message, 'string', c.name);
  }

  const projects = (await request(b.port, { path: '/api/projects' })).json;
  assert.deepEqual(
    projects.map((p) => [p.slug, p.path]),
    [
      ['alpha-project', alpha],
      ['alpha-project-2', twin],
    ],
  );
});

test('runs a task from running to done, filtered by project', async (t) => {
  const b = await board(t);
  const folders = ['one', 'two'].map((name) => path.join(b.root, name));
  for (const folder of folders) {
    fs.mkdirSync(folder);
    await request(b.port, { method: 'POST', path: '/api/projects/register', body: { path: folder } });
  }
  const post = (body) => request(b.port, { method: 'POST', path: '/api/tasks', body });

  const started = await post({ title: 'Write the report', project: 'one', seconds: 0.4 });
  assert.equal(started.status, 201);
  assert.equal(started.json.kind, 'task');
  assert.equal(started.json.state, 'running');
  assert.equal(started.json.project, 'one');

  const work = async (query = '') => (await request(b.port, { path: '/api/work' + query })).json.entries;
  assert.deepEqual(
    (await work('?project=one')).map((e) => [e.id, e.state]),
    [[started.json.id, 'running']],
  );
  assert.deepEqual(await work('?project=two'), []);
  assert.deepEqual(await work('?project=nobody'), []);
  assert.equal((await work()).length, 1);

  const done = await until(async () => (await work('?project=one'))[0].state === 'done');
  assert.ok(done, 'the task did not finish');
  assert.equal(dataFile(b.cwd).tasks[0].state, 'done');

  for (const body of [
    { project: 'one', seconds: 1 },
    { title: '   ', project: 'one' },
    { title: 'x', project: 'nobody' },
    { title: 'x', seconds: 1 },
    { title: 'x', project: 'one', seconds: -1 },
    { title: 'x', project: 'one', seconds: 0 },
    { title: 'x', project: 'one', seconds: '5' },
    { title: 'x', project: 'one', seconds: 1e9 },
  ]) {
    const answer = await post(body);
    assert.equal(answer.status, 400, JSON.stringify(body));
  }
  assert.equal((await work()).length, 1);
});

test('sums up the running work of every project, the latest finishes and whether anything changed', async (t) => {
  const b = await board(t);
  for (const name of ['Alpha', 'beta']) {
    fs.mkdirSync(path.join(b.root, name));
    await request(b.port, { method: 'POST', path: '/api/projects/register', body: { path: path.join(b.root, name) } });
  }
  const summary = async () => (await request(b.port, { path: '/api/running' })).json;
  const post = (body) => request(b.port, { method: 'POST', path: '/api/tasks', body });

  const empty = await summary();
  assert.deepEqual([empty.running, empty.finished, empty.lastFinished], [[], 0, []]);
  // Reading changes nothing.
  assert.equal((await summary()).revision, empty.revision);

  const long = (await post({ title: 'Fix login', project: 'alpha', seconds: 600 })).json;
  const quick = (await post({ title: 'Tidy', project: 'beta', seconds: 0.2 })).json;
  const both = await summary();
  assert.ok(both.revision > empty.revision);
  assert.deepEqual(
    both.running.map((e) => [e.id, e.title, e.project, e.projectName, e.state]),
    [
      [long.id, 'Fix login', 'alpha', 'Alpha', 'running'],
      [quick.id, 'Tidy', 'beta', 'beta', 'running'],
    ],
  );

  // A task that finished between two looks is still named, with the count of finishes since the start.
  assert.ok(await until(async () => (await summary()).finished === 1), 'the quick task did not finish');
  const after = await summary();
  assert.ok(after.revision > both.revision);
  assert.deepEqual(after.running.map((e) => e.id), [long.id]);
  assert.deepEqual(after.lastFinished.map((e) => [e.id, e.title, e.projectName, e.state]), [[quick.id, 'Tidy', 'beta', 'done']]);

  // Only the latest finishes are kept; the count goes on.
  for (let i = 0; i < 12; i += 1) await post({ title: `job ${i}`, project: 'beta', seconds: 0.05 });
  assert.ok(await until(async () => (await summary()).finished === 13), 'the jobs did not finish');
  const many = await summary();
  assert.equal(many.lastFinished.length, 10);
  assert.deepEqual(new Set(many.lastFinished.map((e) => e.title)), new Set([...Array(10).keys()].map((i) => `job ${i + 2}`)));
  assert.equal((await request(b.port, { method: 'POST', path: '/api/running', body: {} })).status, 405);
});

test('refuses requests for another host or from another origin', async (t) => {
  const b = await board(t);
  const folder = path.join(b.root, 'proj');
  fs.mkdirSync(folder);

  for (const [host, status] of [
    [`127.0.0.1:${b.port}`, 200],
    [`localhost:${b.port}`, 200],
    [`attacker.example:${b.port}`, 421],
    [`127.0.0.1:${b.port + 1}`, 421],
    ['127.0.0.1', 421],
    [`localhost.attacker.example:${b.port}`, 421],
  ]) {
    const answer = await request(b.port, { path: '/api/projects', headers: { Host: host } });
    assert.equal(answer.status, status, host);
  }

  for (const [origin, ok] of [
    ['http://attacker.example', false],
    ['null', false],
    [`http://127.0.0.1:${b.port + 1}`, false],
    [`https://127.0.0.1:${b.port}`, false],
    [`http://localhost:${b.port}`, true],
    [`http://127.0.0.1:${b.port}`, true],
  ]) {
    const answer = await request(b.port, {
      method: 'POST',
      path: '/api/projects/register',
      body: { path: folder },
      headers: { Origin: origin },
    });
    assert.equal(answer.status < 300, ok, `${origin}: ${answer.status}`);
    if (!ok) assert.equal(answer.status, 403, origin);
  }
  // Only the accepted requests registered anything.
  assert.equal((await request(b.port, { path: '/api/projects' })).json.length, 1);
});

test('listens on 127.0.0.1 only', async (t) => {
  const b = await board(t);
  const refused = (host) =>
    new Promise((resolve) => {
      const socket = net.connect({ host, port: b.port });
      socket.once('connect', () => {
        socket.destroy();
        resolve(false);
      });
      socket.once('error', () => resolve(true));
    });
  assert.equal(await refused('127.0.0.1'), false);
  assert.equal(await refused('127.0.0.2'), true);
  assert.equal(await refused('::1'), true);
});

test('SIGTERM and SIGINT end the server with status 0 and keep the data', async (t) => {
  for (const signal of ['SIGTERM', 'SIGINT']) {
    const b = await board(t);
    const folder = path.join(b.root, 'proj');
    fs.mkdirSync(folder);
    await request(b.port, { method: 'POST', path: '/api/projects/register', body: { path: folder } });
    await request(b.port, { method: 'POST', path: '/api/tasks', body: { title: 'long', project: 'proj', seconds: 600 } });

    assert.deepEqual(await b.stop(signal), { code: 0, signal: null }, signal);
    const data = dataFile(b.cwd);
    assert.deepEqual(data.projects.map((p) => p.slug), ['proj'], signal);
    // The task ran in this server; it is stopped with it, never left running.
    assert.deepEqual(data.tasks.map((task) => task.state), ['stopped'], signal);
    assert.deepEqual(
      fs.readdirSync(b.cwd).filter((n) => n.includes('.tmp')),
      [],
      `${signal}: temporary file left behind`,
    );

    const again = await startServer(t, { cwd: b.cwd, home: b.home });
    assert.deepEqual((await request(again.port, { path: '/api/projects' })).json.map((p) => p.slug), ['proj']);
    assert.equal((await request(again.port, { path: '/api/work' })).json.entries[0].state, 'stopped');
    await again.stop();
  }
});

test('a board killed while its work runs finds that work stopped when it starts again', async (t) => {
  const b = await board(t);
  const folder = path.join(b.root, 'proj');
  fs.mkdirSync(folder);
  await request(b.port, { method: 'POST', path: '/api/projects/register', body: { path: folder } });
  const long = (await request(b.port, { method: 'POST', path: '/api/tasks', body: { title: 'long', project: 'proj', seconds: 600 } })).json;
  const quick = (await request(b.port, { method: 'POST', path: '/api/tasks', body: { title: 'quick', project: 'proj', seconds: 0.05 } })).json;
  const deadline = Date.now() + 10000;
  while ((await request(b.port, { path: '/api/work' })).json.entries.find((e) => e.id === quick.id).state !== 'done') {
    assert.ok(Date.now() < deadline, 'the quick task never finished');
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.deepEqual(await b.stop('SIGKILL'), { code: null, signal: 'SIGKILL' });
  assert.equal(dataFile(b.cwd).tasks.find((task) => task.id === long.id).state, 'running', 'no chance to write at SIGKILL');

  // Work of another kind of board, left under way in the same folder.
  const data = dataFile(b.cwd);
  data.tasks.push({ id: 'p1', kind: 'task', state: 'publishing', title: 'publishing', project: 'proj', startedAt: '2024-01-01T00:00:00Z' });
  fs.writeFileSync(path.join(b.cwd, 'board-data.json'), JSON.stringify(data));

  const again = await startServer(t, { cwd: b.cwd, home: b.home });
  const states = (await request(again.port, { path: '/api/work' })).json.entries.map((e) => [e.title, e.state]);
  assert.deepEqual(states, [['long', 'stopped'], ['quick', 'done'], ['publishing', 'stopped']]);
  const onDisk = dataFile(b.cwd).tasks;
  assert.deepEqual(onDisk.map((task) => task.state), ['stopped', 'done', 'stopped'], 'written at once');
  for (const task of [onDisk[0], onDisk[2]]) assert.ok(!Number.isNaN(Date.parse(task.finishedAt)), task.title);
  await again.stop();
});

test('a data file left by a crash or damaged on disk', async (t) => {
  const root = tempDir(t);
  const home = path.join(root, 'home');
  fs.mkdirSync(home);

  // A crash left a task marked running: it comes back stopped.
  const crashed = path.join(root, 'crashed');
  fs.mkdirSync(crashed);
  const task = { id: 'a1', kind: 'task', state: 'running', title: 'was running', project: 'p', startedAt: '2024-01-01T00:00:00Z' };
  fs.writeFileSync(
    path.join(crashed, 'board-data.json'),
    JSON.stringify({ projects: [{ slug: 'p', name: 'p', path: root }], tasks: [task] }),
  );
  let b = await startServer(t, { cwd: crashed, home });
  assert.equal((await request(b.port, { path: '/api/work?project=p' })).json.entries[0].state, 'stopped');
  await b.stop();

  // Damaged files are moved aside, whole, and the board starts empty.
  for (const damaged of ['{"projects": [', '[]', '{"projects": "no", "tasks": []}']) {
    const cwd = fs.mkdtempSync(path.join(root, 'damaged-'));
    fs.writeFileSync(path.join(cwd, 'board-data.json'), damaged);
    b = await startServer(t, { cwd, home });
    assert.deepEqual((await request(b.port, { path: '/api/projects' })).json, [], damaged);
    assert.match(b.out.stderr, /moved it to/, damaged);
    const aside = fs.readdirSync(cwd).filter((n) => n.startsWith('board-data.json.corrupt-'));
    assert.equal(aside.length, 1, damaged);
    assert.equal(fs.readFileSync(path.join(cwd, aside[0]), 'utf8'), damaged);
    assert.equal((await b.stop()).code, 0);
    assert.deepEqual(dataFile(cwd).projects, [], damaged);
  }
});

test('serves the page with its loading picture, search field and routes', async (t) => {
  const b = await board(t, { env: { BOARD_BOOT_DELAY_MS: '1500' } });
  const page = await request(b.port, { path: '/?project=alpha' });
  assert.equal(page.status, 200);
  assert.match(page.headers['content-type'], /^text\/html/);
  assert.match(page.headers['content-security-policy'], /default-src 'self'/);
  for (const piece of ['id="boot-picture"', 'class="bp-cap"', 'type="search"', 'Open folder…', 'data-boot-delay-ms="1500"']) {
    assert.ok(page.text.includes(piece), piece);
  }

  const script = await request(b.port, { path: '/app.js' });
  assert.equal(script.status, 200);
  for (const route of ['#/cockpit', '#/cockpit/work', '#/cockpit/new', '#/ledger', '#/knowledge', '#/cockpit/settings', '#/cockpit/settings/check']) {
    assert.ok(script.text.includes(`'${route}'`), route);
  }
  for (const piece of ['data-screen', 'hashchange', 'messageHandlers', "'open-folder'", "'/api/tasks'"]) {
    assert.ok(script.text.includes(piece), piece);
  }

  // Nothing is loaded from elsewhere.
  for (const name of fs.readdirSync(PAGE_DIR)) {
    assert.doesNotMatch(fs.readFileSync(path.join(PAGE_DIR, name), 'utf8'), /(https?:)?\/\/[a-z0-9.-]+\.[a-z]{2,}/i, name);
  }

  // Only the page's own files are served.
  for (const at of ['/server.mjs', '/../server.mjs', '/%2e%2e/server.mjs', '/page/index.html', '/..%2fserver.mjs', '/package.json']) {
    assert.equal((await request(b.port, { path: at })).status, 404, at);
  }
});

test('a link planted at the temporary data file name is not followed', async (t) => {
  const b = await board(t);
  const victim = path.join(b.root, 'victim.txt');
  fs.writeFileSync(victim, 'keep me');
  fs.symlinkSync(victim, path.join(b.cwd, `board-data.json.tmp.${b.pid}`));
  const folder = path.join(b.root, 'proj');
  fs.mkdirSync(folder);

  const registered = await request(b.port, { method: 'POST', path: '/api/projects/register', body: { path: folder } });
  assert.equal(registered.status, 201);
  assert.equal((await request(b.port, { method: 'POST', path: '/api/settings', body: { theme: 'dark' } })).status, 200);
  assert.equal(fs.readFileSync(victim, 'utf8'), 'keep me');
  assert.equal(dataFile(b.cwd).settings.theme, 'dark');
  assert.deepEqual(dataFile(b.cwd).projects.map((p) => p.slug), ['proj']);
  assert.equal((await b.stop()).code, 0);
  assert.equal(fs.readFileSync(victim, 'utf8'), 'keep me');
});

test('a named pipe, a device or a huge file at the data file: set aside, the board starts empty', async (t) => {
  const root = tempDir(t);
  const home = path.join(root, 'home');
  const folder = path.join(root, 'proj');
  fs.mkdirSync(home);
  fs.mkdirSync(folder);
  for (const [kind, make] of [
    ['a named pipe', (file) => mkfifo(file)],
    ['a link to /dev/zero', (file) => fs.symlinkSync('/dev/zero', file)],
    ['a 3 GB file', (file) => sparseFile(file, 3 * 1024 ** 3)],
  ]) {
    const cwd = fs.mkdtempSync(path.join(root, 'data-'));
    const file = path.join(cwd, 'board-data.json');
    make(file);
    const planted = fs.lstatSync(file).ino;

    const b = await startServer(t, { cwd, home });
    assert.match(b.out.stderr, /moved it to/, kind);
    const aside = fs.readdirSync(cwd).filter((n) => n.startsWith('board-data.json.corrupt-'));
    assert.equal(aside.length, 1, kind);
    assert.equal(fs.lstatSync(path.join(cwd, aside[0])).ino, planted, kind);
    const registered = await request(b.port, { method: 'POST', path: '/api/projects/register', body: { path: folder } });
    assert.equal(registered.status, 201, kind);
    assert.equal((await b.stop()).code, 0, kind);
    assert.deepEqual(dataFile(cwd).projects.map((p) => p.slug), ['proj'], kind);
  }
});

test('a data folder whose path is not UTF-8 keeps every change', async (t) => {
  const root = tempDir(t);
  const home = path.join(root, 'home');
  fs.mkdirSync(home);
  // "café" in Latin-1: the byte 0xE9 alone is not UTF-8.
  const odd = Buffer.concat([Buffer.from(`${root}/caf`), Buffer.from([0xe9])]);
  fs.mkdirSync(Buffer.concat([odd, Buffer.from('/inside')]), { recursive: true });
  // The server is started in the odd folder through a link, as Node cannot
  // name it; the kernel reports the folder's real path all the same.
  const cwd = path.join(root, 'data');
  fs.symlinkSync(odd, cwd);
  const folder = path.join(root, 'proj');
  fs.mkdirSync(folder);
  const b = await startServer(t, { cwd, home });

  const post = (at, body) => request(b.port, { method: 'POST', path: at, body });
  assert.equal((await post('/api/projects/register', { path: folder })).status, 201);
  assert.equal((await post('/api/settings', { theme: 'light' })).status, 200);
  // A folder whose real path is not text cannot be stored as text: refused, plainly.
  fs.symlinkSync(Buffer.concat([odd, Buffer.from('/inside')]), path.join(root, 'inside-link'));
  const refused = await post('/api/projects/register', { path: path.join(root, 'inside-link') });
  assert.equal(refused.status, 400);
  assert.match(refused.json.message, /UTF-8/);

  assert.equal((await b.stop()).code, 0);
  const saved = JSON.parse(fs.readFileSync(Buffer.concat([odd, Buffer.from('/board-data.json')]), 'utf8'));
  assert.deepEqual(saved.projects.map((p) => p.path), [folder]);
  assert.equal(saved.settings.theme, 'light');
});

test('one board per data folder: a second one exits with status 3, and a lock left by a crash is taken over', async (t) => {
  const b = await board(t);
  const runSecond = () =>
    spawnSync(process.execPath, [SERVER, '--no-open', '--port', '0'], {
      cwd: b.cwd,
      env: childEnv(b.home, { BRELL_OSK_BOARD_KEY: newKey() }),
      encoding: 'utf8',
      timeout: 20000,
    });
  const first = path.join(b.root, 'first');
  fs.mkdirSync(first);
  await request(b.port, { method: 'POST', path: '/api/projects/register', body: { path: first } });

  const second = runSecond();
  assert.equal(second.status, 3, second.stderr);
  assert.match(second.stderr, /another board already uses the data folder/);
  assert.doesNotMatch(second.stdout, /listening/);
  // The first board still runs, and its data holds what it was given.
  const other = path.join(b.root, 'other');
  fs.mkdirSync(other);
  await request(b.port, { method: 'POST', path: '/api/projects/register', body: { path: other } });
  assert.deepEqual(await b.stop(), { code: 0, signal: null });
  assert.deepEqual(dataFile(b.cwd).projects.map((p) => p.slug), ['first', 'other']);
  assert.equal(fs.existsSync(path.join(b.cwd, 'board.lock')), false, 'a clean stop gives the lock back');

  // kill -9 leaves the socket's name behind; the next board takes it over, and keeps the lock.
  const crashed = await startServer(t, { cwd: b.cwd, home: b.home });
  assert.deepEqual(await crashed.stop('SIGKILL'), { code: null, signal: 'SIGKILL' });
  assert.equal(fs.lstatSync(path.join(b.cwd, 'board.lock')).isSocket(), true);
  const next = await startServer(t, { cwd: b.cwd, home: b.home });
  assert.deepEqual((await request(next.port, { path: '/api/projects' })).json.map((p) => p.slug), ['first', 'other']);
  assert.equal(runSecond().status, 3);
  await next.stop();

  // Two boards started at once on a stale lock: exactly one runs.
  const again = await startServer(t, { cwd: b.cwd, home: b.home });
  await again.stop('SIGKILL');
  const racers = [0, 1, 2].map(() =>
    spawn(process.execPath, [SERVER, '--no-open', '--port', '0'], {
      cwd: b.cwd,
      env: childEnv(b.home, { BRELL_OSK_BOARD_KEY: newKey() }),
      stdio: ['ignore', 'pipe', 'pipe'],
    }),
  );
  t.after(() => racers.forEach((c) => c.exitCode === null && c.signalCode === null && c.kill('SIGKILL')));
  const outs = racers.map((c) => {
    const o = { text: '' };
    c.stdout.setEncoding('utf8').on('data', (d) => (o.text += d));
    return o;
  });
  await until(() => racers.filter((c) => c.exitCode === 3).length === 2, { timeout: 15000 });
  await new Promise((r) => setTimeout(r, 300));
  const running = racers.filter((c) => c.exitCode === null);
  assert.equal(running.length, 1);
  assert.equal(outs.filter((o) => o.text.includes('listening on')).length, 1);
  const ended = new Promise((resolve) => running[0].once('exit', resolve));
  running[0].kill('SIGTERM');
  assert.equal(await ended, 0);
});

test('command line: --port N and --port=N over BOARD_PORT; anything else is refused with status 2', async (t) => {
  // --port=N wins over a BOARD_PORT that would not even parse.
  const b = await board(t, { portVia: 'inline', env: { BOARD_PORT: 'not a port' } });
  assert.equal((await request(b.port, { path: '/api/version' })).status, 200);
  assert.equal((await b.stop()).code, 0);

  const cases = [
    [['--port'], '--port needs a value'],
    [['--no-open', '--port'], '--port needs a value'],
    [['--port', '65536'], '--port must be a port number, not "65536"'],
    [['--port='], '--port must be a port number, not ""'],
    [['--port', '--no-open'], '--port must be a port number, not "--no-open"'],
    [['--port=-1'], '--port must be a port number, not "-1"'],
    [['--no-open=yes'], 'unknown argument "--no-open=yes"'],
    [['--ports', '1'], 'unknown argument "--ports"'],
    [['-p', '80'], 'unknown argument "-p"'],
    [['-xp'], 'unknown argument "-xp"'],
    [['--port', '0', 'extra'], 'unknown argument "extra"'],
    [['--', '--port', '0'], 'unknown argument "--"'],
    [['-'], 'unknown argument "-"'],
    [[], 'BOARD_PORT must be a port number, not "x"', { BOARD_PORT: 'x' }],
  ];
  for (const [args, message, env = {}] of cases) {
    const run = spawnSync(process.execPath, [SERVER, ...args], { cwd: b.cwd, env: childEnv(b.home, env), encoding: 'utf8', timeout: 20000 });
    assert.equal(run.status, 2, `${args.join(' ')}: ${run.stderr}`);
    assert.equal(run.stderr, `board: ${message}\n`, args.join(' '));
    assert.equal(run.stdout, '', args.join(' '));
  }
});

test('only requests with the key of this launch get in; the version answers anyone', async (t) => {
  const b = await board(t);
  const folder = path.join(b.root, 'p');
  fs.mkdirSync(folder);
  const routes = [
    ['GET', '/'],
    ['GET', '/app.js'],
    ['GET', '/api/boot'],
    ['GET', '/api/projects'],
    ['GET', '/api/work'],
    ['GET', '/api/settings'],
    ['POST', '/api/projects/register', { path: folder }],
    ['POST', '/api/tasks', { title: 't', project: 'p' }],
    ['POST', '/api/settings', { theme: 'dark' }],
    ['GET', '/nothing-here'],
    ['HEAD', '/api/projects'],
  ];
  const wrong = [null, '', b.key.slice(0, -1), b.key + '0', b.key.toUpperCase(), newKey()];
  for (const [method, at, body] of routes) {
    for (const key of wrong) {
      const answer = await request(b.port, { method, path: at, body, key });
      assert.equal(answer.status, 401, `${method} ${at} with ${JSON.stringify(key)}`);
      if (method !== 'HEAD') assert.equal(typeof answer.json.message, 'string');
    }
  }
  // Nothing of the refused requests was done.
  assert.deepEqual((await request(b.port, { path: '/api/projects' })).json, []);
  assert.deepEqual((await request(b.port, { path: '/api/work' })).json, { entries: [] });
  assert.equal((await request(b.port, { path: '/api/settings' })).json.theme, null);

  assert.equal((await request(b.port, { path: '/api/version', key: null })).status, 200);
  assert.equal((await request(b.port, { path: '/' })).status, 200);
  assert.equal((await request(b.port, { method: 'POST', path: '/api/projects/register', body: { path: folder } })).status, 201);
  assert.ok(!fs.readFileSync(`/proc/${b.pid}/cmdline`, 'utf8').includes(b.key), 'the key is not on the command line');
  assert.ok(!b.out.stdout.includes(b.key) && !b.out.stderr.includes(b.key), 'the key is never logged');
});

test('without a key of its own the server does not start', async (t) => {
  const root = tempDir(t);
  for (const key of [undefined, '', 'short']) {
    const run = spawnSync(process.execPath, [SERVER, '--no-open', '--port', '0'], {
      cwd: root,
      env: childEnv(root, { BRELL_OSK_BOARD_KEY: key }),
      encoding: 'utf8',
      timeout: 20000,
    });
    assert.equal(run.status, 2, String(key));
    assert.match(run.stderr, /BRELL_OSK_BOARD_KEY/);
    assert.equal(fs.existsSync(path.join(root, 'board.lock')), false);
  }
});

test('takes the listening socket it is given as a descriptor', async (t) => {
  const root = tempDir(t);
  const listener = net.createServer();
  await new Promise((resolve) => listener.listen({ port: 0, host: '127.0.0.1' }, resolve));
  t.after(() => listener.close());
  const { port } = listener.address();
  const key = newKey();
  const child = spawn(process.execPath, [SERVER, '--no-open', '--port', String(port)], {
    cwd: root,
    env: childEnv(root, { BRELL_OSK_BOARD_KEY: key, BRELL_OSK_BOARD_FD: '3' }),
    stdio: ['ignore', 'pipe', 'pipe', listener._handle.fd],
  });
  t.after(() => child.exitCode === null && child.kill('SIGKILL'));
  let out = '';
  child.stdout.setEncoding('utf8').on('data', (d) => (out += d));
  await until(() => out.includes('listening on'), { timeout: 10000 });
  listener.close();
  assert.equal((await request(port, { path: '/api/projects', key })).status, 200);
  assert.equal((await request(port, { path: '/api/projects', key: null })).status, 401);
  const ended = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  assert.equal(await ended, 0);
});

test('a lock name that holds something else than a socket keeps the board from starting', async (t) => {
  const root = tempDir(t);
  const makers = {
    file: (at) => fs.writeFileSync(at, ''),
    folder: (at) => fs.mkdirSync(at),
    'dangling link': (at) => fs.symlinkSync(path.join(root, 'nowhere'), at),
    fifo: (at) => mkfifo(at),
  };
  for (const [kind, make] of Object.entries(makers)) {
    const cwd = path.join(root, kind.replace(' ', '-'));
    fs.mkdirSync(cwd);
    const lock = path.join(cwd, 'board.lock');
    make(lock);
    const run = spawnSync(process.execPath, [SERVER, '--no-open', '--port', '0'], {
      cwd,
      env: childEnv(root, { BRELL_OSK_BOARD_KEY: newKey() }),
      encoding: 'utf8',
      timeout: 20000,
    });
    assert.equal(run.status, 4, `${kind}: ${run.stderr}`);
    assert.ok(run.stderr.includes(`${lock} is not a socket`), `${kind}: ${run.stderr}`);
    assert.doesNotMatch(run.stdout, /listening/);
    assert.equal(fs.existsSync(path.join(cwd, 'board-data.json')), false, kind);
  }
});
