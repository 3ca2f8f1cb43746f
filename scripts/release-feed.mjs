#!/usr/bin/env node
// Release signing: makes the release key pair and signs release feeds.
//
//   release-feed.mjs keygen <private-key-file>
//       Writes a new Ed25519 private key (PKCS#8 PEM, mode 0600; an existing
//       file is never replaced) and prints the public key, the value of the
//       bundle's BrellUpdatePublicKey.
//   release-feed.mjs public-key <private-key-file>
//       Prints the public key of a private key.
//   release-feed.mjs sign --key <file> --archive <file> --plist <Info.plist>
//                         [--url <address>] [--expires-days N] --out <feed.json>
//       Signs a feed entry for the archive: product, version and channel from
//       the bundle's Info.plist, size and SHA-512 from the archive, url the
//       archive's address (by default its file name, relative to the feed).
//       Refuses when the bundle trusts another key than the one signing.
//   release-feed.mjs renew --key <file> --feed <feed.json> [--expires-days N]
//       Signs the same entry again with a new expiry (a feed that is not
//       renewed is refused once it expires).
//
// The private key never enters the repository; it is named by the person who
// releases.

import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { openFeed, PLIST_CHANNEL, PLIST_PUBLIC_KEY, signFeed, platformName } from '../resources/brell-osk/lib/feed.mjs';
import { readInfoPlist } from '../resources/brell-osk/lib/bundle_info.mjs';

function fail(message) {
  process.stderr.write(`release-feed: ${message}\n`);
  process.exit(1);
}

function publicKeyText(privateKey) {
  const der = crypto.createPublicKey(privateKey).export({ format: 'der', type: 'spki' });
  return der.subarray(der.length - 32).toString('base64');
}

function readPrivateKey(file) {
  if (!file) fail('name the private key file with --key (or BRELL_RELEASE_KEY)');
  let info;
  try {
    info = fs.statSync(file);
  } catch (err) {
    fail(`the private key ${file} cannot be read (${err.code})`);
  }
  if ((info.mode & 0o077) !== 0) fail(`the private key ${file} is readable by others: chmod 600 it first`);
  let key;
  try {
    key = crypto.createPrivateKey(fs.readFileSync(file));
  } catch {
    fail(`${file} is not a private key`);
  }
  if (key.asymmetricKeyType !== 'ed25519') fail(`${file} is not an Ed25519 key`);
  return key;
}

function expiry(days) {
  const n = Number(days ?? 30);
  if (!Number.isInteger(n) || n < 1 || n > 366) fail('--expires-days must be a whole number from 1 to 366');
  return new Date(Date.now() + n * 86400000).toISOString();
}

function writeFeed(out, doc) {
  const tmp = `${out}.tmp.${process.pid}`;
  fs.writeFileSync(tmp, JSON.stringify(doc, null, 2) + '\n', { mode: 0o644 });
  fs.renameSync(tmp, out);
}

const [command, ...rest] = process.argv.slice(2);
const options = {
  key: { type: 'string' },
  archive: { type: 'string' },
  plist: { type: 'string' },
  url: { type: 'string' },
  'expires-days': { type: 'string' },
  out: { type: 'string' },
  feed: { type: 'string' },
};
let parsed;
try {
  parsed = parseArgs({ args: rest, options, allowPositionals: true });
} catch (err) {
  fail(err.message);
}
const { values, positionals } = parsed;
const keyFile = values.key ?? process.env.BRELL_RELEASE_KEY;

if (command === 'keygen') {
  const file = positionals[0];
  if (!file) fail('usage: release-feed.mjs keygen <private-key-file>');
  const { privateKey } = crypto.generateKeyPairSync('ed25519');
  let fd;
  try {
    fd = fs.openSync(file, 'wx', 0o600);
  } catch (err) {
    fail(err.code === 'EEXIST' ? `${file} exists already; it is not replaced` : `${file} cannot be written (${err.code})`);
  }
  fs.writeSync(fd, privateKey.export({ format: 'pem', type: 'pkcs8' }));
  fs.closeSync(fd);
  process.stdout.write(publicKeyText(privateKey) + '\n');
} else if (command === 'public-key') {
  process.stdout.write(publicKeyText(readPrivateKey(positionals[0] ?? keyFile)) + '\n');
} else if (command === 'sign') {
  const key = readPrivateKey(keyFile);
  if (!values.archive || !values.plist || !values.out) fail('sign needs --archive, --plist and --out');
  const plist = readInfoPlist(values.plist);
  if (plist[PLIST_PUBLIC_KEY] !== publicKeyText(key)) {
    fail(
      plist[PLIST_PUBLIC_KEY]
        ? 'the bundle trusts another release key than the one signing: its users could not check the next release'
        : 'the bundle carries no release key (BrellUpdatePublicKey): its users could not check the next release',
    );
  }
  const bytes = fs.readFileSync(values.archive);
  const entry = {
    product: plist.CFBundleIdentifier,
    channel: plist[PLIST_CHANNEL] || 'stable',
    platform: platformName(),
    version: plist.CFBundleShortVersionString,
    url: values.url ?? path.basename(values.archive),
    size: bytes.length,
    sha512: crypto.createHash('sha512').update(bytes).digest('hex'),
    released: new Date().toISOString(),
    expires: expiry(values['expires-days']),
  };
  writeFeed(values.out, signFeed(entry, key));
  process.stdout.write(values.out + '\n');
} else if (command === 'renew') {
  const key = readPrivateKey(keyFile);
  if (!values.feed) fail('renew needs --feed');
  let entry;
  try {
    entry = openFeed(fs.readFileSync(values.feed, 'utf8'), crypto.createPublicKey(key));
  } catch (err) {
    fail(`${values.feed}: ${err.message}`);
  }
  writeFeed(values.feed, signFeed({ ...entry, expires: expiry(values['expires-days']) }, key));
  process.stdout.write(values.feed + '\n');
} else {
  fail('usage: release-feed.mjs keygen|public-key|sign|renew (see the head of this file)');
}
