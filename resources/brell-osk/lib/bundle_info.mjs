// What the CLI reads of the app bundle it ships in: the string keys of
// Contents/Info.plist, and the user's settings file (defaults.ini).
//
// The CLI lives at Contents/Resources/brell-osk/index.mjs, so the property
// list is two folders up from here. Run from a source tree there is none, and
// every key is absent.

import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { readSmallFile } from './files.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const INFO_PLIST = path.resolve(here, '..', '..', '..', 'Info.plist');

const ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" };

function unescapeXml(text) {
  return text.replace(/&(amp|lt|gt|quot|apos|#[0-9]+|#x[0-9a-fA-F]+);/g, (_, name) => {
    if (name[0] !== '#') return ENTITIES[name];
    const code = name[1] === 'x' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
    return String.fromCodePoint(code);
  });
}

// The <string> values of the property list's top dictionary, by key. Keys
// with other kinds of values are left out. An unreadable file gives {}.
export function readInfoPlist(file = INFO_PLIST) {
  let text;
  try {
    text = readSmallFile(file);
  } catch {
    return {};
  }
  const keys = {};
  const pair = /<key>([^<]*)<\/key>\s*<string>([^<]*)<\/string>/g;
  for (let m = pair.exec(text); m; m = pair.exec(text)) keys[unescapeXml(m[1])] = unescapeXml(m[2]);
  return keys;
}

// The app's settings file, as GLib names it: $XDG_CONFIG_HOME (when absolute)
// or ~/.config, then Brell_osk/defaults.ini.
export function defaultsFile() {
  const config = process.env.XDG_CONFIG_HOME;
  const base = config && path.isAbsolute(config) ? config : path.join(os.homedir(), '.config');
  return path.join(base, 'Brell_osk', 'defaults.ini');
}

// One value of the group [Defaults] of defaults.ini (a GLib key file), or
// undefined. A missing or unreadable file has no values.
export function readDefault(key, file = defaultsFile()) {
  let text;
  try {
    text = readSmallFile(file, 256 * 1024);
  } catch {
    return undefined;
  }
  let group = null;
  let value;
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (line === '' || line.startsWith('#')) continue;
    if (line.startsWith('[') && line.endsWith(']')) {
      group = line.slice(1, -1);
      continue;
    }
    const eq = line.indexOf('=');
    if (group !== 'Defaults' || eq < 0 || line.slice(0, eq).trim() !== key) continue;
    value = line
      .slice(eq + 1)
      .trim()
      .replace(/\\(.)/g, (_, c) => ({ s: ' ', n: '\n', t: '\t', r: '\r' })[c] ?? c);
  }
  return value;
}
