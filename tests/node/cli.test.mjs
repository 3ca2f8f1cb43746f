// The brell-osk CLI as the app runs it: a real process with a temporary HOME
// and state folder, judged by its one JSON answer on standard output.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { ARTIFACT } from '../../resources/brell-osk/lib/update.mjs';
import { CLI, childEnv, mkfifo, runCli, sparseFile, tempDir } from './helpers.mjs';

const PLANT_LINKS = fileURLToPath(new URL('fixtures/plant-links.mjs', import.meta.url));
// The kind of release this platform stages: ".tar.gz" here, ".dmg" on macOS.
const EXT = ARTIFACT.suffix;

const CLI_VERSION = JSON.parse(fs.readFileSync(path.join(path.dirname(CLI), 'package.json'), 'utf8')).version;

function fixture(t) {
  const root = tempDir(t);
  const home = path.join(root, 'home');
  const state = path.join(root, 'state');
  const update = path.join(state, 'app-update');
  const staging = path.join(update, 'staging');
  fs.mkdirSync(home);
  fs.mkdirSync(staging, { recursive: true });
  const env = childEnv(home, { BRELL_OSK_HOME: state });
  const cli = (...args) => runCli(args, env);
  const image = (rel, bytes = 'disk image bytes') => {
    const file = path.join(staging, rel);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, bytes);
    return file;
  };
  const stage = (record) =>
    fs.writeFileSync(path.join(update, 'staged.json'), typeof record === 'string' ? record : JSON.stringify(record));
  return { root, home, state, update, staging, env, cli, image, stage };
}

const sha512 = (text) => crypto.createHash('sha512').update(text).digest('hex');

// Runs a command that must answer with exactly one JSON object.
async function answer(run, ...args) {
  const result = await run(...args);
  assert.ok(result.json, `not one JSON object on stdout for ${args.join(' ')}: ${JSON.stringify(result.stdout)} ${result.stderr}`);
  return result;
}

test('verify answers for each staged state', async (t) => {
  const f = fixture(t);
  assert.deepEqual((await answer(f.cli, 'app-update', 'verify', '--current', '1.0.0')).json, { state: 'none' });

  const good = f.image(`1.2.0/Brell_osk-1.2.0${EXT}`);

  // Where the download may lie is judged by the cases of update/cases.json (update_cases.test.mjs).
  const cases = [
    { name: 'not JSON', record: '{"version": ', reason: 'app-file-unsafe' },
    { name: 'not an object', record: '["1.2.0"]', reason: 'app-file-unsafe' },
    { name: 'version a number', record: { version: 120, dmg: good }, reason: 'app-file-unsafe' },
    { name: 'dmg missing', record: { version: '1.2.0' }, reason: 'app-file-unsafe' },
    { name: 'sha512 malformed', record: { version: '1.2.0', dmg: good, sha512: 'abc' }, reason: 'app-file-unsafe' },
    { name: 'same version', record: { version: '1.0.0', dmg: good }, reason: 'app-version-mismatch' },
    { name: 'older version', record: { version: '0.9.9', dmg: good }, reason: 'app-version-mismatch' },
    { name: 'two numbers', record: { version: '1.3', dmg: good }, reason: 'app-version-mismatch' },
    { name: 'running dev', record: { version: '1.2.0', dmg: good }, current: 'dev', reason: 'app-version-mismatch' },
    { name: 'digest changed', record: { version: '1.2.0', dmg: good, sha512: sha512('other bytes') }, reason: 'app-artifact-mismatch' },
  ];
  for (const c of cases) {
    f.stage(c.record);
    const result = await answer(f.cli, 'app-update', 'verify', '--current', c.current ?? '1.0.0');
    assert.equal(result.json.state, 'refused', c.name);
    assert.equal(result.json.reason, c.reason, c.name);
    assert.equal(typeof result.json.detail, 'string', c.name);
  }

  // Numbers, not text, are compared; a recorded digest that matches is fine.
  for (const [version, current] of [
    ['1.2.10', '1.2.9'],
    ['1.2.0', '1.1.99'],
  ]) {
    f.stage({ version, dmg: good, sha512: sha512('disk image bytes').toUpperCase(), origin: 'hand', extra: true });
    const result = await answer(f.cli, 'app-update', 'verify', '--current', current);
    assert.deepEqual(result.json, { state: 'staged', version, dmg: good, sha512: sha512('disk image bytes') }, version);
    assert.equal(result.status, 0);
  }
});

test('stage then verify round trip', async (t) => {
  const f = fixture(t);
  fs.rmSync(f.update, { recursive: true });
  const download = path.join(f.root, 'Download Folder', `release${EXT}`);
  fs.mkdirSync(path.dirname(download));
  // A release archive begins as every gzip file does; a disk image has no such mark to check.
  const bytes = Buffer.concat([Buffer.from([0x1f, 0x8b]), crypto.randomBytes(300 * 1024)]);
  fs.writeFileSync(download, bytes);

  const staged = await answer(f.cli, 'app-update', 'stage', download, '--version', '1.4.0');
  const dmg = path.join(f.staging, '1.4.0', `Brell_osk-1.4.0${EXT}`);
  const digest = crypto.createHash('sha512').update(bytes).digest('hex');
  assert.deepEqual(staged.json, { state: 'staged', version: '1.4.0', dmg, sha512: digest });
  assert.deepEqual(fs.readFileSync(dmg), bytes);
  assert.equal(fs.statSync(path.join(f.staging, '1.4.0')).mode & 0o777, 0o700);
  const record = JSON.parse(fs.readFileSync(path.join(f.update, 'staged.json'), 'utf8'));
  assert.equal(record.sha512, digest);
  assert.equal(record.origin, 'hand');
  assert.ok(!Number.isNaN(Date.parse(record.stagedAt)));
  assert.deepEqual(fs.readdirSync(f.update).filter((n) => n.includes('.tmp')), []);

  const verified = await answer(f.cli, 'app-update', 'verify', '--current', '1.3.9');
  assert.deepEqual(verified.json, { state: 'staged', version: '1.4.0', dmg, sha512: digest });

  fs.appendFileSync(dmg, 'tampered');
  assert.equal((await answer(f.cli, 'app-update', 'verify', '--current', '1.3.9')).json.reason, 'app-artifact-mismatch');

  for (const version of ['1.4', '1.4.0.1', 'v1.4.0', '1.4.0-beta', '../1.4.0', '']) {
    const result = await answer(f.cli, 'app-update', 'stage', download, '--version', version);
    assert.equal(result.json.state, 'error', version);
    assert.equal(result.status, 1, version);
  }
  assert.equal((await answer(f.cli, 'app-update', 'stage', path.join(f.root, `nope${EXT}`), '--version', '1.5.0')).json.state, 'error');
  if (EXT === '.tar.gz') {
    // A file that is not gzip data is no release archive, whatever its name.
    const text = path.join(f.root, `notes${EXT}`);
    fs.writeFileSync(text, 'release notes');
    const result = await answer(f.cli, 'app-update', 'stage', text, '--version', '1.5.0');
    assert.equal(result.json.state, 'error');
    assert.match(result.json.detail, /is not a release archive \(\.tar\.gz\)/);
  }
  assert.deepEqual(fs.readdirSync(f.staging), ['1.4.0']);
});

test('the state folder: BRELL_OSK_HOME absolute, empty or refused', async (t) => {
  const f = fixture(t);
  for (const value of ['relative/state', './state', '~/state']) {
    const env = childEnv(f.home, { BRELL_OSK_HOME: value });
    for (const args of [
      ['app-update', 'verify', '--current', '1.0.0'],
      ['app-plugin', 'activate', '--disable-others'],
    ]) {
      const result = await runCli(args, env);
      assert.equal(result.status, 2, `${value} ${args[0]}`);
      assert.equal(result.stdout, '', `${value} ${args[0]}`);
      assert.match(result.stderr, /BRELL_OSK_HOME/);
    }
  }
  // Empty or unset: the home folder's .brell_osk.
  for (const value of ['', undefined]) {
    const result = await answer(runCli, ['app-plugin', 'activate'], childEnv(f.home, { BRELL_OSK_HOME: value }));
    assert.equal(result.json.ok, true);
    assert.ok(fs.existsSync(path.join(f.home, '.brell_osk', 'plugins.json')));
    fs.rmSync(path.join(f.home, '.brell_osk'), { recursive: true });
  }
  assert.ok(!fs.existsSync(path.join(f.state, 'plugins.json')));
});

test('plugin activation turns the others off once', async (t) => {
  const f = fixture(t);
  const registry = path.join(f.state, 'plugins.json');
  fs.writeFileSync(
    registry,
    JSON.stringify({
      plugins: [
        { key: 'helper-a', version: '2.0.0', enabled: true },
        { key: 'brell-osk', version: '0.0.1', enabled: false },
        { key: 'helper-b', version: '1.0.0', enabled: false },
      ],
    }),
  );

  const first = await answer(f.cli, 'app-plugin', 'activate', '--disable-others');
  assert.deepEqual(first.json, {
    ok: true,
    state: 'active',
    version: CLI_VERSION,
    others: [
      { key: 'helper-a', disabled: true },
      { key: 'helper-b', disabled: false },
    ],
  });
  const second = await answer(f.cli, 'app-plugin', 'activate', '--disable-others');
  assert.deepEqual(second.json.others, [
    { key: 'helper-a', disabled: false },
    { key: 'helper-b', disabled: false },
  ]);

  const listed = (await answer(f.cli, 'app-plugin', 'list')).json.plugins;
  assert.deepEqual(
    listed.map((p) => [p.key, p.enabled, p.version]),
    [
      ['helper-a', false, '2.0.0'],
      ['brell-osk', true, CLI_VERSION],
      ['helper-b', false, '1.0.0'],
    ],
  );
  assert.deepEqual(fs.readdirSync(f.state).filter((n) => n.includes('.tmp')), []);
});

test('a corrupt plugin registry is moved aside, not destroyed', async (t) => {
  const f = fixture(t);
  for (const damaged of ['{"plugins": [', '{"plugins": [{"key": 3, "enabled": true}]}']) {
    fs.writeFileSync(path.join(f.state, 'plugins.json'), damaged);
    const result = await answer(f.cli, 'app-plugin', 'activate', '--disable-others');
    assert.equal(result.json.ok, false, damaged);
    assert.equal(result.json.state, 'error', damaged);
    assert.match(result.json.reason, /moved/, damaged);
    const aside = fs.readdirSync(f.state).filter((n) => n.startsWith('plugins.json.corrupt-'));
    assert.equal(aside.length, 1, damaged);
    assert.equal(fs.readFileSync(path.join(f.state, aside[0]), 'utf8'), damaged);
    fs.rmSync(path.join(f.state, aside[0]));

    // The next run starts a fresh registry.
    assert.equal((await answer(f.cli, 'app-plugin', 'activate', '--disable-others')).json.ok, true);
    fs.rmSync(path.join(f.state, 'plugins.json'));
  }
});

test('usage and unknown commands', async (t) => {
  const f = fixture(t);
  for (const args of [[], ['--help']]) {
    const result = await f.cli(...args);
    assert.equal(result.status, 0);
    assert.match(result.stdout, /app-update verify --current/);
  }
  for (const args of [['bogus'], ['app-update', 'verify'], ['app-update', 'bogus'], ['app-plugin', 'activate', '--all']]) {
    const result = await f.cli(...args);
    assert.equal(result.status, 2, args.join(' '));
    assert.equal(result.stdout, '', args.join(' '));
    assert.match(result.stderr, /Usage:/, args.join(' '));
  }
});

test('a link planted at a temporary file name is neither followed nor replaced', async (t) => {
  const f = fixture(t);
  const outside = path.join(f.root, 'outside');
  fs.mkdirSync(outside);
  const victim = path.join(outside, 'victim.txt');
  fs.writeFileSync(victim, 'keep me');
  const dangling = path.join(outside, 'never-created');
  const download = path.join(f.root, `release${EXT}`);
  const release = Buffer.concat([Buffer.from([0x1f, 0x8b]), Buffer.from('new release')]);
  fs.writeFileSync(download, release);
  const dmg = path.join(f.staging, '1.4.0', `Brell_osk-1.4.0${EXT}`);
  fs.mkdirSync(path.dirname(dmg));
  // Each run finds links at "<file>.tmp.<its pid>" of every file it writes.
  const env = {
    ...f.env,
    BRELL_TEST_PLANT: JSON.stringify({
      [path.join(f.state, 'plugins.json')]: victim,
      [path.join(f.update, 'staged.json')]: dangling,
      [dmg]: victim,
    }),
  };
  const run = (...args) => answer(runCli, args, env, { preload: PLANT_LINKS });

  assert.equal((await run('app-plugin', 'activate', '--disable-others')).json.ok, true);
  assert.equal((await run('app-update', 'stage', download, '--version', '1.4.0')).json.state, 'staged');

  assert.equal(fs.readFileSync(victim, 'utf8'), 'keep me');
  assert.equal(fs.existsSync(dangling), false);
  assert.deepEqual(fs.readFileSync(dmg), release);
  assert.equal(JSON.parse(fs.readFileSync(path.join(f.update, 'staged.json'), 'utf8')).dmg, dmg);
  assert.deepEqual(
    JSON.parse(fs.readFileSync(path.join(f.state, 'plugins.json'), 'utf8')).plugins.map((p) => p.key),
    ['brell-osk'],
  );
  // A link in place of the version's staging folder: nothing is copied through it.
  fs.symlinkSync(outside, path.join(f.staging, '1.5.0'));
  assert.equal((await answer(f.cli, 'app-update', 'stage', download, '--version', '1.5.0')).json.state, 'error');
  assert.deepEqual(fs.readdirSync(outside), ['victim.txt']);

  // Only the planted links are left at temporary names; nothing of ours.
  for (const dir of [f.state, f.update, path.dirname(dmg)]) {
    for (const name of fs.readdirSync(dir).filter((n) => n.includes('.tmp.'))) {
      assert.ok(fs.lstatSync(path.join(dir, name)).isSymbolicLink(), `${name} left behind`);
    }
  }
});

test('a named pipe, a device or a huge file at a record name is refused at once', async (t) => {
  const f = fixture(t);
  const hostile = [
    ['a named pipe', (file) => mkfifo(file)],
    ['a link to /dev/zero', (file) => fs.symlinkSync('/dev/zero', file)],
    ['a 3 GB file', (file) => sparseFile(file, 3 * 1024 ** 3)],
  ];
  const registry = path.join(f.state, 'plugins.json');
  for (const [kind, make] of hostile) {
    // The plugin registry: moved aside whole, and the next run starts afresh.
    make(registry);
    const before = fs.lstatSync(registry);
    const activated = await answer(f.cli, 'app-plugin', 'activate', '--disable-others');
    assert.equal(activated.json.ok, false, kind);
    assert.match(activated.json.reason, /moved/, kind);
    const aside = fs.readdirSync(f.state).filter((n) => n.startsWith('plugins.json.corrupt-'));
    assert.equal(aside.length, 1, kind);
    assert.equal(fs.lstatSync(path.join(f.state, aside[0])).ino, before.ino, kind);
    fs.rmSync(path.join(f.state, aside[0]));
    assert.equal((await answer(f.cli, 'app-plugin', 'activate', '--disable-others')).json.ok, true, kind);
    fs.rmSync(registry);

    // The update records: refused, left for the app to repair.
    make(path.join(f.update, 'staged.json'));
    const verified = await answer(f.cli, 'app-update', 'verify', '--current', '1.0.0');
    assert.equal(verified.json.state, 'refused', kind);
    assert.equal(verified.json.reason, 'app-file-unsafe', kind);
    fs.rmSync(path.join(f.update, 'staged.json'));

    make(path.join(f.update, 'failed.json'));
    const status = await answer(f.cli, 'app-update', 'status');
    assert.deepEqual(status.json.staged, null, kind);
    assert.equal(typeof status.json.failed.unreadable, 'string', kind);
    fs.rmSync(path.join(f.update, 'failed.json'));
  }
});

test('a state folder whose path is not UTF-8 is refused, never swapped for a look-alike', (t) => {
  const root = tempDir(t);
  // "café" in Latin-1: the byte 0xE9 alone is not UTF-8. Node cannot pass
  // such bytes in an environment, so a shell sets the variable.
  const odd = Buffer.concat([Buffer.from(`${root}/caf`), Buffer.from([0xe9])]);
  fs.mkdirSync(odd);
  const replaced = path.join(root, 'x\uFFFD'); // a real folder named with U+FFFD is fine
  fs.mkdirSync(replaced);
  const env = childEnv(root, { ROOT: root });
  for (const [name, setup, works] of [
    ['HOME', 'HOME="$(printf "%s/caf\\351" "$ROOT")"', false],
    ['BRELL_OSK_HOME', 'BRELL_OSK_HOME="$(printf "%s/caf\\351/state" "$ROOT")"', false],
    ['HOME named with U+FFFD', `HOME='${replaced}'`, true],
  ]) {
    const run = spawnSync(
      '/bin/sh',
      ['-c', `${setup}; export HOME BRELL_OSK_HOME; exec "$@"`, 'sh', process.execPath, CLI, 'app-plugin', 'activate'],
      { env, encoding: 'utf8' },
    );
    if (works) {
      assert.equal(JSON.parse(run.stdout).ok, true, name);
      continue;
    }
    assert.equal(run.status, 2, name);
    assert.equal(run.stdout, '', name);
    assert.match(run.stderr, /not UTF-8/, name);
    assert.deepEqual(fs.readdirSync(odd), [], name);
    // As text, a look-alike "caf\uFFFD" would read the same as the real folder: count them.
    assert.equal(fs.readdirSync(root, { encoding: 'buffer' }).length, 2, `${name}: a look-alike folder was made`);
  }
});

test('options: --name value and --name=value; a missing value, an unknown option or a stray word is a usage error', async (t) => {
  const f = fixture(t);
  assert.deepEqual((await answer(f.cli, 'app-update', 'verify', '--current=1.0.0')).json, { state: 'none' });
  assert.equal((await answer(f.cli, 'app-plugin', 'activate', '--disable-others')).json.ok, true);

  const cases = [
    [['app-update', 'verify', '--current'], '--current needs a value'],
    [['app-update', 'verify', '--current', '1.0.0', '--bogus=1'], 'unknown option --bogus'],
    [['app-update', 'verify', '--current', '1.0.0', 'extra'], 'app-update verify needs --current <version>'],
    [['app-update', 'verify', '--version', '1.0.0'], 'unknown option --version'],
    [['app-update', 'stage', '--version', '1.4.0'], 'app-update stage needs <file> --version <X.Y.Z>'],
    [['app-update', 'stage', 'a.tar.gz', 'b.tar.gz', '--version', '1.4.0'], 'app-update stage needs <file> --version <X.Y.Z>'],
    [['app-update', 'status', '--current', '1.0.0'], 'unknown option --current'],
    [['app-plugin', 'activate', 'extra'], 'unexpected argument "extra"'],
    [['app-plugin', 'activate', '-x'], 'unexpected argument "-x"'],
    [['app-plugin', 'list', '--disable-others'], 'unknown option --disable-others'],
  ];
  for (const [args, message] of cases) {
    const result = await f.cli(...args);
    assert.equal(result.status, 2, args.join(' '));
    assert.equal(result.stdout, '', args.join(' '));
    assert.ok(result.stderr.startsWith(`brell-osk: ${message}\n`), `${args.join(' ')}: ${result.stderr}`);
  }
});
