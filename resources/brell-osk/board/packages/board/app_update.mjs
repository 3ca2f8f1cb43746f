// The board's side of app updates: the "Check for updates" screen's state, a
// check on request, and a daily check while the app runs.
//
// The check is the CLI's own (brell-osk app-update check, lib/feed.mjs): it
// fetches the signed release feed, downloads a newer release and stages it.
// Nothing here installs anything; the app installs a staged release when it
// quits. One check runs at a time.
//
// In the update folder (shared with the CLI):
//   check-settings.json   { automatic }: false when the user turned the daily
//                         check off on the screen
//   last-check.json       written by the check itself

import os from 'node:os';
import path from 'node:path';
import { bundleTrust, checkForUpdate, lastCheck } from '../../../lib/feed.mjs';
import { readSmallFile, writeJsonAtomic, mkdirPrivate } from '../../../lib/files.mjs';
import { isNewer } from '../../../lib/version.mjs';

const SETTINGS_FILE = 'check-settings.json';
const DAY_MS = 24 * 60 * 60 * 1000;
// How often the daily check looks whether a day has passed.
const TICK_MS = 60 * 60 * 1000;

function readJson(file) {
  try {
    return JSON.parse(readSmallFile(file));
  } catch {
    return null;
  }
}

// The CLI's state folder, or null when BRELL_OSK_HOME is set but not absolute.
function stateDir(env) {
  const fromEnv = env.BRELL_OSK_HOME;
  if (fromEnv) return path.isAbsolute(fromEnv) && !fromEnv.includes('\0') ? path.resolve(fromEnv) : null;
  return path.join(os.homedir(), '.brell_osk');
}

export class UpdateChecks {
  // `firstDelayMs`: when the daily check first looks, after the board started.
  constructor({ env = process.env, log = () => {}, firstDelayMs = 60000, trust = bundleTrust() } = {}) {
    this.state = stateDir(env);
    this.current = env.BRELL_OSK_APP_VERSION || trust.version || '';
    this.trust = trust;
    this.log = log;
    this.checking = null;
    this.progress = null;
    this.timers = [];
    this.firstDelayMs = firstDelayMs;
  }

  updateDir() {
    return this.state && path.join(this.state, 'app-update');
  }

  automatic() {
    const settings = this.state && readJson(path.join(this.updateDir(), SETTINGS_FILE));
    return !(settings && settings.automatic === false);
  }

  setAutomatic(on) {
    if (!this.state) throw new Error('BRELL_OSK_HOME is not an absolute path');
    mkdirPrivate(this.updateDir());
    writeJsonAtomic(path.join(this.updateDir(), SETTINGS_FILE), { automatic: on });
  }

  status() {
    const staged = this.state && readJson(path.join(this.updateDir(), 'staged.json'));
    const ready =
      staged && typeof staged.version === 'string' && isNewer(staged.version, this.current) ? staged.version : null;
    return {
      running: this.current || null,
      automatic: this.automatic(),
      checking: this.checking !== null,
      progress: this.progress,
      lastCheck: this.state ? lastCheck(this.state) : null,
      ready,
    };
  }

  // Starts a check unless one runs; resolves with its answer.
  check() {
    if (this.checking) return this.checking;
    if (!this.state || !this.current) {
      return Promise.resolve({ state: 'refused', reason: 'app-update-unusable', detail: 'the update folder or the running version is unknown' });
    }
    this.progress = null;
    this.checking = checkForUpdate(this.state, {
      current: this.current,
      trust: this.trust,
      onProgress: (progress) => {
        this.progress = progress;
      },
    })
      .catch((err) => {
        this.log(`the update check failed: ${err.stack || err}`);
        return { state: 'refused', reason: 'app-update-failed', detail: String(err.message || err) };
      })
      .then((result) => {
        this.log(`update check: ${result.state}${result.reason ? ` (${result.reason})` : ''}`);
        this.checking = null;
        this.progress = null;
        return result;
      });
    return this.checking;
  }

  // The daily check: soon after the start when the last check is a day old,
  // then whenever a day has passed since it.
  startDaily() {
    const due = () => {
      if (!this.state || !this.automatic() || this.checking) return;
      const last = lastCheck(this.state);
      const at = last ? Date.parse(last.at) : NaN;
      if (Number.isNaN(at) || Date.now() - at >= DAY_MS || at > Date.now()) this.check();
    };
    const first = setTimeout(due, this.firstDelayMs);
    const tick = setInterval(due, TICK_MS);
    first.unref();
    tick.unref();
    this.timers.push(first, tick);
  }

  stop() {
    for (const timer of this.timers) clearTimeout(timer);
    this.timers = [];
  }
}

