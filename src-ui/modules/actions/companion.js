// Companion service actions: the live chat of a bot of the companion service
// and its alert events, polled straight from the service; the native side
// only stores the two ids (and the service's origin, the setting
// `marlowix_origin`). The ids already seen are bounded; an alert's
// acknowledgement runs under a time limit.
import { invoke } from '../bridge.js';
import { log } from '../ui-kit.js';
import { read, update, writeUnshown } from '../store.js';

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

// The polls' timers, and the popover shown now: its
// number, and the timers of its dismissal.
const polls = { chat: null, alerts: null };
const alert = { serial: 0, dismissTimer: null, releaseTimer: null };

const companion = (fn) => update('companion', (s) => fn(s.marlowix));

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
  return originOf(read().marlowix.origin) || DEFAULT_COMPANION_ORIGIN;
}

function serviceUrl(path, query = {}) {
  const pairs = Object.entries(query).map(([key, value]) => `${key}=${encodeURIComponent(value)}`);
  return `${companionOrigin()}${path}${pairs.length ? `?${pairs.join('&')}` : ''}`;
}

function requestService(url, init = {}) {
  return fetch(url, { credentials: 'omit', cache: 'no-store', ...init });
}

export function setMarlowixDot(status) {
  companion((m) => { m.dot = status; });
}

function showChatPlaceholder(lines) {
  update('chat', (s) => { s.marlowix.chat = { placeholder: lines, messages: [], fresh: 0 }; });
}

// The ids of the chat messages shown, the oldest forgotten beyond the bound.
function rememberChatIds(ids) {
  writeUnshown((s) => {
    const seen = new Set(s.marlowix.seenChatIds);
    for (const id of ids) {
      seen.add(id);
      while (seen.size > SEEN_CHAT_IDS_MAX) seen.delete(seen.values().next().value);
    }
    s.marlowix.seenChatIds = seen;
  });
}

// The messages of an answer that the list has not shown yet join it.
export function takeChatMessages(messages) {
  const seenChatIds = read().marlowix.seenChatIds;
  const fresh = [];
  const inAnswer = new Set();
  for (const m of Array.isArray(messages) ? messages : []) {
    if (!m || seenChatIds.has(m.id) || inAnswer.has(m.id)) continue;
    inAnswer.add(m.id);
    fresh.push(m);
  }
  if (!fresh.length) return;
  rememberChatIds(fresh.map((m) => m.id));
  update('chat', (s) => {
    const c = s.marlowix;
    const shown = [...c.chat.messages, ...fresh.map((m) => ({ username: m.username, message: m.message, color: m.color }))];
    c.chat = { placeholder: null, messages: shown.slice(-CHAT_LIST_MAX), fresh: fresh.length };
  });
}

export async function pollChat() {
  const botId = read().marlowix.botId;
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
    takeChatMessages(messages);
  } catch (err) {
    setMarlowixDot('error');
  }
}

export async function pollAlerts() {
  const m = read().marlowix;
  if (!m.overlayId || m.alertShowing) return;
  try {
    const answer = await requestService(serviceUrl('/api/overlay/alert-events', { overlayId: m.overlayId }));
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
  if (read().marlowix.alertShowing) return;
  clearTimeout(alert.releaseTimer);
  alert.releaseTimer = null;
  const serial = ++alert.serial;
  const type = event.event_type == null ? '' : String(event.event_type);
  companion((m) => {
    m.alertShowing = true;
    m.alert = {
      shown: true,
      type: ALERT_TYPE_LABELS[type] || type,
      user: event.username == null ? '' : String(event.username),
      detail: alertDetail(event),
    };
  });
  await acknowledgeAlert(event.id);
  // Dismissed meanwhile (a click): this alert schedules nothing more.
  if (serial !== alert.serial || !read().marlowix.alert.shown) return;
  const duration = Number(event.duration) > 0 ? Number(event.duration) : ALERT_DEFAULT_MS;
  alert.dismissTimer = setTimeout(dismissAlertPopover, duration);
}

export function dismissAlertPopover() {
  clearTimeout(alert.dismissTimer);
  alert.dismissTimer = null;
  const wasShown = read().marlowix.alert.shown;
  companion((m) => { m.alert = { ...m.alert, shown: false }; });
  if (!wasShown && alert.releaseTimer) return;  // a second dismissal keeps the first one's wait
  alert.serial += 1;
  clearTimeout(alert.releaseTimer);
  alert.releaseTimer = setTimeout(() => {
    alert.releaseTimer = null;
    companion((m) => { m.alertShowing = false; });
  }, ALERT_FADE_MS);
}

export function stopMarlowixPolling() {
  if (polls.chat) clearInterval(polls.chat);
  if (polls.alerts) clearInterval(polls.alerts);
  polls.chat = null;
  polls.alerts = null;
}

export function startMarlowixPolling() {
  stopMarlowixPolling();
  const m = read().marlowix;
  if (!m.botId && !m.overlayId) return;
  if (m.botId) {
    pollChat();
    polls.chat = setInterval(pollChat, CHAT_POLL_MS);
  }
  if (m.overlayId) {
    pollAlerts();
    polls.alerts = setInterval(pollAlerts, ALERT_POLL_MS);
  }
  setMarlowixDot('connected');
}

function beginConnecting() {
  companion((m) => {
    m.configShown = false;
    m.seenChatIds = new Set();
  });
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
  update(['companion', 'companionIds'], (s) => {
    const m = s.marlowix;
    m.origin = (settings && settings.marlowix_origin) || null;
    m.botId = idOrNull(settings && settings.marlowix_bot_id);
    m.overlayId = idOrNull(settings && settings.marlowix_overlay_id);
  });
  const m = read().marlowix;
  if (m.botId || m.overlayId) beginConnecting();
}

// `ids` are the two fields' texts: {botId, overlayId}.
export async function marlowixConnect(ids) {
  companion((m) => {
    m.botId = idOrNull(ids.botId);
    m.overlayId = idOrNull(ids.overlayId);
  });
  stopMarlowixPolling();
  const settings = await invoke('get_settings');
  if (settings && settings.marlowix_origin) companion((m) => { m.origin = settings.marlowix_origin; });
  const m = read().marlowix;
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
  companion((m) => { m.configShown = !m.configShown; });
}
