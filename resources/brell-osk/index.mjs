#!/usr/bin/env node
// brell-osk: the command-line program of Brell_osk.
//
// Commands that answer print exactly one JSON object on standard output and
// nothing else there; messages go to standard error. The desktop app reads
// the answers of "app-update verify" and "app-plugin activate".

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { activate, readRegistry, RegistryError } from './lib/plugins.mjs';
import { bundleTrust, checkForUpdate } from './lib/feed.mjs';
import { stageDiskImage, StageError, updateStatus, verifyStaged } from './lib/update.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const VERSION = JSON.parse(fs.readFileSync(path.join(here, 'package.json'), 'utf8')).version;

const USAGE = `brell-osk ${VERSION}

Usage:
  brell-osk app-update verify --current <version>
      Checks the staged update against the running version. Answers one of
        {"state":"none"}                     nothing is staged
        {"state":"staged","version","dmg","sha512"}   ready to install
        {"state":"refused","reason","detail"}  with reason
          app-file-unsafe        staged.json malformed, or the disk image is a
                                 symbolic link, not canonical, not a regular
                                 ".dmg" file, or not inside a subfolder of
                                 app-update/staging
          app-set-membership     the disk image named by staged.json is missing
          app-version-mismatch   the staged version is not newer than --current
          app-artifact-mismatch  the disk image's SHA-512 differs from the one
                                 recorded when it was staged
          app-signature-refused  no signed release feed vouched for it, and
                                 it was not staged by hand
  brell-osk app-update check [--current <version>]
      Fetches the app's signed release feed, checks it with the release key
      in the app's Info.plist, and downloads and stages a newer release.
      --current defaults to the app's own version. Answers one of
        {"state":"staged","version","dmg","sha512"}  ready; installs at quit
        {"state":"current","reason":"app-feed-not-newer","detail","version"}
        {"state":"refused","reason","detail"}  with reason
          app-feed-no-key, app-feed-no-address   this build cannot check
          app-feed-insecure      plain http to another machine
          app-feed-redirects     more than 5 redirects
          app-feed-unreachable   the feed could not be fetched
          app-feed-malformed     not a feed document, or an unreadable entry
          app-feed-unsigned      no signature
          app-feed-signature-refused  the signature does not match the key
          app-feed-other-product, app-feed-other-channel  not this app's feed
          app-feed-expired       the feed is past its expiry
          app-feed-rollback      older than a version a feed offered before
          app-download-oversize  larger than the feed says, or than 1 GiB
          app-download-digest    the download's SHA-512 is not the feed's
          app-download-failed    the download stopped (the next check resumes)
          app-stage-failed       the download could not be staged
      A mirror of the feed may be named by UpdateFeedMirror under [Defaults]
      in ~/.config/Brell_osk/defaults.ini; it is checked the same way.
  brell-osk app-update stage <file> --version <X.Y.Z>
      Copies the release (a .tar.gz release archive on Linux, a .dmg disk
      image on macOS) to app-update/staging/<X.Y.Z>/ and records it in
      staged.json as staged by hand: it installs at quit without a feed.
  brell-osk app-update status
      Shows staged.json and failed.json.
  brell-osk app-plugin activate [--disable-others]
      Enables the brell-osk plugin; with --disable-others, turns off the others.
  brell-osk app-plugin list
  brell-osk --version | --help

State folder: $BRELL_OSK_HOME (an absolute path) when set, else ~/.brell_osk; its path
must be UTF-8 text.
Exit status: 0 answered, 1 refused or failed, 2 usage error.
`;

class UsageError extends Error {
  constructor(message, showUsage = true) {
    super(message);
    this.showUsage = showUsage;
  }
}

function answer(value, status = 0) {
  process.stdout.write(JSON.stringify(value) + '\n');
  process.exitCode = status;
}

// Node receives the environment as text: a path that is not UTF-8 arrives with
// its odd bytes replaced by U+FFFD and names another, missing folder. Using it
// would create a look-alike folder beside the real one and lose every change,
// so such a path is refused. (A folder really named with U+FFFD exists and is
// fine.)
function reachable(dir, what) {
  if (!dir.includes('\uFFFD')) return dir;
  const parts = dir.split(path.sep);
  const odd = parts.slice(0, parts.findIndex((p) => p.includes('\uFFFD')) + 1).join(path.sep);
  if (fs.lstatSync(odd, { throwIfNoEntry: false }) === undefined) {
    throw new UsageError(
      `${what} is not UTF-8 text, so the state folder cannot be reached; set BRELL_OSK_HOME to a folder whose path is`,
      false,
    );
  }
  return dir;
}

function stateDir() {
  const fromEnv = process.env.BRELL_OSK_HOME;
  if (fromEnv !== undefined && fromEnv !== '') {
    if (!path.isAbsolute(fromEnv) || fromEnv.includes('\0')) {
      throw new UsageError(`BRELL_OSK_HOME must be an absolute path, not "${fromEnv}"`, false);
    }
    return reachable(path.resolve(fromEnv), 'the path of BRELL_OSK_HOME');
  }
  return reachable(path.join(os.homedir(), '.brell_osk'), "the home folder's path");
}

// Splits the words after a command into positional words and the options `known` names, { name: 'string' } for
// --name value or --name=value and { name: 'boolean' } for a flag. A word with one leading dash is positional.
// Node's parser splits the words; the checks and the messages are ours.
function parseOptions(args, known = {}) {
  const { tokens } = parseArgs({
    args,
    options: Object.fromEntries(Object.entries(known).map(([name, type]) => [name, { type }])),
    strict: false,
    allowPositionals: true,
    tokens: true,
  });
  const positional = [];
  const options = {};
  for (const token of tokens) {
    if (token.kind === 'option' && token.rawName.startsWith('--')) {
      if (known[token.name] === 'boolean') {
        options[token.name] = true;
      } else if (known[token.name] === 'string') {
        if (token.value === undefined) throw new UsageError(`--${token.name} needs a value`);
        options[token.name] = token.value;
      } else {
        throw new UsageError(`unknown option --${token.name}`);
      }
    } else if (token.kind === 'option-terminator') {
      throw new UsageError('unknown option --');
    } else if (positional.at(-1)?.index !== token.index) {
      // One word of single-letter options (-xy) gives a token per letter.
      positional.push({ index: token.index, word: args[token.index] });
    }
  }
  return { positional: positional.map((p) => p.word), options };
}

async function appUpdate(args) {
  const [sub, ...rest] = args;
  if (sub === 'verify') {
    const { positional, options } = parseOptions(rest, { current: 'string' });
    if (positional.length || typeof options.current !== 'string') {
      throw new UsageError('app-update verify needs --current <version>');
    }
    const result = await verifyStaged(stateDir(), options.current);
    answer(result, result.state === 'refused' ? 1 : 0);
  } else if (sub === 'stage') {
    const { positional, options } = parseOptions(rest, { version: 'string' });
    if (positional.length !== 1 || typeof options.version !== 'string') {
      throw new UsageError('app-update stage needs <file> --version <X.Y.Z>');
    }
    const dir = stateDir();
    try {
      answer(await stageDiskImage(dir, path.resolve(positional[0]), options.version));
    } catch (err) {
      if (!(err instanceof StageError) && !err.code) throw err;
      answer({ state: 'error', reason: 'app-stage-failed', detail: err.message }, 1);
    }
  } else if (sub === 'check') {
    const { positional, options } = parseOptions(rest, { current: 'string' });
    const trust = bundleTrust();
    const current = options.current ?? trust.version;
    if (positional.length || !current) throw new UsageError('app-update check needs --current <version>');
    const dir = stateDir();
    let shown = -1;
    const onProgress = process.stderr.isTTY
      ? ({ received, total }) => {
          const percent = total ? Math.floor((received * 100) / total) : 100;
          if (percent !== shown) process.stderr.write(`\rdownloading: ${(shown = percent)}%`);
        }
      : undefined;
    const result = await checkForUpdate(dir, { current, trust, onProgress });
    if (shown >= 0) process.stderr.write('\n');
    answer(result, result.state === 'refused' ? 1 : 0);
  } else if (sub === 'status') {
    parseOptions(rest);
    answer(updateStatus(stateDir()));
  } else {
    throw new UsageError(`unknown app-update command "${sub ?? ''}"`);
  }
}

function appPlugin(args) {
  const [sub, ...rest] = args;
  if (sub === 'activate') {
    const { positional, options } = parseOptions(rest, { 'disable-others': 'boolean' });
    if (positional.length) throw new UsageError(`unexpected argument "${positional[0]}"`);
    const result = activate(stateDir(), VERSION, options['disable-others'] === true);
    answer(result, result.ok ? 0 : 1);
  } else if (sub === 'list') {
    const { positional } = parseOptions(rest);
    if (positional.length) throw new UsageError(`unexpected argument "${positional[0]}"`);
    try {
      answer({ ok: true, plugins: readRegistry(stateDir()) });
    } catch (err) {
      if (!(err instanceof RegistryError)) throw err;
      answer({ ok: false, state: 'error', reason: err.message }, 1);
    }
  } else {
    throw new UsageError(`unknown app-plugin command "${sub ?? ''}"`);
  }
}

async function main(argv) {
  const [command, ...rest] = argv;
  if (command === undefined || command === '--help' || command === '-h' || command === 'help') {
    process.stdout.write(USAGE);
    return;
  }
  if (command === '--version') {
    process.stdout.write(VERSION + '\n');
    return;
  }
  if (command === 'app-update') return appUpdate(rest);
  if (command === 'app-plugin') return appPlugin(rest);
  throw new UsageError(`unknown command "${command}"`);
}

try {
  await main(process.argv.slice(2));
} catch (err) {
  if (err instanceof UsageError) {
    process.stderr.write(`brell-osk: ${err.message}\n${err.showUsage ? '\n' + USAGE : ''}`);
    process.exitCode = 2;
  } else {
    process.stderr.write(`brell-osk: ${err && err.stack ? err.stack : err}\n`);
    process.exitCode = 1;
  }
}
