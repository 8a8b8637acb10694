// Shared core of the studio page: the page state record, the element
// registry, the bridge to the native side, the log panel, the status line and
// the action wrapper. Every feature module imports what it needs from here;
// nothing here knows a feature.
import { clamp } from './math.js';
import { VIEWPORT_GRID_STEP } from './config.js';

export { clamp, VIEWPORT_GRID_STEP };

export const DEFAULT_TIMEOUT_MS = 10000;
export const STATS_TIMEOUT_MS = 4000;
const LOG_ROWS = 80;

// ---------------------------------------------------------------------------
// Page state: one record shared by every feature; each field has one owner.

export const state = {
  scenes: [],
  activeSceneId: null,
  selectedSourceId: null,
  selectedSourceIds: [],
  selectedSourceName: null,
  selectedSourceKind: null,
  screens: [],
  windows: [],
  cameras: [],
  audioInputs: [],
  audioOutputs: [],
  streamLive: false,
  previewOn: false,
  perfMode: false,
  showBuilder: false,
  builderDismissed: false,
  applyingPreset: false,
  lastDroppedFrames: 0,
  lastStatsAt: Date.now(),
  switchingScene: false,
  profiler: { emaFps: 0, emaEncodeMs: 0, emaCpu: 0 },
  incidentTimeline: [],
  lastHealth: 'offline',
  lastReconnectCount: 0,
  lastAutoDiagAt: 0,
  noSourceIncidentFired: false,
  viewportDrag: null,
  transformCommitTimer: null,
  capturePermissionDenied: { screen: false, window: false },
  captureReadiness: { screen: null, window: null },
  captureTargetsScanned: false,
  chosenPreset: null,
  recording: false,
  recordingPath: null,
  recordingStart: null,
  studioMode: false,
  studioPreviewSceneId: null,
  selectedFilterId: null,
  hotkeyListeningAction: null,
  aiSidecar: { configured: false, available: false, custom_args: false, executable: null },
  marlowix: {
    botId: null, overlayId: null, chatPollTimer: null, alertPollTimer: null,
    alertShowing: false, seenChatIds: new Set(), configOpen: false,
  },
  selectedPlatformId: null,
  streamKeyHidden: true,
  previewFrameCount: 0,
  rightTab: 'output',
};

// ---------------------------------------------------------------------------
// Element registry: every element with an id, once; the peak marker besides,
// so that level updates never search the document.

export const els = {};
for (const el of document.querySelectorAll('[id]')) els[el.id] = el;
els.vuPeak = document.querySelector('.vu-peak');

// ---------------------------------------------------------------------------
// Small shared helpers

// Every outside text that must go into markup passes through here; the
// apostrophe is escaped too, so the result is safe inside either kind of
// attribute quote. Prefer textContent wherever markup is not needed.
export function escapeHtml(s) {
  return String(s)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

export function errorText(err) {
  if (err && typeof err === 'object' && 'message' in err && err.message) return err.message;
  return String(err);
}

// ---------------------------------------------------------------------------
// Bridge to the native side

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

export function invoke(cmd, args = {}, timeoutMs = DEFAULT_TIMEOUT_MS) {
  const call = getInvoke();
  const timeout = new Promise((_, reject) => {
    setTimeout(() => reject(new Error(`Command timed out: ${cmd}`)), timeoutMs);
  });
  const answer = Promise.resolve().then(() => call(cmd, args));
  answer.catch(() => {});  // an answer after the time-out is dropped
  return Promise.race([answer, timeout]);
}

// ---------------------------------------------------------------------------
// Log panel and status line

export function log(msg, level = 'info') {
  const panel = els.logs;
  if (!panel) return;
  const row = document.createElement('div');
  row.className = level === 'error' ? 'log err' : level === 'ok' ? 'log ok' : 'log';
  row.dataset.level = level;
  row.textContent = `[${new Date().toLocaleTimeString()}] ${msg}`;
  panel.insertBefore(row, panel.firstChild);
  while (panel.childElementCount > LOG_ROWS) panel.lastElementChild.remove();
}

// The last error stays in the status line until the user acts again; status
// texts that arrive meanwhile (polls, events) are kept and shown after it.
const statusLine = { text: els.statusText ? els.statusText.textContent : '', live: false, error: null };

function renderStatus() {
  if (!els.statusText) return;
  const showing = statusLine.error;
  els.statusText.textContent = showing ? showing.text : statusLine.text;
  els.statusText.classList.toggle('status-error', Boolean(showing));
  if (els.liveDot) els.liveDot.classList.toggle('live', showing ? false : statusLine.live);
}

export function setStatus(text, live = false) {
  statusLine.text = text;
  statusLine.live = Boolean(live);
  renderStatus();
}

export function showError(text) {
  statusLine.error = { text };
  renderStatus();
}

export function clearShownError() {
  if (!statusLine.error) return;
  statusLine.error = null;
  renderStatus();
}

export function guarded(fn) {
  return async (...args) => {
    try {
      await fn(...args);
    } catch (err) {
      const text = errorText(err);
      log(text, 'error');
      setStatus('Error', false);
      showError(`Error: ${text}`);
    }
  };
}

// ---------------------------------------------------------------------------
// Shown / hidden by display

export function show(el, display = 'block') {
  if (!el) return;
  el.classList.remove('hidden');
  el.style.display = display;
}

export function hide(el) {
  if (el) el.style.display = 'none';
}

export function switchRightTab(tab) {
  state.rightTab = tab;
  const output = tab === 'output';
  els.tabBtnOutput?.classList.toggle('active', output);
  els.tabBtnSource?.classList.toggle('active', !output);
  if (output) {
    show(els.tabPaneOutput, 'flex');
    hide(els.tabPaneSource);
  } else {
    show(els.tabPaneSource, 'flex');
    hide(els.tabPaneOutput);
  }
}

export function bind(el, event, handler) {
  if (el) el.addEventListener(event, handler);
}
