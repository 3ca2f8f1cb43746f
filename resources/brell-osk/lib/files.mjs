// Small file helpers shared by the CLI commands.
//
// Files that another process may read while they change are written to a
// temporary file named with our process id in the same folder and moved into
// place with rename, so a reader sees either the old or the new content.

import fs from 'node:fs';

export function writeFileAtomic(file, text, mode = 0o600) {
  const tmp = `${file}.tmp.${process.pid}`;
  try {
    fs.writeFileSync(tmp, text, { mode });
    fs.renameSync(tmp, file);
  } catch (err) {
    try {
      fs.unlinkSync(tmp);
    } catch {
      // the temporary file may never have been created
    }
    throw err;
  }
}

export function writeJsonAtomic(file, value) {
  writeFileAtomic(file, JSON.stringify(value, null, 2) + '\n');
}

// Moves an unreadable file out of the way without destroying it. Returns the
// new path. Throws when the rename fails, so the caller never goes on to
// overwrite the original.
export function moveAside(file) {
  const stamp = new Date().toISOString().replace(/[:.]/g, '-');
  let target = `${file}.corrupt-${stamp}`;
  for (let i = 2; fs.existsSync(target); i += 1) target = `${file}.corrupt-${stamp}-${i}`;
  fs.renameSync(file, target);
  return target;
}

export function mkdirPrivate(dir) {
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
}
