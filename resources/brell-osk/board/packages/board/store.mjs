// The board's data: projects, tasks and settings, kept in one JSON file in the
// server's working folder.
//
// The file is named relative to the working folder, never through its full
// path: the folder's path may not be UTF-8 (a home named in another encoding),
// and Node would hand back such a path with its odd bytes replaced, naming a
// folder that does not exist.
//
// The file is replaced atomically: a temporary file created new beside it (it
// never follows or reuses a link planted at that name), then rename. A file
// that cannot be understood, or is not a regular file of a sane size (a named
// pipe, a link to a device), is moved aside under a new name and the board
// starts empty; it is never overwritten in place.
//
// A change that cannot be written (a full disk, a folder that cannot be
// written) is taken back whole: what the board holds in memory is always what
// its file holds, or what the file will hold once the next write succeeds.
// Only what the board itself settles (work found running after a crash, work
// that has finished) stays in memory unwritten; it goes with the next write,
// tried again every few seconds meanwhile.
// Everything here is synchronous: the data is small and one process owns it.

import fs from 'node:fs';
import path from 'node:path';
import { FileRefused, readSmallFile, writeFileAtomic } from '../../../lib/files.mjs';

export const DATA_FILE = 'board-data.json';
export const THEMES = ['light', 'dark'];
// States of work that is under way; the app counts these as running when it asks before quitting.
const UNDER_WAY = ['running', 'publishing'];

// How many of the latest finished tasks the running summary names.
const LAST_FINISHED = 10;

// Far above what a board holds; a file past it is not board data.
export const DATA_LIMIT = 64 * 1024 * 1024;

export class StoreError extends Error {}

// How long an unwritten settlement waits before it is written again.
const RETRY_MS = 5000;

// Why the data file cannot be written: `kind` is "full" (no space or quota
// left) or "read-only" (the folder or its file system cannot be written).
export class StorageError extends Error {
  constructor(kind, folder, cause) {
    super(kind === 'full' ? 'The disk is full' : `Brell_osk cannot write to ${folder}`);
    this.kind = kind;
    this.code = cause && cause.code;
  }
}

const FULL = ['ENOSPC', 'EDQUOT'];
const READ_ONLY = ['EROFS', 'EACCES', 'EPERM', 'ENOTDIR'];

// The folder as its user names it: "~/..." inside the home folder.
function folderText(dir) {
  const folder = path.resolve(dir);
  const home = process.env.HOME;
  if (home && path.isAbsolute(home)) {
    const inside = path.relative(home, folder);
    if (inside === '') return '~';
    if (!inside.startsWith('..') && !path.isAbsolute(inside)) return `~/${inside}`;
  }
  return folder;
}

function emptyData() {
  return { projects: [], tasks: [], settings: { theme: null } };
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function wellFormed(data) {
  return (
    isObject(data) &&
    Array.isArray(data.projects) &&
    data.projects.every((p) => isObject(p) && typeof p.slug === 'string' && typeof p.path === 'string') &&
    Array.isArray(data.tasks) &&
    data.tasks.every((t) => isObject(t) && typeof t.id === 'string' && typeof t.state === 'string') &&
    (data.settings === undefined || isObject(data.settings))
  );
}

// Slug from a folder name: lower-case ASCII letters, digits and dashes.
export function slugify(name) {
  const slug = name
    .normalize('NFKD')
    .replace(/[\u0300-\u036f]/g, '')
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 48)
    .replace(/-+$/g, '');
  return slug || 'project';
}

export class Store {
  // `dir` is best left as the working folder, "."; see above.
  // `log` receives one line for each notable event (corrupt file moved aside).
  constructor(dir = '.', log = () => {}) {
    this.dir = dir;
    this.file = path.join(dir, DATA_FILE);
    this.log = log;
    this.data = emptyData();
    // What stops the data from being written, as last found; null while writes succeed.
    this.problem = null;
    // The data in memory holds settlements not yet written.
    this.unsaved = false;
    this.retry = null;
    // Goes up with every change of the data, so that a reader can tell that nothing changed without reading it.
    this.revision = 0;
    // Tasks finished since this server started, and the latest of them, newest last.
    this.finishedCount = 0;
    this.lastFinished = [];
  }

  // A StorageError for a failed write, or the error itself when it is not about the disk or the folder.
  storageError(err) {
    if (FULL.includes(err && err.code)) return new StorageError('full', folderText(this.dir), err);
    if (READ_ONLY.includes(err && err.code)) return new StorageError('read-only', folderText(this.dir), err);
    return err;
  }

  // What keeps the folder from taking a write, found without writing: a
  // folder that cannot be written, or a file system without free space.
  probe() {
    try {
      fs.accessSync(this.dir, fs.constants.W_OK);
      const { bavail } = fs.statfsSync(this.dir);
      if (bavail === 0) throw Object.assign(new Error('no space left'), { code: 'ENOSPC' });
      return null;
    } catch (err) {
      const problem = this.storageError(err);
      return problem instanceof StorageError ? problem : null;
    }
  }

  load() {
    let text = null;
    let fault = 'was not valid board data';
    try {
      text = readSmallFile(this.file, DATA_LIMIT);
    } catch (err) {
      if (err.code === 'ENOENT') return;
      if (!(err instanceof FileRefused)) throw new StoreError(`cannot read ${this.file}: ${err.message}`);
      fault = `is ${err.message}`;
    }
    let data = null;
    try {
      if (text !== null) data = JSON.parse(text);
    } catch {
      // handled below
    }
    if (!wellFormed(data)) {
      const stamp = new Date().toISOString().replace(/[:.]/g, '-');
      const aside = `${this.file}.corrupt-${stamp}-${process.pid}`;
      try {
        fs.renameSync(this.file, aside);
      } catch (err) {
        throw new StoreError(`${this.file} is corrupt and could not be moved aside: ${err.message}`);
      }
      this.log(`${this.file} ${fault}; moved it to ${aside} and started empty`);
      return;
    }
    this.data = { ...emptyData(), ...data, settings: { theme: null, ...(data.settings || {}) } };
    if (!THEMES.includes(this.data.settings.theme)) this.data.settings.theme = null;
    // A task cannot outlive the server that ran it: what a server that ended (killed, crashed) left under
    // way is stopped, and written so at once.
    let stopped = 0;
    for (const task of this.data.tasks) {
      if (UNDER_WAY.includes(task.state)) {
        task.state = 'stopped';
        task.finishedAt = new Date().toISOString();
        stopped += 1;
      }
    }
    if (stopped) this.settle();
    else this.problem = this.probe();
  }

  // Writes the data. Throws a StorageError when the disk or the folder refuses.
  save() {
    this.revision += 1;
    try {
      writeFileAtomic(this.file, JSON.stringify(this.data, null, 2) + '\n');
    } catch (err) {
      const problem = this.storageError(err);
      if (problem instanceof StorageError) this.problem = problem;
      throw problem;
    }
    this.problem = null;
    this.unsaved = false;
    if (this.retry) clearTimeout(this.retry);
    this.retry = null;
  }

  // A change asked for from outside: `apply` changes the data, which is then
  // written; when the write fails, the data is as it was and the error thrown.
  change(apply) {
    const before = structuredClone(this.data);
    const result = apply(this.data);
    try {
      this.save();
    } catch (err) {
      this.data = before;
      throw err;
    }
    return result;
  }

  // Writes what the board settled by itself. When the write fails it stays in
  // memory, is logged, and is written with the next write or a retry.
  settle() {
    try {
      this.save();
    } catch (err) {
      if (!this.unsaved) this.log(`could not write the board data (${err.message}); kept in memory and tried again`);
      this.unsaved = true;
      if (!this.retry) {
        this.retry = setTimeout(() => {
          this.retry = null;
          if (this.unsaved) this.settle();
        }, RETRY_MS);
        this.retry.unref();
      }
    }
  }

  projects() {
    return this.data.projects.map(({ slug, name, path: p }) => ({ slug, name, path: p }));
  }

  project(slug) {
    return this.data.projects.find((p) => p.slug === slug) || null;
  }

  // Registers a canonical folder path; the same folder answers the same project.
  register(realPath) {
    const known = this.data.projects.find((p) => p.path === realPath);
    if (known) return { project: known, created: false };
    const name = path.basename(realPath) || realPath;
    const base = slugify(name);
    let slug = base;
    for (let i = 2; this.project(slug); i += 1) slug = `${base}-${i}`;
    const project = { slug, name, path: realPath, registeredAt: new Date().toISOString() };
    this.change((data) => data.projects.push(project));
    return { project, created: true };
  }

  entries(projectSlug) {
    const tasks =
      projectSlug === undefined ? this.data.tasks : this.data.tasks.filter((t) => t.project === projectSlug);
    return tasks.map(({ id, kind, state, title, project, startedAt, finishedAt, seconds }) => ({
      id,
      kind,
      state,
      title,
      project,
      startedAt,
      finishedAt: finishedAt ?? null,
      seconds,
    }));
  }

  task(id) {
    return this.data.tasks.find((t) => t.id === id) || null;
  }

  addTask(task) {
    this.change((data) => data.tasks.push(task));
  }

  // The end of a task is a fact, not a request: it stays, written now or later.
  finishTask(id, state) {
    const task = this.task(id);
    if (!task || task.state !== 'running') return;
    task.state = state;
    task.finishedAt = new Date().toISOString();
    this.finishedCount += 1;
    this.lastFinished = [...this.lastFinished, task].slice(-LAST_FINISHED);
    this.settle();
  }

  // The work under way in every project, small enough to ask for often: the running tasks with their
  // project's name, how many tasks finished since the server started and the latest of them, and the data's
  // revision.
  running() {
    const named = ({ id, title, project, state }) => {
      const p = this.project(project);
      return { id, title, project, projectName: (p && (p.name || p.slug)) || project || '', state };
    };
    return {
      revision: this.revision,
      running: this.data.tasks.filter((t) => UNDER_WAY.includes(t.state)).map(named),
      finished: this.finishedCount,
      lastFinished: this.lastFinished.map(named),
    };
  }

  // Marks every running task stopped without writing; used at shutdown.
  stopRunning() {
    for (const task of this.data.tasks) {
      if (task.state === 'running') {
        task.state = 'stopped';
        task.finishedAt = new Date().toISOString();
      }
    }
  }

  theme() {
    return this.data.settings.theme;
  }

  setTheme(theme) {
    this.change((data) => {
      data.settings.theme = theme;
    });
  }
}
