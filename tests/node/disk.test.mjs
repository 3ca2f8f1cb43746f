// The board server on a disk that fills up and in a folder that cannot be
// written: it keeps serving, refuses and takes back every change it cannot
// save, says why, and its data file keeps everything that was saved.
//
// The full disk is a small tmpfs of the test's own, which needs root; where
// mounting is refused (an ordinary user) those tests are skipped. The read-only
// folder is a tmpfs remounted read-only as root, and a folder without write
// permission otherwise.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { request, startServer, until } from './helpers.mjs';

const DATA = 'board-data.json';
const isRoot = process.getuid() === 0;

function mount(args) {
  return spawnSync('mount', args, { encoding: 'utf8' });
}

// A temporary folder for one test; what the test mounts in it is unmounted and
// a folder it made read-only writable again before it is removed.
function workspace(t) {
  const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'brell-osk-disk-')));
  const undo = [];
  t.after(() => {
    for (const step of undo.reverse()) step();
    fs.rmSync(root, { recursive: true, force: true });
  });
  return { root, undo };
}

// A tmpfs of `kb` kilobytes at a new folder; null (and the test skipped)
// where this account may not mount.
function smallDisk(t, space, name = 'disk', kb = 512) {
  const dir = path.join(space.root, name);
  fs.mkdirSync(dir);
  const made = mount(['-t', 'tmpfs', '-o', `size=${kb}k,mode=0755`, 'tmpfs', dir]);
  if (made.status !== 0) {
    t.skip(`cannot mount a small tmpfs here: ${(made.stderr || String(made.error)).trim().split('\n')[0]}`);
    return null;
  }
  space.undo.push(() => spawnSync('umount', ['-l', dir]));
  return dir;
}

// Fills the file system of `dir` to the last byte; answers a function that
// frees it again.
function fill(dir) {
  const filler = path.join(dir, 'filler');
  const fd = fs.openSync(filler, 'w');
  const chunk = Buffer.alloc(4096, 1);
  try {
    for (;;) fs.writeSync(fd, chunk);
  } catch (err) {
    if (err.code !== 'ENOSPC') throw err;
  }
  // What is left is smaller than a block; a byte at a time takes it too.
  try {
    for (;;) fs.writeSync(fd, chunk, 0, 1);
  } catch (err) {
    if (err.code !== 'ENOSPC') throw err;
  } finally {
    fs.closeSync(fd);
  }
  return () => fs.rmSync(filler);
}

function data(dir) {
  return JSON.parse(fs.readFileSync(path.join(dir, DATA), 'utf8'));
}

function post(port, at, body) {
  return request(port, { method: 'POST', path: at, body });
}

// Nothing but the data file (and, while a board runs, its lock socket and a
// filler) in the folder: no temporary file left by a failed write.
function leftovers(dir) {
  return fs.readdirSync(dir).filter((name) => ![DATA, 'board.lock', 'filler', 'lost+found'].includes(name));
}

const running = (title, project = 'proj') => ({
  id: `id-${title}`,
  kind: 'task',
  state: 'running',
  title,
  project,
  seconds: 600,
  startedAt: '2026-01-01T00:00:00.000Z',
  finishedAt: null,
});

test('a full disk: every change is refused and taken back, said so, and what was saved stays', async (t) => {
  const space = workspace(t);
  const { root } = space;
  const disk = smallDisk(t, space);
  if (!disk) return;
  const home = path.join(root, 'home');
  fs.mkdirSync(home);
  const project = path.join(root, 'proj');
  const other = path.join(root, 'other');
  fs.mkdirSync(project);
  fs.mkdirSync(other);

  const b = await startServer(t, { cwd: disk, home });
  assert.equal((await post(b.port, '/api/projects/register', { path: project })).status, 201);
  const saved = (await post(b.port, '/api/tasks', { title: 'saved', project: 'proj', seconds: 600 })).json;
  const free = fill(disk);

  const refused = [
    ['/api/tasks', { title: 'refused', project: 'proj', seconds: 600 }],
    ['/api/projects/register', { path: other }],
    ['/api/settings', { theme: 'dark' }],
  ];
  for (const [at, body] of refused) {
    const answer = await post(b.port, at, body);
    assert.equal(answer.status, 507, at);
    assert.equal(answer.json.message, 'The disk is full: the change was not saved.', at);
    assert.equal(answer.json.storage.kind, 'full', at);
  }
  // Nothing of the refused changes is left in memory: no task that runs for ever, no project, no theme.
  const work = (await request(b.port, { path: '/api/work' })).json;
  assert.deepEqual(work.entries.map((e) => [e.title, e.state]), [['saved', 'running']]);
  assert.deepEqual(work.storage, { kind: 'full', message: 'The disk is full' });
  assert.deepEqual((await request(b.port, { path: '/api/projects' })).json.map((p) => p.slug), ['proj']);
  assert.equal((await request(b.port, { path: '/api/settings' })).json.theme, null);
  assert.deepEqual(leftovers(disk), []);

  // With space again the same change goes through.
  free();
  const later = await post(b.port, '/api/tasks', { title: 'later', project: 'proj', seconds: 600 });
  assert.equal(later.status, 201);
  assert.equal((await request(b.port, { path: '/api/work' })).json.storage, undefined);
  assert.deepEqual(await b.stop(), { code: 0, signal: null });
  const onDisk = data(disk);
  assert.deepEqual(onDisk.projects.map((p) => p.slug), ['proj']);
  assert.deepEqual(onDisk.tasks.map((task) => [task.id, task.state]), [[saved.id, 'stopped'], [later.json.id, 'stopped']]);
  assert.deepEqual(leftovers(disk), []);
});

test('a board with running work starts on a full disk and writes the stopped work once it can', async (t) => {
  const space = workspace(t);
  const { root } = space;
  const disk = smallDisk(t, space);
  if (!disk) return;
  const home = path.join(root, 'home');
  fs.mkdirSync(home);
  fs.mkdirSync(path.join(root, 'proj'));
  const before = {
    projects: [{ slug: 'proj', name: 'proj', path: path.join(root, 'proj') }],
    tasks: [running('left running'), { ...running('finished'), state: 'done' }],
    settings: { theme: 'light' },
  };
  fs.writeFileSync(path.join(disk, DATA), JSON.stringify(before));
  const free = fill(disk);

  const b = await startServer(t, { cwd: disk, home });
  assert.match(b.out.stderr, /The disk is full/);
  const work = (await request(b.port, { path: '/api/work' })).json;
  assert.deepEqual(work.entries.map((e) => [e.title, e.state]), [['left running', 'stopped'], ['finished', 'done']]);
  assert.equal(work.storage.kind, 'full');
  assert.deepEqual(data(disk), before, 'the file is as it was until it can be written');

  // A task that finishes while the disk is full is done in memory too, and written later.
  assert.equal((await post(b.port, '/api/tasks', { title: 'quick', project: 'proj', seconds: 0.05 })).status, 507);
  free();
  const quick = (await post(b.port, '/api/tasks', { title: 'quick', project: 'proj', seconds: 0.3 })).json;
  const refill = fill(disk);
  assert.ok(
    await until(async () => (await request(b.port, { path: '/api/work' })).json.entries.find((e) => e.id === quick.id).state === 'done'),
    'the task never finished',
  );
  assert.equal(data(disk).tasks.find((task) => task.id === quick.id).state, 'running');
  refill();
  // Written by the retry, without any change asked for.
  assert.ok(
    await until(() => data(disk).tasks.find((task) => task.id === quick.id).state === 'done', { timeout: 15000 }),
    'the finished task was never written',
  );
  const onDisk = data(disk);
  assert.deepEqual(onDisk.tasks.map((task) => [task.title, task.state]), [['left running', 'stopped'], ['finished', 'done'], ['quick', 'done']]);
  assert.equal(onDisk.settings.theme, 'light');
  assert.deepEqual(await b.stop('SIGKILL'), { code: null, signal: 'SIGKILL' });
  assert.deepEqual(leftovers(disk), []);
});

// A folder with data in it that this account cannot write: a tmpfs remounted
// read-only as root, a folder without write permission otherwise.
function readOnlyFolder(t, space, contents) {
  let dir = path.join(space.root, 'data');
  if (isRoot) {
    dir = smallDisk(t, space, 'data');
    if (!dir) return null;
  } else {
    fs.mkdirSync(dir);
  }
  fs.writeFileSync(path.join(dir, DATA), contents);
  if (isRoot) {
    assert.equal(mount(['-o', 'remount,ro', dir]).status, 0);
  } else {
    fs.chmodSync(dir, 0o555);
    space.undo.push(() => fs.chmodSync(dir, 0o755));
  }
  return dir;
}

test('a data folder that cannot be written: the board serves it read-only and says so on every change', async (t) => {
  const space = workspace(t);
  const { root } = space;
  const home = path.join(root, 'home');
  fs.mkdirSync(home);
  fs.mkdirSync(path.join(root, 'proj'));
  const contents = JSON.stringify({
    projects: [{ slug: 'proj', name: 'proj', path: path.join(root, 'proj') }],
    tasks: [running('left running')],
  });
  const dir = readOnlyFolder(t, space, contents);
  if (!dir) return;

  const b = await startServer(t, { cwd: dir, home });
  const said = `Brell_osk cannot write to ${dir}`;
  assert.match(b.out.stderr, new RegExp(said.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
  assert.deepEqual((await request(b.port, { path: '/api/boot' })).json.storage, { kind: 'read-only', message: said });
  const work = (await request(b.port, { path: '/api/work' })).json;
  assert.deepEqual(work.entries.map((e) => [e.title, e.state]), [['left running', 'stopped']]);

  for (const [at, body] of [
    ['/api/tasks', { title: 'refused', project: 'proj' }],
    ['/api/projects/register', { path: root }],
    ['/api/settings', { theme: 'dark' }],
  ]) {
    const answer = await post(b.port, at, body);
    assert.equal(answer.status, 503, at);
    assert.equal(answer.json.message, `${said}: the change was not saved.`, at);
  }
  assert.equal((await request(b.port, { path: '/api/work' })).json.entries.length, 1);
  await b.stop();
  assert.equal(fs.readFileSync(path.join(dir, DATA), 'utf8'), contents);
  assert.deepEqual(fs.readdirSync(dir), [DATA]);
});
