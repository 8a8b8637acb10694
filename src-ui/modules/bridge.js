// The bridge to the native side: commands (invoke, with a time limit) and
// native events (listen), through the interface the shell puts in the page.
// The shell's function is looked up afresh at each call; a call has 10 s by
// default (a late answer stays at hand on the time-out: invokeOutlasting
// waits on for it), and invokeUntimed is for one that waits on the user (a
// dialog).

export const DEFAULT_TIMEOUT_MS = 10000;
export const STATS_TIMEOUT_MS = 4000;

export function shellInterface() {
  return window.__ORVEX__;
}

export function getInvoke() {
  const api = shellInterface();
  if (api && api.core && typeof api.core.invoke === 'function') return api.core.invoke;
  if (api && typeof api.invoke === 'function') return api.invoke;
  const internals = window.__ORVEX_INTERNALS__;
  if (internals && typeof internals.invoke === 'function') return internals.invoke;
  return (cmd) => Promise.reject(new Error(`ORVEX shell command bridge unavailable (command ${cmd})`));
}

// Tells the host where the preview picture stands (an empty area: none shows);
// true when the host draws the pictures there itself. A host without that
// answers false, and the page shows the pictures.
export async function placePreview(area) {
  const api = shellInterface();
  const preview = api && api.preview;
  if (!preview || typeof preview.place !== 'function') return false;
  try {
    return (await preview.place(area)) === true;
  } catch (err) {
    return false;
  }
}

export function getListen() {
  const api = shellInterface();
  if (api && api.event && typeof api.event.listen === 'function') {
    return (event, handler) => api.event.listen.call(api.event, event, handler);
  }
  const internals = window.__ORVEX_INTERNALS__;
  if (internals && typeof internals.listen === 'function') {
    return (event, handler) => internals.listen.call(internals, event, handler);
  }
  return null;
}

// A command not answered within its limit. Its answer is not lost: `late`
// settles with it when it comes. (Its text reads as any other failure's,
// "Error: Command timed out: <command>".)
export class CommandTimeout extends Error {
  constructor(cmd, late) {
    super(`Command timed out: ${cmd}`);
    this.cmd = cmd;
    this.late = late;
  }
}

export function invoke(cmd, args = {}, timeoutMs = DEFAULT_TIMEOUT_MS) {
  const call = getInvoke();
  const answer = Promise.resolve().then(() => call(cmd, args));
  answer.catch(() => {});  // a caller that gave up does not hear of it
  let timer = null;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new CommandTimeout(cmd, answer)), timeoutMs);
  });
  answer.then(() => clearTimeout(timer), () => clearTimeout(timer));
  return Promise.race([answer, timeout]);
}

// A command whose outcome still matters when it comes late (a start, an end,
// an add): within `limitMs` it is invoke; past it `onLate()` is told once
// that the answer has not come yet (to say so and read back what the native
// side holds meanwhile), and the answer is still waited for and given, or its
// failure thrown, when it comes.
export async function invokeOutlasting(cmd, args, limitMs, onLate) {
  try {
    return await invoke(cmd, args, limitMs);
  } catch (err) {
    if (!(err instanceof CommandTimeout)) throw err;
    const told = Promise.resolve().then(() => onLate && onLate()).catch(() => {});
    try {
      return await err.late;
    } finally {
      await told;
    }
  }
}

// A command whose answer is waited for without the time limit (a dialog the
// user keeps open as long as they like).
export function invokeUntimed(cmd, args = {}) {
  return getInvoke()(cmd, args);
}
