// The signed release feed: its document, its signature, and the check that
// fetches it, downloads the release it names and stages it.
//
// A feed is one small JSON document:
//   { "signed": "<text>", "signature": "<base64>" }
// "signed" is the release entry as JSON text, kept as text so that its bytes
// are exactly the bytes signed; "signature" is an Ed25519 signature over
// SIGNING_CONTEXT followed by those bytes. The entry holds, all signed
// together:
//   product   the bundle identifier of the app the release is for
//   channel   the release channel ("stable")
//   platform  "<os>-<machine>", such as "linux-x86_64"
//   version   three numbers
//   url       where the archive lies, absolute or relative to the feed
//   size      the archive's size in bytes
//   sha512    the archive's SHA-512, 128 lower-case hex digits
//   released  when it was signed (ISO 8601)
//   expires   after this moment the feed is refused (ISO 8601)
//
// The key that is trusted is the public key in the bundle's Info.plist and
// nothing else: no environment variable and no setting changes it.
//
// Every refusal of the check names one reason code and a sentence a user can
// read (REASONS below).

import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { mkdirPrivate, readSmallFile, writeJsonAtomic } from './files.mjs';
import { readDefault, readInfoPlist } from './bundle_info.mjs';
import { sha512OfFile, stageDiskImage, updatePaths } from './update.mjs';
import { isNewer, isReleaseVersion } from './version.mjs';

export const SIGNING_CONTEXT = 'brell-osk release feed 1\n';
// Info.plist keys.
export const PLIST_FEED_URL = 'BrellUpdateFeedURL';
export const PLIST_PUBLIC_KEY = 'BrellUpdatePublicKey';
export const PLIST_CHANNEL = 'BrellUpdateChannel';
// The [Defaults] key of defaults.ini that names a mirror of the feed.
export const MIRROR_SETTING = 'UpdateFeedMirror';

export const FEED_LIMIT = 64 * 1024;
export const ARCHIVE_LIMIT = 1024 * 1024 * 1024;
export const MAX_REDIRECTS = 5;
// A server that sends nothing for this long has stopped.
const IDLE_MS = 30000;

export const SEEN_FILE = 'feed-seen.json';
export const LAST_CHECK_FILE = 'last-check.json';

// The raw 32-byte Ed25519 public key in front of which this prefix makes a
// SubjectPublicKeyInfo that Node's crypto reads.
const SPKI_PREFIX = Buffer.from('302a300506032b6570032100', 'hex');

export class FeedRefusal extends Error {
  constructor(reason, detail, extra = {}) {
    super(detail);
    this.reason = reason;
    this.extra = extra;
  }
}

function refuse(reason, detail, extra) {
  throw new FeedRefusal(reason, String(detail).slice(0, 300), extra);
}

export function publicKeyFromBase64(text) {
  const raw = Buffer.from(String(text ?? ''), 'base64');
  if (raw.length !== 32) return null;
  try {
    return crypto.createPublicKey({ key: Buffer.concat([SPKI_PREFIX, raw]), format: 'der', type: 'spki' });
  } catch {
    return null;
  }
}

// The platform name of this machine as releases are named: "linux-x86_64".
export function platformName() {
  const machine = { x64: 'x86_64', arm64: 'aarch64', ia32: 'i686' }[os.arch()] ?? os.arch();
  return `${process.platform}-${machine}`;
}

// Makes a feed document for `entry` with a private key object.
export function signFeed(entry, privateKey) {
  const signed = JSON.stringify(entry);
  const signature = crypto.sign(null, Buffer.from(SIGNING_CONTEXT + signed, 'utf8'), privateKey);
  return { signed, signature: signature.toString('base64') };
}

const ENTRY_FIELDS = ['product', 'channel', 'platform', 'version', 'url', 'size', 'sha512', 'released', 'expires'];

// Checks the document's signature with `publicKey` and the shape of its entry;
// answers the entry. Throws FeedRefusal. Says nothing about freshness or
// version: that is the check's.
export function openFeed(text, publicKey) {
  let doc;
  try {
    doc = JSON.parse(text);
  } catch {
    refuse('app-feed-malformed', 'the release feed is not a JSON document');
  }
  if (doc === null || typeof doc !== 'object' || Array.isArray(doc) || typeof doc.signed !== 'string') {
    refuse('app-feed-malformed', 'the release feed holds no release entry');
  }
  if (typeof doc.signature !== 'string' || doc.signature === '') {
    refuse('app-feed-unsigned', 'the release feed carries no signature');
  }
  const signature = Buffer.from(doc.signature, 'base64');
  let good = false;
  try {
    good = crypto.verify(null, Buffer.from(SIGNING_CONTEXT + doc.signed, 'utf8'), publicKey, signature);
  } catch {
    good = false;
  }
  if (!good) refuse('app-feed-signature-refused', "the release feed's signature does not match this app's release key");
  let entry;
  try {
    entry = JSON.parse(doc.signed);
  } catch {
    refuse('app-feed-malformed', 'the signed release entry is not JSON');
  }
  const missing = ENTRY_FIELDS.filter((k) => entry === null || typeof entry !== 'object' || entry[k] === undefined);
  if (missing.length) refuse('app-feed-malformed', `the signed release entry lacks ${missing.join(', ')}`);
  const texts = ENTRY_FIELDS.filter((k) => k !== 'size');
  if (
    texts.some((k) => typeof entry[k] !== 'string') ||
    !Number.isSafeInteger(entry.size) ||
    entry.size < 0 ||
    !isReleaseVersion(entry.version) ||
    !/^[0-9a-f]{128}$/.test(entry.sha512) ||
    Number.isNaN(Date.parse(entry.released)) ||
    Number.isNaN(Date.parse(entry.expires))
  ) {
    refuse('app-feed-malformed', 'the signed release entry has a field of the wrong kind');
  }
  return entry;
}

// What the bundle trusts and where it looks: { key, url, channel, product }.
export function bundleTrust(plist = readInfoPlist()) {
  return {
    key: publicKeyFromBase64(plist[PLIST_PUBLIC_KEY]),
    url: plist[PLIST_FEED_URL] || '',
    channel: plist[PLIST_CHANNEL] || 'stable',
    product: plist.CFBundleIdentifier || '',
    version: plist.CFBundleShortVersionString || '',
  };
}

const LOOPBACK = new Set(['127.0.0.1', 'localhost', '[::1]']);

// Plain http only to this machine; https anywhere.
function checkAddress(url, what) {
  let parsed;
  try {
    parsed = new URL(url);
  } catch {
    refuse('app-feed-malformed', `the ${what} address "${url}" cannot be read`);
  }
  if (parsed.protocol === 'https:') return parsed;
  if (parsed.protocol === 'http:' && LOOPBACK.has(parsed.hostname)) return parsed;
  if (parsed.protocol === 'http:') {
    refuse('app-feed-insecure', `the ${what} address ${parsed.origin} is plain http to another machine; only https is trusted there`);
  }
  refuse('app-feed-insecure', `the ${what} address must be https, not ${parsed.protocol}`);
}

// One GET with redirects followed (at most MAX_REDIRECTS, each address
// checked). Answers { response, url } with the response not yet read.
function get(url, what, headers = {}, redirects = 0) {
  const parsed = checkAddress(url, what);
  const lib = parsed.protocol === 'https:' ? https : http;
  return new Promise((resolve, reject) => {
    const req = lib.get(parsed, { headers: { 'User-Agent': 'brell-osk', ...headers }, timeout: IDLE_MS }, (res) => {
      if ([301, 302, 303, 307, 308].includes(res.statusCode) && res.headers.location) {
        res.resume();
        if (redirects >= MAX_REDIRECTS) {
          reject(new FeedRefusal('app-feed-redirects', `the ${what} was redirected more than ${MAX_REDIRECTS} times`));
          return;
        }
        let next;
        try {
          next = new URL(res.headers.location, parsed).href;
        } catch {
          reject(new FeedRefusal('app-feed-unreachable', `the ${what} was redirected to an address that cannot be read`));
          return;
        }
        Promise.resolve()
          .then(() => get(next, what, headers, redirects + 1))
          .then(resolve, reject);
        return;
      }
      resolve({ response: res, url: parsed.href });
    });
    req.on('timeout', () => req.destroy(new Error(`no answer within ${IDLE_MS / 1000} seconds`)));
    req.on('error', (err) => {
      if (err instanceof FeedRefusal) reject(err);
      else reject(new FeedRefusal('app-feed-unreachable', `the ${what} could not be fetched (${err.code || err.message})`));
    });
  });
}

async function fetchFeed(url) {
  const { response, url: at } = await get(url, 'release feed');
  if (response.statusCode !== 200) {
    response.resume();
    refuse('app-feed-unreachable', `the release feed could not be fetched (HTTP ${response.statusCode})`);
  }
  const chunks = [];
  let size = 0;
  for await (const chunk of response) {
    size += chunk.length;
    if (size > FEED_LIMIT) {
      response.destroy();
      refuse('app-feed-malformed', `the release feed is larger than ${FEED_LIMIT} bytes`);
    }
    chunks.push(chunk);
  }
  return { text: Buffer.concat(chunks).toString('utf8'), url: at };
}

function readJson(file) {
  try {
    return JSON.parse(readSmallFile(file));
  } catch {
    return null;
  }
}

// The newest version this user's app has seen in a valid feed, or null.
export function newestSeen(stateDir) {
  const seen = readJson(path.join(updatePaths(stateDir).updateDir, SEEN_FILE));
  return seen && isReleaseVersion(seen.version) ? seen : null;
}

export function lastCheck(stateDir) {
  return readJson(path.join(updatePaths(stateDir).updateDir, LAST_CHECK_FILE));
}

// Downloads `entry`'s archive into the update folder's "downloads" folder,
// resuming a partial download where the server allows it. Answers the file.
async function download(entry, feedUrl, updateDir, onProgress) {
  let url;
  try {
    url = new URL(entry.url, feedUrl).href;
  } catch {
    refuse('app-feed-malformed', `the archive's address "${entry.url}" cannot be read`);
  }
  const folder = path.join(updateDir, 'downloads');
  mkdirPrivate(folder);
  const part = path.join(folder, `${entry.sha512.slice(0, 32)}.part`);
  let have = 0;
  try {
    const info = fs.lstatSync(part);
    if (info.isFile() && info.size <= entry.size) have = info.size;
    else fs.rmSync(part, { force: true, recursive: true });
  } catch {
    // nothing downloaded yet
  }
  const headers = have > 0 && have < entry.size ? { Range: `bytes=${have}-` } : {};
  if (have === entry.size && have > 0) return part;
  const { response } = await get(url, 'download', headers);
  let append = false;
  if (response.statusCode === 206 && have > 0) {
    append = new RegExp(`^bytes ${have}-`).test(response.headers['content-range'] || '');
    if (!append) {
      response.resume();
      fs.rmSync(part, { force: true });
      return download(entry, feedUrl, updateDir, onProgress);
    }
  } else if (response.statusCode !== 200) {
    response.resume();
    refuse('app-download-failed', `the download could not be fetched (HTTP ${response.statusCode})`);
  }
  if (!append) have = 0;
  const declared = Number(response.headers['content-length']);
  if (Number.isFinite(declared) && have + declared > entry.size) {
    response.destroy();
    refuse('app-download-oversize', `the download is larger than the ${entry.size} bytes the signed feed names`);
  }
  const { O_WRONLY, O_CREAT, O_APPEND, O_TRUNC, O_NOFOLLOW } = fs.constants;
  const fd = fs.openSync(part, O_WRONLY | O_CREAT | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC), 0o600);
  let received = have;
  try {
    onProgress?.({ received, total: entry.size });
    for await (const chunk of response) {
      received += chunk.length;
      if (received > entry.size) {
        response.destroy();
        fs.closeSync(fd);
        fs.rmSync(part, { force: true });
        refuse('app-download-oversize', `the download is larger than the ${entry.size} bytes the signed feed names`);
      }
      fs.writeSync(fd, chunk);
      onProgress?.({ received, total: entry.size });
    }
  } catch (err) {
    if (err instanceof FeedRefusal) throw err;
    try {
      fs.closeSync(fd);
    } catch {
      // closed already
    }
    refuse('app-download-failed', `the download stopped after ${received} of ${entry.size} bytes (${err.code || err.message}); the next check resumes it`);
  }
  fs.closeSync(fd);
  if (received < entry.size) {
    refuse('app-download-failed', `the download stopped after ${received} of ${entry.size} bytes; the next check resumes it`);
  }
  return part;
}

function writeLastCheck(updateDir, result) {
  try {
    mkdirPrivate(updateDir);
    writeJsonAtomic(path.join(updateDir, LAST_CHECK_FILE), { at: new Date().toISOString(), ...result });
  } catch {
    // A full disk keeps the last record; the answer still says what happened.
  }
}

// Fetches the feed, checks it, and downloads and stages a newer release.
// `current` is the running version; `trust` what the bundle trusts
// (bundleTrust). Answers one of:
//   { state: "staged", version, dmg, sha512 }            staged now or before
//   { state: "current", reason: "app-feed-not-newer", detail, version }
//   { state: "refused", reason, detail }
// and records it in last-check.json. Never throws for a refusal.
export async function checkForUpdate(stateDir, { current, trust = bundleTrust(), onProgress, now = Date.now() } = {}) {
  const { updateDir, stagedFile } = updatePaths(stateDir);
  let result;
  try {
    result = await runCheck();
  } catch (err) {
    if (!(err instanceof FeedRefusal)) throw err;
    result = { state: 'refused', reason: err.reason, detail: err.message, ...err.extra };
  }
  writeLastCheck(updateDir, result);
  return result;

  async function runCheck() {
    if (!trust.key) refuse('app-feed-no-key', 'this build carries no release key, so it cannot check for updates');
    const mirror = readDefault(MIRROR_SETTING);
    const feedUrl = mirror || trust.url;
    if (!feedUrl) refuse('app-feed-no-address', 'this build names no release feed');
    const { text, url } = await fetchFeed(feedUrl);
    const entry = openFeed(text, trust.key);
    if (entry.product !== trust.product) {
      refuse('app-feed-other-product', `the release feed is for another app (${entry.product})`);
    }
    if (entry.platform !== platformName()) {
      refuse('app-feed-other-product', `the release feed is for ${entry.platform}, not ${platformName()}`);
    }
    if (entry.channel !== trust.channel) {
      refuse('app-feed-other-channel', `the release feed is for the channel "${entry.channel}", not "${trust.channel}"`);
    }
    if (Date.parse(entry.expires) <= now) {
      refuse('app-feed-expired', `the release feed expired on ${entry.expires}; the server may be replaying an old feed`);
    }
    const seen = newestSeen(stateDir);
    if (seen && isNewer(seen.version, entry.version)) {
      refuse('app-feed-rollback', `the release feed offers ${entry.version}, older than ${seen.version}, which it offered before`);
    }
    if (!seen || isNewer(entry.version, seen.version)) {
      mkdirPrivate(updateDir);
      writeJsonAtomic(path.join(updateDir, SEEN_FILE), { version: entry.version, released: entry.released });
    }
    if (!isNewer(entry.version, current)) {
      return {
        state: 'current',
        reason: 'app-feed-not-newer',
        detail: `${entry.version} is the newest version, and this app runs ${current}`,
        version: entry.version,
      };
    }
    if (entry.size > ARCHIVE_LIMIT) {
      refuse('app-download-oversize', `the signed feed names an archive of ${entry.size} bytes, more than an update may be`);
    }

    // Staged already, from this very entry, or by hand and no older: that stays, nothing is fetched.
    const staged = readJson(stagedFile);
    if (
      staged &&
      typeof staged.dmg === 'string' &&
      typeof staged.sha512 === 'string' &&
      isNewer(staged.version, current) &&
      !isNewer(entry.version, staged.version) &&
      (staged.origin === 'hand' || (staged.version === entry.version && staged.sha512 === entry.sha512))
    ) {
      try {
        if ((await sha512OfFile(staged.dmg)) === staged.sha512) {
          return { state: 'staged', version: staged.version, dmg: staged.dmg, sha512: staged.sha512 };
        }
      } catch {
        // gone or unreadable: download again
      }
    }

    const part = await download(entry, url, updateDir, onProgress);
    const sha512 = await sha512OfFile(part);
    if (sha512 !== entry.sha512) {
      fs.rmSync(part, { force: true });
      refuse('app-download-digest', 'the download does not match the digest in the signed feed');
    }
    let result;
    try {
      result = await stageDiskImage(stateDir, part, entry.version, { origin: 'feed', feed: JSON.parse(text) });
    } catch (err) {
      refuse('app-stage-failed', `the download could not be staged (${err.message})`);
    } finally {
      fs.rmSync(part, { force: true });
    }
    return result;
  }
}

// Whether the record in staged.json was vouched for by a feed signed with
// `key`: its "feed" is such a document whose entry names this product, this
// version and this digest. Answers null when it was, else the sentence why not.
export function vouchedFor(staged, sha512, trust = bundleTrust()) {
  if (!trust.key) return 'this build carries no release key';
  if (!staged.feed || typeof staged.feed !== 'object') return 'no signed release feed vouched for it';
  let entry;
  try {
    entry = openFeed(JSON.stringify(staged.feed), trust.key);
  } catch (err) {
    return err instanceof FeedRefusal ? err.message : 'its release feed cannot be read';
  }
  if (entry.product !== trust.product) return `its release feed is for another app (${entry.product})`;
  if (entry.version !== staged.version) return `its release feed names ${entry.version}, not ${staged.version}`;
  if (entry.sha512 !== sha512) return 'the staged file is not the one its release feed names';
  return null;
}
