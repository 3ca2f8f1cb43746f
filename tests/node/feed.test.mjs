// "brell-osk app-update check" against a release feed on a loopback HTTP
// server, run from a copy of the bundle's resources whose Info.plist holds a
// test key and the server's address. Every attack ends in its own reason and
// stages nothing; a good feed downloads, stages and verifies.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';
import zlib from 'node:zlib';
import { platformName, signFeed } from '../../resources/brell-osk/lib/feed.mjs';
import { CLI, childEnv, request, runCli, startServer, tempDir, until } from './helpers.mjs';

const PRODUCT = 'com.brellosk.Brell_osk';
const keyPair = () => crypto.generateKeyPairSync('ed25519');
const rawPublic = (publicKey) => publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('base64');
const sha512 = (bytes) => crypto.createHash('sha512').update(bytes).digest('hex');

function infoPlist({ version = '0.1.0', key, feedUrl, identifier = PRODUCT }) {
  return `<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>${identifier}</string>
	<key>CFBundleShortVersionString</key>
	<string>${version}</string>
	<key>BrellUpdateFeedURL</key>
	<string>${feedUrl.replace(/&/g, '&amp;')}</string>
	<key>BrellUpdatePublicKey</key>
	<string>${key}</string>
	<key>BrellUpdateChannel</key>
	<string>stable</string>
</dict>
</plist>
`;
}

// A loopback server whose routes the test sets: path -> (req, res) => void.
async function feedServer(t) {
  const routes = new Map();
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push({ url: req.url, range: req.headers.range });
    const route = routes.get(req.url.split('?')[0]);
    if (route) route(req, res);
    else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => {
    server.closeAllConnections();
    server.close();
  });
  return { routes, seen, base: `http://127.0.0.1:${server.address().port}` };
}

function serveBytes(bytes, { length = true } = {}) {
  return (req, res) => {
    res.writeHead(200, length ? { 'Content-Length': bytes.length } : {});
    res.end(bytes);
  };
}

async function fixture(t) {
  const root = tempDir(t);
  const home = path.join(root, 'home');
  const state = path.join(root, 'state');
  fs.mkdirSync(home);
  const contents = path.join(root, 'Brell_osk.app', 'Contents');
  fs.cpSync(path.dirname(CLI), path.join(contents, 'Resources', 'brell-osk'), { recursive: true });
  const cli = path.join(contents, 'Resources', 'brell-osk', 'index.mjs');
  const { publicKey, privateKey } = keyPair();
  const server = await feedServer(t);
  const archive = zlib.gzipSync(crypto.randomBytes(200 * 1024));
  const f = {
    root,
    home,
    state,
    server,
    archive,
    privateKey,
    update: path.join(state, 'app-update'),
    env: childEnv(home, { BRELL_OSK_HOME: state, XDG_CONFIG_HOME: path.join(home, '.config') }),
    plist: (fields = {}) =>
      fs.writeFileSync(
        path.join(contents, 'Info.plist'),
        infoPlist({ key: rawPublic(publicKey), feedUrl: `${server.base}/feed.json`, ...fields }),
      ),
    entry: (fields = {}) => ({
      product: PRODUCT,
      channel: 'stable',
      platform: platformName(),
      version: '0.2.0',
      url: 'archive.tar.gz',
      size: archive.length,
      sha512: sha512(archive),
      released: new Date().toISOString(),
      expires: new Date(Date.now() + 86400000).toISOString(),
      ...fields,
    }),
    // Serves `doc` (an object or text) as the feed and the archive beside it.
    publish: (doc, bytes = archive) => {
      server.routes.set('/feed.json', serveBytes(Buffer.from(typeof doc === 'string' ? doc : JSON.stringify(doc))));
      server.routes.set('/archive.tar.gz', serveBytes(bytes));
    },
    serverScript: path.join(contents, 'Resources', 'brell-osk', 'board', 'packages', 'board', 'server.mjs'),
    check: (...args) => runCli(['app-update', 'check', ...args], f.env, { cli }),
    verify: (current = '0.1.0') => runCli(['app-update', 'verify', '--current', current], f.env, { cli }),
    stagedNothing: () =>
      !fs.existsSync(path.join(state, 'app-update', 'staged.json')) &&
      !fs.existsSync(path.join(state, 'app-update', 'staging')),
  };
  f.plist();
  return f;
}

test('each attack on the feed or the download is refused with its reason and stages nothing', async (t) => {
  const f = await fixture(t);
  const other = keyPair();
  const good = () => signFeed(f.entry(), f.privateKey);
  const endless = (req, res) => {
    res.writeHead(200);
    const chunk = Buffer.alloc(64 * 1024, 1);
    const pump = () => {
      while (res.write(chunk));
      res.once('drain', pump);
    };
    pump();
    res.on('close', () => res.removeAllListeners('drain'));
  };
  const cases = [
    { name: 'signed with another key', doc: () => signFeed(f.entry(), other.privateKey), reason: 'app-feed-signature-refused' },
    {
      name: 'the signature of another document',
      doc: () => ({ ...good(), signature: signFeed(f.entry({ version: '0.3.0' }), f.privateKey).signature }),
      reason: 'app-feed-signature-refused',
    },
    {
      name: 'an edited field',
      doc: () => {
        const doc = good();
        return { ...doc, signed: doc.signed.replace('"0.2.0"', '"0.9.0"') };
      },
      reason: 'app-feed-signature-refused',
    },
    { name: 'no signature', doc: () => ({ signed: good().signed }), reason: 'app-feed-unsigned' },
    { name: 'not JSON', doc: () => '{"signed": ', reason: 'app-feed-malformed' },
    { name: 'a feed larger than a feed is', doc: () => ({ ...good(), pad: 'x'.repeat(70 * 1024) }), reason: 'app-feed-malformed' },
    { name: 'another product', doc: () => signFeed(f.entry({ product: 'com.example.Other' }), f.privateKey), reason: 'app-feed-other-product' },
    { name: 'another platform', doc: () => signFeed(f.entry({ platform: 'plan9-mips' }), f.privateKey), reason: 'app-feed-other-product' },
    { name: 'another channel', doc: () => signFeed(f.entry({ channel: 'nightly' }), f.privateKey), reason: 'app-feed-other-channel' },
    { name: 'not newer', doc: () => signFeed(f.entry({ version: '0.1.0' }), f.privateKey), reason: 'app-feed-not-newer', state: 'current' },
    {
      name: 'expired',
      doc: () => signFeed(f.entry({ expires: new Date(Date.now() - 1000).toISOString() }), f.privateKey),
      reason: 'app-feed-expired',
    },
    {
      name: 'a rollback after a newer one was seen',
      before: async () => {
        f.publish(signFeed(f.entry({ version: '0.3.0' }), f.privateKey));
        assert.equal((await f.check('--current', '0.3.0')).json.state, 'current');
      },
      doc: () => good(),
      reason: 'app-feed-rollback',
    },
    {
      name: 'an archive larger than the feed says',
      doc: () => good(),
      bytes: () => Buffer.concat([f.archive, Buffer.alloc(10)]),
      reason: 'app-download-oversize',
    },
    {
      name: 'an archive larger than the feed says, without a length',
      doc: () => good(),
      route: () => serveBytes(Buffer.concat([f.archive, Buffer.alloc(100 * 1024)]), { length: false }),
      reason: 'app-download-oversize',
    },
    { name: 'an endless archive', doc: () => good(), route: () => endless, reason: 'app-download-oversize' },
    {
      name: 'a feed naming an archive larger than an update may be',
      doc: () => signFeed(f.entry({ size: 2 * 1024 ** 3 }), f.privateKey),
      reason: 'app-download-oversize',
    },
    { name: 'a wrong digest', doc: () => signFeed(f.entry({ sha512: sha512('other') }), f.privateKey), reason: 'app-download-digest' },
    {
      name: 'an archive at plain http on another host',
      doc: () => signFeed(f.entry({ url: 'http://192.0.2.1/archive.tar.gz' }), f.privateKey),
      reason: 'app-feed-insecure',
    },
    {
      name: 'a feed at plain http on another host',
      plist: { feedUrl: 'http://192.0.2.1/feed.json' },
      reason: 'app-feed-insecure',
    },
    {
      name: 'a redirect to plain http on another host',
      feedRoute: () => (req, res) => {
        res.writeHead(302, { Location: 'http://192.0.2.1/feed.json' });
        res.end();
      },
      reason: 'app-feed-insecure',
    },
    {
      name: 'a redirect loop',
      feedRoute: () => (req, res) => {
        res.writeHead(301, { Location: '/feed.json' });
        res.end();
      },
      reason: 'app-feed-redirects',
    },
    {
      name: 'a mirror named in the settings is checked the same way',
      settings: () => `[Defaults]\nUpdateFeedMirror=${f.server.base}/mirror.json\n`,
      mirror: () => signFeed(f.entry(), other.privateKey),
      doc: () => good(),
      reason: 'app-feed-signature-refused',
    },
    { name: 'a bundle without a key', plist: { key: '' }, doc: () => good(), reason: 'app-feed-no-key' },
  ];
  const settings = path.join(f.home, '.config', 'Brell_osk', 'defaults.ini');
  for (const c of cases) {
    fs.rmSync(f.update, { recursive: true, force: true });
    f.server.routes.clear();
    if (c.before) await c.before();
    f.plist(c.plist);
    if (c.doc) f.publish(c.doc(), c.bytes?.());
    if (c.route) f.server.routes.set('/archive.tar.gz', c.route());
    if (c.feedRoute) f.server.routes.set('/feed.json', c.feedRoute());
    if (c.mirror) f.server.routes.set('/mirror.json', serveBytes(Buffer.from(JSON.stringify(c.mirror()))));
    fs.rmSync(settings, { force: true });
    if (c.settings) {
      fs.mkdirSync(path.dirname(settings), { recursive: true });
      fs.writeFileSync(settings, c.settings());
    }

    const result = await f.check();
    assert.ok(result.json, `${c.name}: ${result.stdout} ${result.stderr}`);
    assert.equal(result.json.reason, c.reason, `${c.name}: ${result.json.detail}`);
    assert.equal(result.json.state, c.state ?? 'refused', c.name);
    assert.equal(result.status, c.state ? 0 : 1, c.name);
    assert.ok(result.json.detail.length > 10, c.name);
    assert.ok(f.stagedNothing(), c.name);
    const last = JSON.parse(fs.readFileSync(path.join(f.update, 'last-check.json'), 'utf8'));
    assert.equal(last.reason, c.reason, c.name);
    // No partial download is kept of a file that was refused for what it is.
    if (c.reason === 'app-download-oversize' || c.reason === 'app-download-digest') {
      const downloads = path.join(f.update, 'downloads');
      assert.deepEqual(fs.existsSync(downloads) ? fs.readdirSync(downloads) : [], [], c.name);
    }
  }
  // Nothing but this loopback server was ever asked.
  assert.ok(f.server.seen.every((r) => r.url.startsWith('/')));
});

test('a signed feed stages its release once, resuming a cut download, and verify accepts it', async (t) => {
  const f = await fixture(t);
  const doc = signFeed(f.entry(), f.privateKey);
  f.publish(doc);
  // The first answer stops halfway; the server honours a range after that.
  let cut = true;
  f.server.routes.set('/archive.tar.gz', (req, res) => {
    const from = Number((/^bytes=(\d+)-$/.exec(req.headers.range || '') || [])[1] ?? 0);
    if (cut) {
      cut = false;
      res.writeHead(200, { 'Content-Length': f.archive.length });
      res.write(f.archive.subarray(0, f.archive.length / 2), () => res.destroy());
      return;
    }
    res.writeHead(from ? 206 : 200, {
      'Content-Length': f.archive.length - from,
      ...(from ? { 'Content-Range': `bytes ${from}-${f.archive.length - 1}/${f.archive.length}` } : {}),
    });
    res.end(f.archive.subarray(from));
  });

  const first = await f.check();
  assert.equal(first.json.reason, 'app-download-failed', first.json.detail);
  assert.ok(f.stagedNothing());

  const second = await f.check();
  const dmg = path.join(f.update, 'staging', '0.2.0', 'Brell_osk-0.2.0.tar.gz');
  assert.deepEqual(second.json, { state: 'staged', version: '0.2.0', dmg, sha512: sha512(f.archive) });
  assert.match(f.server.seen.filter((r) => r.url === '/archive.tar.gz').at(-1).range, /^bytes=[1-9]\d*-$/);
  assert.deepEqual(fs.readFileSync(dmg), f.archive);
  assert.deepEqual(fs.readdirSync(path.join(f.update, 'downloads')), []);
  const record = JSON.parse(fs.readFileSync(path.join(f.update, 'staged.json'), 'utf8'));
  assert.equal(record.origin, 'feed');
  assert.deepEqual(record.feed, doc);

  // Checked again: staged already, nothing downloaded.
  const downloads = f.server.seen.filter((r) => r.url === '/archive.tar.gz').length;
  assert.equal((await f.check()).json.state, 'staged');
  assert.equal(f.server.seen.filter((r) => r.url === '/archive.tar.gz').length, downloads);

  const verified = await f.verify();
  assert.deepEqual(verified.json, { state: 'staged', version: '0.2.0', dmg, sha512: sha512(f.archive) });

  // A newer release the user staged by hand stays: the feed's older one is not fetched over it.
  const own = path.join(f.root, 'own.tar.gz');
  fs.writeFileSync(own, zlib.gzipSync('my own build'));
  const byHand = await runCli(['app-update', 'stage', own, '--version', '0.5.0'], f.env);
  assert.equal(byHand.json.state, 'staged');
  const kept = await f.check();
  assert.deepEqual(kept.json, byHand.json);
  assert.equal(f.server.seen.filter((r) => r.url === '/archive.tar.gz').length, downloads);
});

test('at quit, verify refuses a staged release that no valid feed vouched for', async (t) => {
  const f = await fixture(t);
  const other = keyPair();
  const folder = path.join(f.update, 'staging', '0.2.0');
  fs.mkdirSync(folder, { recursive: true });
  const dmg = path.join(folder, 'Brell_osk-0.2.0.tar.gz');
  fs.writeFileSync(dmg, f.archive);
  const base = { version: '0.2.0', dmg, sha512: sha512(f.archive) };
  const cases = [
    { name: 'an origin it does not know', record: { ...base, origin: 'mirror' } },
    { name: 'from a feed, without it', record: { ...base, origin: 'feed' } },
    { name: 'from a feed signed with another key', record: { ...base, origin: 'feed', feed: signFeed(f.entry(), other.privateKey) } },
    { name: 'from a feed for another version', record: { ...base, origin: 'feed', feed: signFeed(f.entry({ version: '0.3.0' }), f.privateKey) } },
    { name: 'from a feed for another file', record: { ...base, origin: 'feed', feed: signFeed(f.entry({ sha512: sha512('x') }), f.privateKey) } },
    { name: 'from a feed for another app', record: { ...base, origin: 'feed', feed: signFeed(f.entry({ product: 'com.example.Other' }), f.privateKey) } },
  ];
  for (const c of cases) {
    fs.writeFileSync(path.join(f.update, 'staged.json'), JSON.stringify(c.record));
    const result = await f.verify();
    assert.equal(result.json.state, 'refused', c.name);
    assert.equal(result.json.reason, 'app-signature-refused', c.name);
  }
  // Vouched for by a feed that has expired since: it was valid when it was checked. A record without an origin
  // was written before releases came from a feed, when staging by hand was the only way.
  const expired = signFeed(f.entry({ expires: new Date(Date.now() - 1000).toISOString() }), f.privateKey);
  for (const [name, record] of [
    ['by hand', { ...base, origin: 'hand' }],
    ['from a feed that has expired since', { ...base, origin: 'feed', feed: expired }],
    ['without an origin', base],
  ]) {
    fs.writeFileSync(path.join(f.update, 'staged.json'), JSON.stringify(record));
    assert.equal((await f.verify()).json.state, 'staged', name);
  }
});

test('the board checks through the same code: on request with progress, daily unless turned off', async (t) => {
  const f = await fixture(t);
  const board = path.join(f.root, 'board');
  fs.mkdirSync(board);
  const start = (env) =>
    startServer(t, {
      cwd: board,
      home: f.home,
      server: f.serverScript,
      env: { BRELL_OSK_HOME: f.state, BRELL_OSK_APP_VERSION: '0.1.0', XDG_CONFIG_HOME: path.join(f.home, '.config'), ...env },
    });
  const status = async (port) => (await request(port, { path: '/api/app-update' })).json;
  f.publish(signFeed(f.entry(), f.privateKey));
  // The archive comes in slowly, in pieces, so that the screen can show how far it is.
  const pieces = 8;
  f.server.routes.set('/archive.tar.gz', (req, res) => {
    res.writeHead(200, { 'Content-Length': f.archive.length });
    let i = 0;
    const next = () => {
      const size = Math.ceil(f.archive.length / pieces);
      res.write(f.archive.subarray(i * size, (i + 1) * size));
      i += 1;
      if (i < pieces) setTimeout(next, 150);
      else res.end();
    };
    next();
  });

  const manual = await start({});
  const before = await status(manual.port);
  assert.deepEqual(before, { running: '0.1.0', automatic: true, checking: false, progress: null, lastCheck: null, ready: null });
  const off = await request(manual.port, { method: 'POST', path: '/api/app-update/settings', body: { automatic: false } });
  assert.equal(off.json.automatic, false);
  const started = await request(manual.port, { method: 'POST', path: '/api/app-update/check', body: {} });
  assert.equal(started.status, 202);
  assert.equal(started.json.checking, true);
  const midway = await until(async () => {
    const s = await status(manual.port);
    return s.progress && s.progress.received > 0 && s.progress.received < s.progress.total ? s : null;
  });
  assert.ok(midway, 'no progress was shown while downloading');
  assert.equal(midway.progress.total, f.archive.length);
  const done = await until(async () => {
    const s = await status(manual.port);
    return s.ready ? s : null;
  }, { timeout: 15000 });
  assert.equal(done.ready, '0.2.0');
  assert.equal(done.lastCheck.state, 'staged');
  assert.equal(done.checking, false);
  await manual.stop();

  // Run by the app with the daily check turned off: nothing is checked, although a newer release is out.
  f.publish(signFeed(f.entry({ version: '0.3.0' }), f.privateKey));
  const quiet = await start({ BRELL_OSK_APP: '1', BOARD_UPDATE_CHECK_DELAY_MS: '0' });
  await new Promise((r) => setTimeout(r, 1000));
  assert.equal((await status(quiet.port)).lastCheck.version, '0.2.0');
  await quiet.stop();

  // Turned on again, and the last check a day old: it checks soon after the start.
  fs.writeFileSync(path.join(f.update, 'check-settings.json'), '{"automatic":true}');
  const last = JSON.parse(fs.readFileSync(path.join(f.update, 'last-check.json'), 'utf8'));
  fs.writeFileSync(path.join(f.update, 'last-check.json'), JSON.stringify({ ...last, at: new Date(Date.now() - 86400001).toISOString() }));
  const daily = await start({ BRELL_OSK_APP: '1', BOARD_UPDATE_CHECK_DELAY_MS: '0' });
  const newer = await until(async () => ((await status(daily.port)).ready === '0.3.0' ? true : null), { timeout: 15000 });
  assert.ok(newer, JSON.stringify(await status(daily.port)));
  await daily.stop();
});
