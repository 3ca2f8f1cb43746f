// Small file helpers shared by the CLI commands.
//
// Files that another process may read while they change are written to a
// temporary file named with our process id in the same folder and moved into
// place with rename, so a reader sees either the old or the new content. The
// temporary file is always created new (O_EXCL): whatever already sits at its
// name, a symbolic link above all, is neither followed nor reused.
//
// Records are read only from regular files, opened without blocking and read
// up to a size cap, so a named pipe, a device or a huge file at a record's name
// can neither hang the CLI nor fill its memory.

import crypto from 'node:crypto';
import fs from 'node:fs';

// The records of the state folder are well under 1 KB; this leaves room for a
// long plugin list.
export const RECORD_LIMIT = 64 * 1024;

// A file refused for what it is rather than for an error of the system. The
// message says why in a few words ("not a regular file").
export class FileRefused extends Error {
  constructor(message, code) {
    super(message);
    this.code = code;
  }
}

// Creates a new, empty temporary file beside `file` and answers { fd, tmp }.
// The first choice is "<file>.tmp.<pid>"; when that name is taken (a link
// planted there, or a file left by an earlier process with the same id), a
// random suffix is added.
export function createTemp(file, mode = 0o600) {
  for (let attempt = 0; ; attempt += 1) {
    const suffix = attempt === 0 ? '' : `.${crypto.randomBytes(6).toString('hex')}`;
    const tmp = `${file}.tmp.${process.pid}${suffix}`;
    try {
      return { fd: fs.openSync(tmp, 'wx', mode), tmp };
    } catch (err) {
      if (err.code !== 'EEXIST' || attempt >= 8) throw err;
    }
  }
}

function removeQuietly(file) {
  try {
    fs.unlinkSync(file);
  } catch {
    // already gone
  }
}

export function writeFileAtomic(file, text, mode = 0o600) {
  const { fd, tmp } = createTemp(file, mode);
  try {
    try {
      fs.writeFileSync(fd, text);
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    fs.renameSync(tmp, file);
  } catch (err) {
    removeQuietly(tmp);
    throw err;
  }
}

export function writeJsonAtomic(file, value) {
  writeFileAtomic(file, JSON.stringify(value, null, 2) + '\n');
}

// Copies `source` to a new temporary file beside `target`, then moves it into
// place. Nothing at the temporary name is followed or overwritten.
export function copyFileAtomic(source, target, mode = 0o600) {
  const { fd, tmp } = createTemp(target, mode);
  fs.closeSync(fd);
  try {
    fs.copyFileSync(source, tmp);
    fs.chmodSync(tmp, mode);
    fs.renameSync(tmp, target);
  } catch (err) {
    removeQuietly(tmp);
    throw err;
  }
}

// Opens `file` for reading without blocking (a named pipe with no writer
// answers at once) and answers { fd, size } when it is a regular file of at
// most `limit` bytes. Throws FileRefused (code "ENOTREG" or "EFBIG") otherwise,
// and the open error itself (ENOENT, EACCES, ...) when it cannot be opened.
export function openRegularFile(file, limit = Infinity) {
  const { O_RDONLY, O_NONBLOCK, O_NOCTTY } = fs.constants;
  const fd = fs.openSync(file, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  try {
    const info = fs.fstatSync(fd);
    if (!info.isFile()) throw new FileRefused('not a regular file', 'ENOTREG');
    if (info.size > limit) throw new FileRefused(`larger than ${limit} bytes`, 'EFBIG');
    return { fd, size: info.size };
  } catch (err) {
    fs.closeSync(fd);
    throw err;
  }
}

// Reads a small regular file whole, as UTF-8 text. Refuses as openRegularFile
// does, also when the file grows past `limit` while it is read.
export function readSmallFile(file, limit = RECORD_LIMIT) {
  const { fd } = openRegularFile(file, limit);
  try {
    const buffer = Buffer.alloc(Math.min(limit, 1024 * 1024) + 1);
    const chunks = [];
    let total = 0;
    for (;;) {
      const n = fs.readSync(fd, buffer, 0, buffer.length, null);
      if (n === 0) break;
      total += n;
      if (total > limit) throw new FileRefused(`larger than ${limit} bytes`, 'EFBIG');
      chunks.push(Buffer.from(buffer.subarray(0, n)));
    }
    return Buffer.concat(chunks, total).toString('utf8');
  } finally {
    fs.closeSync(fd);
  }
}

// Moves an unreadable file out of the way without destroying it. Returns the
// new path. Throws when the rename fails, so the caller never goes on to
// overwrite the original.
export function moveAside(file) {
  const stamp = new Date().toISOString().replace(/[:.]/g, '-');
  let target = `${file}.corrupt-${stamp}`;
  const taken = (name) => fs.lstatSync(name, { throwIfNoEntry: false }) !== undefined;
  for (let i = 2; taken(target); i += 1) target = `${file}.corrupt-${stamp}-${i}`;
  fs.renameSync(file, target);
  return target;
}

export function mkdirPrivate(dir) {
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
}
