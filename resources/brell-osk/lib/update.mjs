// The app-update commands: stage a downloaded release and verify what is
// staged before the app installs it at quit.
//
// A release is a disk image (".dmg") on macOS and a release archive of
// Brell_osk.app (".tar.gz") elsewhere: the kind follows the platform, and the
// staged file's name ends in its suffix. The records keep the key "dmg" for
// the staged file's path whatever its kind; the app and its install helper
// read that key.
//
// Layout of the update folder (state folder + "app-update"):
//   staged.json                         { version, dmg, sha512, stagedAt, origin, feed }
//   feed-seen.json, last-check.json     the release feed's check (feed.mjs)
//   downloads/                          partial downloads of the check
//   failed.json                         written by the app and its install helper
//   staging/<version>/Brell_osk-<version><suffix>
//
// Every refusal names one reason code. The app acts on these:
//   app-set-membership   the staged set is incomplete (the disk image is gone)
//   app-file-unsafe      staged.json or the disk image cannot be trusted as a
//                        file: malformed record, symbolic link, path not
//                        canonical, outside a subfolder of staging, not a
//                        regular ".dmg" file
//   app-version-mismatch the staged version is not newer than the running one
//   app-artifact-mismatch the disk image no longer has the digest recorded
//                        when it was staged
//   app-signature-refused no signed release feed vouched for the staged
//                        release, and it was not staged by hand
//
// staged.json says where its release came from: "origin" is "feed" (the
// check downloaded it; "feed" then holds the signed feed document that named
// it, checked again here) or "hand" (app-update stage, the user's own choice).
// A record without "origin" was written by a CLI from before the feed and
// counts as staged by hand.

import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { vouchedFor } from './feed.mjs';
import { copyFileAtomic, FileRefused, mkdirPrivate, openRegularFile, readSmallFile, writeJsonAtomic } from './files.mjs';
import { isNewer, isReleaseVersion } from './version.mjs';

export const STAGED_FILE = 'staged.json';

// The kind of release this platform installs.
export const ARTIFACT =
  process.platform === 'darwin'
    ? { suffix: '.dmg', name: 'disk image' }
    : { suffix: '.tar.gz', name: 'release archive', magic: Buffer.from([0x1f, 0x8b]) };
export const FAILED_FILE = 'failed.json';

export function updatePaths(stateDir) {
  const updateDir = path.join(stateDir, 'app-update');
  return {
    updateDir,
    stagingDir: path.join(updateDir, 'staging'),
    stagedFile: path.join(updateDir, STAGED_FILE),
    failedFile: path.join(updateDir, FAILED_FILE),
  };
}

export async function sha512OfFile(file) {
  const hash = crypto.createHash('sha512');
  const { fd } = openRegularFile(file);
  const stream = fs.createReadStream(null, { fd });
  for await (const chunk of stream) hash.update(chunk);
  return hash.digest('hex');
}

function refused(reason, detail) {
  return { state: 'refused', reason, detail: String(detail).slice(0, 200) };
}

function errorCode(err) {
  if (err instanceof FileRefused) return err.message;
  return (err && err.code) || 'error';
}

// Checks that `dmg` is the canonical path of a regular ".dmg" file inside a
// subfolder of the staging folder. Returns a refusal, or null when it is fine.
function checkDiskImagePath(dmg, stagingDir) {
  // The install helper reads the path's folder and name with dirname and
  // basename, which drop a trailing newline: no control character passes.
  if (/[\x00-\x1f\x7f]/.test(dmg)) {
    return refused('app-file-unsafe', 'the staged disk image path holds a control character');
  }
  if (!path.isAbsolute(dmg)) {
    return refused('app-file-unsafe', 'the staged disk image path is not absolute');
  }
  let link;
  try {
    link = fs.lstatSync(dmg);
  } catch (err) {
    if (err.code === 'ENOENT' || err.code === 'ENOTDIR') {
      return refused('app-set-membership', 'the staged disk image is missing');
    }
    return refused('app-file-unsafe', `the staged disk image cannot be examined (${errorCode(err)})`);
  }
  if (link.isSymbolicLink()) {
    return refused('app-file-unsafe', 'the staged disk image is a symbolic link');
  }
  let real;
  try {
    real = fs.realpathSync(dmg);
  } catch (err) {
    return refused('app-file-unsafe', `the staged disk image path cannot be resolved (${errorCode(err)})`);
  }
  if (real !== dmg) {
    return refused('app-file-unsafe', 'the staged disk image path is not canonical');
  }
  let staging;
  try {
    staging = fs.realpathSync(stagingDir);
  } catch {
    return refused('app-file-unsafe', 'the staging folder is missing');
  }
  if (!real.startsWith(staging + path.sep) || path.dirname(real) === staging) {
    return refused('app-file-unsafe', 'the staged disk image is not inside a subfolder of the staging folder');
  }
  if (!real.endsWith(ARTIFACT.suffix)) {
    return refused('app-file-unsafe', `the staged file is not a "${ARTIFACT.suffix}" ${ARTIFACT.name}`);
  }
  if (!link.isFile()) {
    return refused('app-file-unsafe', 'the staged disk image is not a regular file');
  }
  return null;
}

// Answers one of:
//   { state: "none" }
//   { state: "refused", reason, detail }
//   { state: "staged", version, dmg, sha512 }
export async function verifyStaged(stateDir, current) {
  const { stagingDir, stagedFile } = updatePaths(stateDir);
  let text;
  try {
    text = readSmallFile(stagedFile);
  } catch (err) {
    if (err.code === 'ENOENT') return { state: 'none' };
    return refused('app-file-unsafe', `staged.json cannot be read (${errorCode(err)})`);
  }
  let staged;
  try {
    staged = JSON.parse(text);
  } catch {
    return refused('app-file-unsafe', 'staged.json is not valid JSON');
  }
  if (
    staged === null ||
    typeof staged !== 'object' ||
    Array.isArray(staged) ||
    typeof staged.version !== 'string' ||
    typeof staged.dmg !== 'string'
  ) {
    return refused('app-file-unsafe', 'staged.json lacks a text "version" and "dmg"');
  }
  const recorded = staged.sha512;
  if (recorded !== undefined && (typeof recorded !== 'string' || !/^[0-9a-fA-F]{128}$/.test(recorded))) {
    return refused('app-file-unsafe', 'staged.json holds a malformed "sha512"');
  }

  const pathRefusal = checkDiskImagePath(staged.dmg, stagingDir);
  if (pathRefusal) return pathRefusal;

  if (!isNewer(staged.version, current)) {
    return refused(
      'app-version-mismatch',
      `the staged version ${staged.version} is not newer than the running version ${current}`,
    );
  }

  let sha512;
  try {
    sha512 = await sha512OfFile(staged.dmg);
  } catch (err) {
    return refused('app-set-membership', `the staged disk image cannot be read (${errorCode(err)})`);
  }
  if (recorded !== undefined && recorded.toLowerCase() !== sha512) {
    return refused('app-artifact-mismatch', 'the staged disk image changed after it was staged');
  }
  // A record without an origin comes from before the feed, when `app-update stage` was the only way to stage.
  if (staged.origin !== 'hand' && staged.origin !== undefined) {
    const why = vouchedFor(staged, sha512);
    if (why !== null) {
      return refused(
        'app-signature-refused',
        `${why}; a release can be installed without a feed only when staged by hand (brell-osk app-update stage)`,
      );
    }
  }
  return { state: 'staged', version: staged.version, dmg: staged.dmg, sha512 };
}

export class StageError extends Error {}

function startsWith(file, bytes) {
  const head = Buffer.alloc(bytes.length);
  let fd;
  try {
    fd = fs.openSync(file, 'r');
    return fs.readSync(fd, head, 0, bytes.length, 0) === bytes.length && head.equals(bytes);
  } catch {
    return false;
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

// Copies `source` into the staging folder and records it in staged.json, with
// where it came from (`from`: { origin: "hand" } or { origin: "feed", feed }).
export async function stageDiskImage(stateDir, source, version, from = { origin: 'hand' }) {
  if (!isReleaseVersion(version)) {
    throw new StageError(`the version must be three numbers such as 1.2.3, not "${version}"`);
  }
  let info;
  try {
    info = fs.statSync(source);
  } catch (err) {
    throw new StageError(`${source} cannot be read (${errorCode(err)})`);
  }
  if (!info.isFile()) throw new StageError(`${source} is not a regular file`);
  if (ARTIFACT.magic && !startsWith(source, ARTIFACT.magic)) {
    throw new StageError(`${source} is not a ${ARTIFACT.name} (${ARTIFACT.suffix})`);
  }

  const { updateDir, stagingDir, stagedFile } = updatePaths(stateDir);
  mkdirPrivate(updateDir);
  const folder = path.join(stagingDir, version);
  mkdirPrivate(folder);
  if (!fs.lstatSync(folder).isDirectory()) throw new StageError(`${folder} is not a folder`);
  const target = path.join(fs.realpathSync(folder), `Brell_osk-${version}${ARTIFACT.suffix}`);
  try {
    copyFileAtomic(source, target);
  } catch (err) {
    throw new StageError(`the disk image could not be copied (${errorCode(err)})`);
  }
  const sha512 = await sha512OfFile(target);
  const record = { version, dmg: target, sha512, stagedAt: new Date().toISOString(), ...from };
  writeJsonAtomic(stagedFile, record);
  return { state: 'staged', version, dmg: target, sha512 };
}

function readRecord(file) {
  let text;
  try {
    text = readSmallFile(file);
  } catch (err) {
    if (err.code === 'ENOENT') return null;
    return { unreadable: errorCode(err) };
  }
  try {
    return JSON.parse(text);
  } catch {
    return { unreadable: 'not valid JSON' };
  }
}

export function updateStatus(stateDir) {
  const { stagedFile, failedFile } = updatePaths(stateDir);
  return { staged: readRecord(stagedFile), failed: readRecord(failedFile) };
}
