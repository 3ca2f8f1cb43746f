// The board's data: projects, tasks and settings, kept in one JSON file in the
// server's working folder.
//
// The file is replaced atomically (temporary file named with the process id,
// then rename). A file that cannot be understood is moved aside under a new
// name and the board starts empty; it is never overwritten in place.
// Everything here is synchronous: the data is small and one process owns it.

import fs from 'node:fs';
import path from 'node:path';

export const DATA_FILE = 'board-data.json';
export const THEMES = ['light', 'dark'];

export class StoreError extends Error {}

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
  // `log` receives one line for each notable event (corrupt file moved aside).
  constructor(dir, log = () => {}) {
    this.file = path.join(dir, DATA_FILE);
    this.log = log;
    this.data = emptyData();
  }

  load() {
    let text;
    try {
      text = fs.readFileSync(this.file, 'utf8');
    } catch (err) {
      if (err.code === 'ENOENT') return;
      throw new StoreError(`cannot read ${this.file}: ${err.message}`);
    }
    let data = null;
    try {
      data = JSON.parse(text);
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
      this.log(`${this.file} was not valid board data; moved it to ${aside} and started empty`);
      return;
    }
    this.data = { ...emptyData(), ...data, settings: { theme: null, ...(data.settings || {}) } };
    if (!THEMES.includes(this.data.settings.theme)) this.data.settings.theme = null;
    // A task cannot outlive the server that ran it.
    let stopped = 0;
    for (const task of this.data.tasks) {
      if (task.state === 'running') {
        task.state = 'stopped';
        task.finishedAt = new Date().toISOString();
        stopped += 1;
      }
    }
    if (stopped) this.save();
  }

  save() {
    const tmp = `${this.file}.tmp.${process.pid}`;
    try {
      fs.writeFileSync(tmp, JSON.stringify(this.data, null, 2) + '\n', { mode: 0o600 });
      fs.renameSync(tmp, this.file);
    } catch (err) {
      fs.rmSync(tmp, { force: true });
      throw err;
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
    this.data.projects.push(project);
    this.save();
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
    this.data.tasks.push(task);
    this.save();
  }

  finishTask(id, state) {
    const task = this.task(id);
    if (!task || task.state !== 'running') return;
    task.state = state;
    task.finishedAt = new Date().toISOString();
    this.save();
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
    this.data.settings.theme = theme;
    this.save();
  }
}
