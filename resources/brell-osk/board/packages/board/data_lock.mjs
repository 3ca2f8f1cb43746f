// One board per data folder. Each board saves its whole data file, so two boards
// on one folder would drop each other's changes. A running board holds a Unix
// socket, board.lock, in its data folder: binding a name that is taken fails,
// and a board that asks can tell a live holder (it accepts the connection) from
// a name that a crashed board left behind (refused). The kernel drops the
// socket when its process ends, however it ends.
//
// A stale name is cleared under board.lock.break, a file made with O_EXCL, so
// that two boards that find the same stale name cannot both clear it and then
// both listen.

import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

export const LOCK_NAME = 'board.lock';
// A break file older than this was left by a board that died while clearing.
const BREAK_STALE_MS = 10000;
const ATTEMPTS = 200;

export class FolderTaken extends Error {}
// The lock's name holds something that is not a socket (a file, a folder, a
// link): no board can tell from it whether another one runs, so none starts.
export class LockPlanted extends Error {}

function planted(name) {
  return new LockPlanted(
    `${path.resolve(name)} is not a socket, so the board cannot tell whether another board uses this data folder; ` +
      'not starting. Make sure no other board runs, then move that file away.',
  );
}

function listen(name) {
  return new Promise((resolve, reject) => {
    // Whoever connects is only told that the folder is taken.
    const server = net.createServer((socket) => socket.destroy());
    server.once('error', reject);
    server.listen({ path: name, exclusive: true }, () => {
      server.off('error', reject);
      server.unref();
      resolve(server);
    });
  });
}

// Whether a live board holds `name`.
function held(name) {
  return new Promise((resolve) => {
    const socket = net.connect({ path: name });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', (err) => resolve(!['ECONNREFUSED', 'ENOENT', 'ENOTSOCK'].includes(err.code)));
  });
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Clears a stale lock name, unless another board is doing so or has taken the
// name meanwhile.
async function clearStale(name, breaker) {
  let fd;
  try {
    fd = fs.openSync(breaker, 'wx', 0o600);
  } catch (err) {
    if (err.code !== 'EEXIST') throw err;
    try {
      if (Date.now() - fs.lstatSync(breaker).mtimeMs > BREAK_STALE_MS) fs.unlinkSync(breaker);
    } catch {
      // gone meanwhile
    }
    await pause(25);
    return;
  }
  try {
    if (await held(name)) return;
    let stat = null;
    try {
      stat = fs.lstatSync(name);
    } catch {
      return; // gone meanwhile
    }
    if (!stat.isSocket()) throw planted(name);
    fs.unlinkSync(name);
  } finally {
    fs.closeSync(fd);
    fs.rmSync(breaker, { force: true });
  }
}

// Takes the lock of the data folder `dir`. Resolves to a function that gives it
// back; throws FolderTaken when a live board holds it.
export async function lockDataFolder(dir) {
  // Named relative to `dir` when that is the working folder, so the name stays
  // within the short limit of a socket address wherever the folder is.
  const name = path.join(dir, LOCK_NAME);
  const breaker = name + '.break';
  for (let attempt = 0; attempt < ATTEMPTS; attempt += 1) {
    try {
      const server = await listen(name);
      const { ino } = fs.lstatSync(name);
      return () => {
        server.close();
        // Removed only while it is still this board's socket.
        try {
          if (fs.lstatSync(name).ino === ino) fs.unlinkSync(name);
        } catch {
          // already gone
        }
      };
    } catch (err) {
      if (err.code !== 'EADDRINUSE') throw err;
    }
    let stat = null;
    try {
      stat = fs.lstatSync(name);
    } catch {
      // gone meanwhile: try again
    }
    if (stat && !stat.isSocket()) throw planted(name);
    if (await held(name)) {
      throw new FolderTaken(`another board already uses the data folder ${path.resolve(dir)}; not starting a second one`);
    }
    await clearStale(name, breaker);
  }
  throw new Error(`could not take ${name}`);
}
