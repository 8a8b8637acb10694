// Devices view: the capture permission banner (with a settings button where
// a permission is missing, else a note of what to check) and the audio
// output list.
import { els } from '../ui-kit.js';

// Screen and window capture on this desktop needs no permission: the native
// side says so in each record, and then the banner says it too instead of
// offering a settings page that changes nothing.
const NO_PERMISSION_NOTE = {
  screen: 'No system permission is needed here: check that a display is connected, then try again.',
  window: 'No system permission is needed here: open the window or game, then try again.',
};

function note(text) {
  const span = document.createElement('span');
  span.className = 'permission-note';
  span.style.marginLeft = '8px';
  span.style.fontSize = '10px';
  span.style.opacity = '0.8';
  span.textContent = text;
  return span;
}

// `openPermission(summary)` answers null, or the text of why nothing opened.
function settingsButton(summary, openPermission) {
  const button = document.createElement('button');
  button.textContent = 'Open Settings →';
  Object.assign(button.style, { marginLeft: '8px', fontSize: '10px', padding: '2px 8px' });
  button.addEventListener('click', async () => {
    const failure = await openPermission(summary);
    // Nothing to open on this desktop: say so where the button was.
    if (failure !== null) button.replaceWith(note(failure));
  });
  return button;
}

export function renderPermissionBanner(s, openPermission) {
  const banner = els.permissionBanner;
  if (!banner) return;
  const blocked = [['screen', s.captureReadiness.screen], ['window', s.captureReadiness.window]]
    .filter(([, record]) => record && record.ready === false);
  banner.replaceChildren();
  if (!blocked.length) {
    banner.style.display = 'none';
    return;
  }
  blocked.forEach(([kind, record], index) => {
    if (index) banner.append('\u2002');
    const item = document.createElement('span');
    item.className = 'permission-item';
    item.dataset.kind = kind;
    item.append(String(record.summary ?? ''), ' ');
    const needsPermission = record.permission_required === true && record.permission_granted === false;
    item.append(needsPermission ? settingsButton(record.summary, openPermission) : note(NO_PERMISSION_NOTE[kind]));
    banner.append(item);
  });
  banner.style.display = 'block';
}

export function audioOutputRowText(device) {
  return `${device.name} — ${Number(device.sample_rate) / 1000} kHz · ${device.channels}ch`;
}

export function renderAudioOutputList(s) {
  const list = els.audioOutputList;
  if (!list) return;
  list.replaceChildren();
  if (!s.audioOutputs.length) {
    list.textContent = 'No output devices detected.';
    return;
  }
  for (const device of s.audioOutputs) {
    const row = document.createElement('div');
    row.className = 'audio-output-row';
    Object.assign(row.style, {
      padding: '2px 0', borderBottom: '1px solid rgba(255,255,255,0.06)', lineHeight: '1.4',
    });
    row.textContent = audioOutputRowText(device);
    list.append(row);
  }
}
