// The page's small shared kit: the element registry, shown / hidden by
// display, the log panel, the status line and the action wrapper that turns
// a failure into a log row and a shown error. Nothing here knows a feature.
// The log panel keeps its 80 newest rows; a shown error stays on the status
// line (class `status-error`) until the next pointer or key press; the live
// dot follows the stream's status alone, never an error. writeText writes an
// element's text only when it changes; icon(name) builds a use of one of the
// page's own SVG symbols.

const LOG_ROWS = 80;

// Every element with an id, once; the peak marker besides, so that level
// updates never search the document.
export const els = {};
for (const el of document.querySelectorAll('[id]')) els[el.id] = el;
els.vuPeak = document.querySelector('.vu-peak');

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
// The live dot follows the stream's status alone: an error never changes it.
const statusLine = { text: els.statusText ? els.statusText.textContent : '', live: false, error: null };

function renderStatus() {
  if (!els.statusText) return;
  const showing = statusLine.error;
  const text = showing ? showing.text : statusLine.text;
  writeText(els.statusText, text);
  if (els.statusText.title !== text) els.statusText.title = text;
  els.statusText.classList.toggle('status-error', Boolean(showing));
  if (els.liveDot) els.liveDot.classList.toggle('live', statusLine.live);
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

export function bind(el, event, handler) {
  if (el) el.addEventListener(event, handler);
}

// Sets an element's text only when it changes: an equal text written again
// still costs the web view a layout and a repaint.
export function writeText(el, text) {
  if (el && el.textContent !== text) el.textContent = text;
}

// An element of a tag with a class and a text (each optional).
export function element(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

// One of the page's icons (the symbols "i-<name>" drawn in index.html), sized
// and coloured by the text around it.
const SVG_NS = 'http://www.w3.org/2000/svg';
export function icon(name) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('class', 'icon');
  svg.setAttribute('data-icon', name);
  svg.setAttribute('viewBox', '0 0 16 16');
  svg.setAttribute('aria-hidden', 'true');
  const use = document.createElementNS(SVG_NS, 'use');
  use.setAttribute('href', `#i-${name}`);
  svg.append(use);
  return svg;
}

// A button with a class, data attributes, a title and a text or an icon (a
// node; the title is then its accessible name too).
export function dataButton(className, data, title, content) {
  const b = document.createElement('button');
  b.className = className;
  for (const [key, value] of Object.entries(data)) b.dataset[key] = value;
  b.title = title;
  if (typeof content === 'string') b.textContent = content;
  else {
    b.append(content);
    b.setAttribute('aria-label', title);
  }
  return b;
}
