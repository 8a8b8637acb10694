// The source kinds: the card's icon (a name of the page's icon set) and label
// in the order of the add-source choice, the inspector block each kind shows,
// and the configuration keys the native side really reads. Also the log line
// of an apply (what was applied and what is stored only), the reorder rule,
// and a page source's address and size: a cleared address or another scheme
// than http, https and file is refused, one without a scheme is read as
// https, a size above 7680 x 4320 is refused.

export const SOURCE_META = {
  screen: { icon: 'screen', label: 'Screen' },
  window: { icon: 'window', label: 'App Win' },
  game: { icon: 'game', label: 'Game' },
  camera: { icon: 'camera', label: 'Camera' },
  audio_input: { icon: 'mic', label: 'Mic' },
  browser: { icon: 'globe', label: 'Browser' },
  image: { icon: 'image', label: 'Image' },
  text: { icon: 'text', label: 'Text' },
};
export const SOURCE_KINDS = Object.keys(SOURCE_META);

// What a new browser source shows until the user gives it an address.
export const BROWSER_PLACEHOLDER_URL = 'https://example.com/';

// The largest page a browser source draws, and the address schemes it loads.
export const BROWSER_MAX_SIZE = { width: 7680, height: 4320 };
const BROWSER_SCHEMES = ['http', 'https', 'file'];

// The address a browser source is given for the text typed: { url } or { error }.
// Without a scheme it is read as https, as browsers do ("example.com/overlay",
// "localhost:8080/x" — a colon before digits is a port, not a scheme).
export function browserAddress(text) {
  const typed = String(text ?? '').trim();
  if (!typed) return { error: 'Enter the page address first (for example https://example.com/overlay)' };
  const scheme = /^([a-z][a-z0-9+.-]*):(?!\d)/i.exec(typed);
  if (!scheme) return { url: `https://${typed}` };
  if (!BROWSER_SCHEMES.includes(scheme[1].toLowerCase())) {
    return { error: `A page source shows http, https or file addresses, not "${scheme[1]}:"` };
  }
  return { url: typed };
}

// The refusal of a page size beyond what a browser source draws, or null.
export function browserSizeRefusal(width, height) {
  if ((width ?? 0) > BROWSER_MAX_SIZE.width || (height ?? 0) > BROWSER_MAX_SIZE.height) {
    return `A page source is at most ${BROWSER_MAX_SIZE.width} x ${BROWSER_MAX_SIZE.height}`;
  }
  return null;
}

export const CAPTURE_KINDS = ['screen', 'window', 'game'];

// The capture family of a kind: screens, or windows (games are windows).
export const captureFamily = (kind) => (kind === 'screen' ? 'screen' : 'window');

// The block each kind shows (display "flex"); every other block is hidden.
export const KIND_BLOCKS = {
  screen: ['screenTargetWrap'],
  window: ['windowTargetWrap'],
  game: ['windowTargetWrap'],
  camera: ['cameraInspector'],
  browser: ['browserInspector'],
  image: ['imageInspector'],
  text: ['textInspector'],
  audio_input: ['audioInspector'],
};
export const ALL_BLOCKS = [
  'screenTargetWrap', 'windowTargetWrap', 'cameraInspector', 'browserInspector', 'imageInspector', 'textInspector',
  'audioInspector',
];

// The configuration keys the native side really reads, per kind, with the
// rule by which a value counts; every other key the inspector writes is only
// stored with the source and given back.
const wholeNumber = (v) => Number.isInteger(v) && v >= 0;
const text = (v) => typeof v === 'string';
export const KEYS_TAKEN_UP = {
  camera: {},
  browser: { url: text, width: wholeNumber, height: wholeNumber },
  image: { path: text },
  text: {},
};

// The log line of a property apply: what took effect, and what is kept only.
export function appliedLine(kind, kindLabel, patch) {
  const rules = KEYS_TAKEN_UP[kind] || {};
  const keys = Object.keys(patch);
  const used = keys.filter((k) => rules[k] && rules[k](patch[k]));
  const kept = keys.filter((k) => !used.includes(k));
  if (!keys.length) return [`${kindLabel} properties unchanged`, 'info'];
  const keptText = `stored only, not used by the output: ${kept.join(', ')}`;
  if (!used.length) return [`${kindLabel} properties ${keptText}`, 'warn'];
  const usedText = `${kindLabel} properties applied: ${used.join(', ')}`;
  return [kept.length ? `${usedText}; ${keptText}` : usedText, 'ok'];
}

// The new bottom-to-top order of ids, or null when the action cannot move the source.
export function reorderedIds(ids, action, sourceId) {
  const i = ids.indexOf(sourceId);
  if (i < 0) return null;
  const last = ids.length - 1;
  const out = ids.slice();
  const swap = (j) => { [out[i], out[j]] = [out[j], out[i]]; return out; };
  const without = ids.filter((id) => id !== sourceId);
  switch (action) {
    case 'up': return i < last ? swap(i + 1) : null;
    case 'down': return i > 0 ? swap(i - 1) : null;
    case 'front': return i < last ? [...without, sourceId] : null;
    case 'back': return i > 0 ? [sourceId, ...without] : null;
    default: return null;
  }
}
