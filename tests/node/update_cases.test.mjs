// The CLI against the update's table of cases (update/cases.json), which the
// app's tests read too: the version rules, where a staged download may lie
// as "app-update verify" judges it, and the failure records as the app and
// its install helper write them.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { ARTIFACT } from '../../resources/brell-osk/lib/update.mjs';
import { isNewer, isPlainVersion, isReleaseVersion } from '../../resources/brell-osk/lib/version.mjs';
import { childEnv, runCli, tempDir } from './helpers.mjs';

const CASES = JSON.parse(
  fs.readFileSync(fileURLToPath(new URL('../../update/cases.json', import.meta.url)), 'utf8'),
);

// `text` with each "{name}" of `places` replaced by its value.
function expand(text, places) {
  return text.replace(/\{(\w+)\}/g, (whole, name) => places[name] ?? whole);
}

// A state folder below a temporary root, with the confinement cases' tree.
function confinementTree(t) {
  const root = tempDir(t);
  const ext = ARTIFACT.suffix;
  const places = {
    root,
    update: path.join(root, 'state', 'app-update'),
    ext,
    EXT: ext.toUpperCase(),
    other: ext === '.dmg' ? '.tar.gz' : '.dmg',
  };
  for (const entry of CASES.confinement.tree) {
    if (entry.file !== undefined) {
      const file = expand(entry.file, places);
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, 'download');
    } else if (entry.folder !== undefined) {
      fs.mkdirSync(expand(entry.folder, places), { recursive: true });
    } else {
      const link = expand(entry.link, places);
      fs.mkdirSync(path.dirname(link), { recursive: true });
      fs.symlinkSync(expand(entry.to, places), link);
    }
  }
  fs.mkdirSync(path.join(root, 'home'));
  const env = childEnv(path.join(root, 'home'), { BRELL_OSK_HOME: path.join(root, 'state') });
  return { places, env, update: places.update };
}

test('versions: plain, release and their order', () => {
  for (const c of CASES.versions.cases) {
    assert.equal(isPlainVersion(c.text), c.plain, `plain ${JSON.stringify(c.text)}`);
    assert.equal(isReleaseVersion(c.text), c.release, `release ${JSON.stringify(c.text)}`);
  }
  for (const c of CASES.order.cases) {
    assert.equal(isNewer(c.candidate, c.than), c.newer, `${c.candidate} than ${c.than}`);
  }
});

test('verify judges where the staged download lies', async (t) => {
  const { places, env, update } = confinementTree(t);
  for (const c of CASES.confinement.cases) {
    const dmg = expand(c.path, places);
    fs.writeFileSync(path.join(update, 'staged.json'), JSON.stringify({ version: '1.2.0', dmg }));
    const result = await runCli(['app-update', 'verify', '--current', '1.0.0'], env);
    assert.ok(result.json, `${c.name}: ${result.stdout} ${result.stderr}`);
    if (c.cli === 'staged') {
      assert.equal(result.json.state, 'staged', c.name);
      assert.equal(result.json.dmg, dmg, c.name);
    } else {
      assert.equal(result.json.state, 'refused', c.name);
      assert.equal(result.json.reason, c.cli, c.name);
      assert.equal(typeof result.json.detail, 'string', c.name);
    }
  }
});

test('status reads the failure record by its keys, whoever wrote it', async (t) => {
  const { env, update } = confinementTree(t);
  const failed = CASES.records.failed;
  for (const written of failed.written) {
    fs.writeFileSync(path.join(update, 'failed.json'), written.text);
    const status = await runCli(['app-update', 'status'], env);
    assert.ok(status.json, `${written.by}: ${status.stdout} ${status.stderr}`);
    const record = status.json.failed;
    assert.deepEqual(Object.keys(record).sort(), failed.keys, written.by);
    assert.deepEqual(record, JSON.parse(written.text), written.by);
    assert.match(record.failedAt, new RegExp(failed.failedAt), written.by);
    assert.ok(record.detail.length <= failed.detailLimit, written.by);
  }
});
