// Companion service panel: the live chat of a bot of the companion service
// and its alert events over the preview, polled straight from the service;
// the native side only stores the two ids (and the service's origin).
import { state, els, invoke, log } from './runtime.js';

export const DEFAULT_COMPANION_ORIGIN = 'https://api.marlowix.com';
export const CHAT_POLL_MS = 1000;
export const ALERT_POLL_MS = 1500;
export const CHAT_LIST_MAX = 100;
// Far more than one answer carries (50), so a repeated message is still known.
export const SEEN_CHAT_IDS_MAX = 1000;
// A hung acknowledgement must not hold the popover (and so every later alert).
export const ALERT_ACK_TIMEOUT_MS = 4000;
const ALERT_DEFAULT_MS = 5000;
const ALERT_FADE_MS = 360;

export const ALERT_TYPE_LABELS = {
  follow: 'New Follower',
  sub: 'New Subscriber',
  resub: 'Re-Sub',
  giftsub: 'Gift Sub',
  donation: 'Donation',
  cheer: 'Cheer',
  host: 'Host',
  raid: 'Raid',
};

// The popover shown now: its number, and the timers of its dismissal.
const alert = { serial: 0, dismissTimer: null, releaseTimer: null };

function originOf(text) {
  try {
    const url = new URL(String(text));
    if ((url.protocol === 'https:' || url.protocol === 'http:') && url.origin === String(text)) return url.origin;
  } catch (err) {
    // not an origin
  }
  return null;
}

// The service's origin from the settings (`marlowix_origin`), else the shipped one.
export function companionOrigin() {
  return originOf(state.marlowix.origin) || DEFAULT_COMPANION_ORIGIN;
}

function serviceUrl(path, query = {}) {
  const pairs = Object.entries(query).map(([key, value]) => `${key}=${encodeURIComponent(value)}`);
  return `${companionOrigin()}${path}${pairs.length ? `?${pairs.join('&')}` : ''}`;
}

function requestService(url, init = {}) {
  return fetch(url, { credentials: 'omit', cache: 'no-store', ...init });
}

export function setMarlowixDot(status) {
  const dot = els.marlowixStatusDot;
  if (!dot) return;
  dot.className = 'marlowix-dot';
  if (status === 'connected' || status === 'error') dot.classList.add(status);
}

function showChatPlaceholder(lines) {
  const box = document.createElement('div');
  box.className = 'marlowix-chat-empty';
  lines.forEach((line, i) => {
    if (i) box.append(document.createElement('br'));
    box.append(document.createTextNode(line));
  });
  els.marlowixChatList.replaceChildren(box);
}

function rememberChatId(id) {
  const seen = state.marlowix.seenChatIds;
  seen.add(id);
  while (seen.size > SEEN_CHAT_IDS_MAX) seen.delete(seen.values().next().value);
}

const CHAT_COLOUR = /^#[0-9a-fA-F]{3,6}$/;

export function renderChatMessages(messages) {
  const seen = state.marlowix.seenChatIds;
  const fresh = [];
  const inAnswer = new Set();
  for (const m of Array.isArray(messages) ? messages : []) {
    if (!m || seen.has(m.id) || inAnswer.has(m.id)) continue;
    inAnswer.add(m.id);
    fresh.push(m);
  }
  if (!fresh.length) return;
  const list = els.marlowixChatList;
  list.querySelector(':scope > .marlowix-chat-empty')?.remove();
  for (const m of fresh) {
    rememberChatId(m.id);
    const row = document.createElement('div');
    row.className = 'marlowix-chat-msg';
    const name = document.createElement('span');
    name.className = 'marlowix-chat-name';
    name.textContent = m.username == null ? '' : String(m.username);
    name.style.color = typeof m.color === 'string' && CHAT_COLOUR.test(m.color) ? m.color : 'var(--mint)';
    const body = document.createElement('span');
    body.className = 'marlowix-chat-text';
    body.textContent = m.message == null ? '' : String(m.message);
    row.append(name, body);
    list.append(row);
  }
  while (list.childElementCount > CHAT_LIST_MAX) list.firstElementChild.remove();
  list.scrollTop = list.scrollHeight;
}

export async function pollChat() {
  const botId = state.marlowix.botId;
  if (!botId) return;
  try {
    const answer = await requestService(serviceUrl('/api/overlay/chat-messages', { botId, limit: '50' }));
    if (!answer.ok) {
      setMarlowixDot('error');
      return;
    }
    const body = await answer.json();
    const messages = body && Array.isArray(body.messages) ? body.messages : [];
    setMarlowixDot('connected');
    renderChatMessages(messages);
  } catch (err) {
    setMarlowixDot('error');
  }
}

export async function pollAlerts() {
  const overlayId = state.marlowix.overlayId;
  if (!overlayId || state.marlowix.alertShowing) return;
  try {
    const answer = await requestService(serviceUrl('/api/overlay/alert-events', { overlayId }));
    if (!answer.ok) return;
    const body = await answer.json();
    if (!body || !body.event) return;
    await showAlertPopover(body.event);
  } catch (err) {
    // the next poll tries again
  }
}

function alertDetail(event) {
  const parts = [];
  const amount = event.amount;
  if (amount !== undefined && amount !== null && amount !== '' && Number(amount) !== 0) parts.push(`$${amount}`);
  if (event.message !== undefined && event.message !== null && event.message !== '') parts.push(String(event.message));
  return parts.join(' · ');
}

async function acknowledgeAlert(id) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), ALERT_ACK_TIMEOUT_MS);
  try {
    await requestService(serviceUrl('/api/overlay/alert-events'), {
      method: 'PATCH',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ id }),
      signal: abort.signal,
    });
  } catch (err) {
    // refused, failed or timed out: the alert is shown all the same
  } finally {
    clearTimeout(timer);
  }
}

export async function showAlertPopover(event) {
  if (state.marlowix.alertShowing) return;
  state.marlowix.alertShowing = true;
  clearTimeout(alert.releaseTimer);
  alert.releaseTimer = null;
  const serial = ++alert.serial;
  const type = event.event_type == null ? '' : String(event.event_type);
  els.marlowixAlertType.textContent = ALERT_TYPE_LABELS[type] || type;
  els.marlowixAlertUser.textContent = event.username == null ? '' : String(event.username);
  els.marlowixAlertDetail.textContent = alertDetail(event);
  els.marlowixAlertPopover.classList.add('show');
  await acknowledgeAlert(event.id);
  // Dismissed meanwhile (a click): this alert schedules nothing more.
  if (serial !== alert.serial || !els.marlowixAlertPopover.classList.contains('show')) return;
  const duration = Number(event.duration) > 0 ? Number(event.duration) : ALERT_DEFAULT_MS;
  alert.dismissTimer = setTimeout(dismissAlertPopover, duration);
}

export function dismissAlertPopover() {
  clearTimeout(alert.dismissTimer);
  alert.dismissTimer = null;
  const wasShown = els.marlowixAlertPopover.classList.contains('show');
  els.marlowixAlertPopover.classList.remove('show');
  if (!wasShown && alert.releaseTimer) return;  // a second dismissal keeps the first one's wait
  alert.serial += 1;
  clearTimeout(alert.releaseTimer);
  alert.releaseTimer = setTimeout(() => {
    alert.releaseTimer = null;
    state.marlowix.alertShowing = false;
  }, ALERT_FADE_MS);
}

export function stopMarlowixPolling() {
  const m = state.marlowix;
  if (m.chatPollTimer) clearInterval(m.chatPollTimer);
  if (m.alertPollTimer) clearInterval(m.alertPollTimer);
  m.chatPollTimer = null;
  m.alertPollTimer = null;
}

export function startMarlowixPolling() {
  stopMarlowixPolling();
  const m = state.marlowix;
  if (!m.botId && !m.overlayId) return;
  if (m.botId) {
    pollChat();
    m.chatPollTimer = setInterval(pollChat, CHAT_POLL_MS);
  }
  if (m.overlayId) {
    pollAlerts();
    m.alertPollTimer = setInterval(pollAlerts, ALERT_POLL_MS);
  }
  setMarlowixDot('connected');
}

function beginConnecting() {
  els.marlowixConfig.classList.add('hidden');
  state.marlowix.configOpen = false;
  state.marlowix.seenChatIds = new Set();
  showChatPlaceholder(['Connecting…']);
  startMarlowixPolling();
}

const idOrNull = (value) => {
  const text = String(value ?? '').trim();
  return text ? text : null;
};

// The start-up's part, for the settings loader: the stored ids (and origin)
// into the page, and polling when an id is set; nothing saved, nothing logged.
export function restoreMarlowix(settings) {
  const m = state.marlowix;
  m.origin = (settings && settings.marlowix_origin) || null;
  m.botId = idOrNull(settings && settings.marlowix_bot_id);
  m.overlayId = idOrNull(settings && settings.marlowix_overlay_id);
  els.marlowixBotId.value = m.botId || '';
  els.marlowixOverlayId.value = m.overlayId || '';
  if (m.botId || m.overlayId) beginConnecting();
}

export async function marlowixConnect() {
  const m = state.marlowix;
  m.botId = idOrNull(els.marlowixBotId.value);
  m.overlayId = idOrNull(els.marlowixOverlayId.value);
  stopMarlowixPolling();
  const settings = await invoke('get_settings');
  if (settings && settings.marlowix_origin) m.origin = settings.marlowix_origin;
  await invoke('save_settings', {
    settings: { ...settings, marlowix_bot_id: m.botId, marlowix_overlay_id: m.overlayId },
  });
  if (m.botId || m.overlayId) {
    beginConnecting();
    log('Marlowix connected', 'ok');
  } else {
    setMarlowixDot('idle');
    showChatPlaceholder(['Configure Marlowix', 'to see live chat here']);
    log('Marlowix disconnected', 'warn');
  }
}

export function toggleMarlowixConfig() {
  const panel = els.marlowixConfig;
  const open = panel.classList.contains('hidden');
  panel.classList.toggle('hidden', !open);
  state.marlowix.configOpen = open;
}
