// Version texts as the app reads them: split at ".", drop empty pieces and
// pieces that are not a signed 64-bit decimal integer, and accept only
// versions that leave exactly three numbers. Anything else is never newer.

const INT64_MIN = -(2n ** 63n);
const INT64_MAX = 2n ** 63n - 1n;

export function versionNumbers(text) {
  if (typeof text !== 'string') return null;
  const numbers = [];
  for (const piece of text.split('.')) {
    if (!/^[+-]?[0-9]+$/.test(piece)) continue;
    const value = BigInt(piece);
    if (value < INT64_MIN || value > INT64_MAX) continue;
    numbers.push(value);
  }
  return numbers.length === 3 ? numbers : null;
}

export function isNewer(candidate, than) {
  const a = versionNumbers(candidate);
  const b = versionNumbers(than);
  if (!a || !b) return false;
  for (let i = 0; i < 3; i += 1) {
    if (a[i] !== b[i]) return a[i] > b[i];
  }
  return false;
}

// A plain version, the only kind the app hands to its install helper: it
// reads as three numbers, and every character is an ASCII letter or digit,
// ".", "+", "-" or "_", so that it is safe in a file name ("started-<version>")
// and in a JSON string without escaping. The app's Updater::plainVersion
// (update/version.cpp) is the same rule; update/cases.json holds the cases
// both sides are tested with.
export function isPlainVersion(text) {
  return typeof text === 'string' && /^[0-9A-Za-z.+_-]*$/.test(text) && versionNumbers(text) !== null;
}

// A release version, the stricter form that the feed and staging accept:
// three numbers of at most nine digits and nothing else. Every release
// version is a plain version.
export function isReleaseVersion(text) {
  return isPlainVersion(text) && /^[0-9]{1,9}\.[0-9]{1,9}\.[0-9]{1,9}$/.test(text);
}
