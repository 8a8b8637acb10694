// Companion view: the service's status dot, the live chat list (or its
// placeholder), the alert popover, the config panel and the two id fields.
import { els } from '../ui-kit.js';

const CHAT_COLOUR = /^#[0-9a-fA-F]{3,6}$/;

function chatRow(m) {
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
  return row;
}

function renderChat(chat) {
  const list = els.marlowixChatList;
  if (chat.placeholder) {
    const box = document.createElement('div');
    box.className = 'marlowix-chat-empty';
    chat.placeholder.forEach((line, i) => {
      if (i) box.append(document.createElement('br'));
      box.append(document.createTextNode(line));
    });
    list.replaceChildren(box);
    return;
  }
  if (!chat.messages.length) return;
  list.replaceChildren(...chat.messages.map(chatRow));
  list.scrollTop = list.scrollHeight;
}

export function renderCompanion(s) {
  const m = s.marlowix;
  const dot = els.marlowixStatusDot;
  if (dot && m.dot !== null) {
    dot.className = 'marlowix-dot';
    if (m.dot === 'connected' || m.dot === 'error') dot.classList.add(m.dot);
  }
  els.marlowixConfig.classList.toggle('hidden', !m.configShown);
  els.marlowixAlertType.textContent = m.alert.type;
  els.marlowixAlertUser.textContent = m.alert.user;
  els.marlowixAlertDetail.textContent = m.alert.detail;
  els.marlowixAlertPopover.classList.toggle('show', m.alert.shown);
}

// The chat list redraws only when its messages change.
export function renderCompanionChat(s) {
  renderChat(s.marlowix.chat);
}

// The stored ids into the two fields.
export function fillCompanionIds(s) {
  els.marlowixBotId.value = s.marlowix.botId || '';
  els.marlowixOverlayId.value = s.marlowix.overlayId || '';
}

export const readCompanionIds = () => ({ botId: els.marlowixBotId.value, overlayId: els.marlowixOverlayId.value });
