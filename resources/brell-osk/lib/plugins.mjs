// The plugin registry: plugins.json in the state folder.
//
//   { "plugins": [ { "key": "...", "version": "...", "enabled": true, "updatedAt": "..." } ] }
//
// The order of the list is kept. The file is replaced atomically; a file that
// cannot be understood is moved aside (never deleted) and reported.

import path from 'node:path';
import { FileRefused, mkdirPrivate, moveAside, readSmallFile, writeJsonAtomic } from './files.mjs';

export const OWN_PLUGIN = 'brell-osk';
const REGISTRY_FILE = 'plugins.json';

export class RegistryError extends Error {}

function validEntry(entry) {
  return (
    entry !== null &&
    typeof entry === 'object' &&
    typeof entry.key === 'string' &&
    entry.key !== '' &&
    typeof entry.enabled === 'boolean'
  );
}

// Returns the list of entries. A missing file is an empty registry; a corrupt
// one, or one that is not a regular file of a sane size (a named pipe, a link
// to a device), is moved aside and raises RegistryError naming where it went.
export function readRegistry(stateDir) {
  const file = path.join(stateDir, REGISTRY_FILE);
  let text = null;
  let fault = 'was corrupt';
  try {
    text = readSmallFile(file);
  } catch (err) {
    if (err.code === 'ENOENT') return [];
    if (!(err instanceof FileRefused)) {
      throw new RegistryError(`the plugin registry cannot be read (${err.code || err.message})`);
    }
    fault = err.code === 'EFBIG' ? 'was too large' : 'was not a regular file';
  }
  let data = null;
  try {
    if (text !== null) data = JSON.parse(text);
  } catch {
    // handled below
  }
  const plugins = data && typeof data === 'object' ? data.plugins : undefined;
  if (!Array.isArray(plugins) || !plugins.every(validEntry)) {
    let where;
    try {
      where = moveAside(file);
    } catch (err) {
      throw new RegistryError(`the plugin registry ${fault} and could not be moved aside (${err.code || err.message})`);
    }
    throw new RegistryError(`the plugin registry ${fault} and was moved to ${path.basename(where)}`);
  }
  return plugins;
}

export function writeRegistry(stateDir, plugins) {
  mkdirPrivate(stateDir);
  writeJsonAtomic(path.join(stateDir, REGISTRY_FILE), { plugins });
}

// Enables our own plugin at `version`; with disableOthers, turns off every
// other enabled plugin. Answers the activation result.
export function activate(stateDir, version, disableOthers) {
  let plugins;
  try {
    plugins = readRegistry(stateDir);
  } catch (err) {
    if (err instanceof RegistryError) return { ok: false, state: 'error', reason: err.message };
    throw err;
  }
  const now = new Date().toISOString();
  const others = [];
  let own = plugins.find((p) => p.key === OWN_PLUGIN);
  if (!own) {
    own = { key: OWN_PLUGIN };
    plugins.push(own);
  }
  if (own.version !== version || own.enabled !== true) {
    own.version = version;
    own.enabled = true;
    own.updatedAt = now;
  }
  for (const plugin of plugins) {
    if (plugin === own) continue;
    let disabled = false;
    if (disableOthers && plugin.enabled) {
      plugin.enabled = false;
      plugin.updatedAt = now;
      disabled = true;
    }
    others.push({ key: plugin.key, disabled });
  }
  try {
    writeRegistry(stateDir, plugins);
  } catch (err) {
    return { ok: false, state: 'error', reason: `the plugin registry could not be written (${err.code || err.message})` };
  }
  return { ok: true, state: 'active', version, others };
}
