// Device lists and capture readiness: screens, windows, cameras and audio
// devices as the native side lists them, and whether capture can start.
import { state, els, invoke, log, setStatus } from './runtime.js';
import { renderRoutingOptions } from './inspector.js';
import { addIncident, renderReadiness, currentUxStreamSnapshot } from './readiness.js';
import * as showBuilder from './show-builder.js';

const CHECK_FAILED = 'Capture readiness check failed.';

// A failure as the device log lines write it: a native text unchanged, a
// failure of the page itself with its kind ("Error: ...").
const failureText = (err) => String(err);

// The failure's message, or else the failure itself as text.
function messageOf(err) {
  if (err && typeof err === 'object' && err.message) return String(err.message);
  return err === undefined || err === null ? '' : String(err);
}

function failedReadiness(err) {
  const record = () => ({
    ready: false, permission_required: false, permission_granted: true, targets_detected: 0,
    summary: CHECK_FAILED, blockers: [messageOf(err) || CHECK_FAILED],
  });
  return { screen: record(), window: record() };
}

const settle = (promise) => promise.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
const listOf = (answer) => (answer.ok && Array.isArray(answer.value) ? answer.value : []);

export async function refreshDevices(options = {}) {
  const withTargets = Boolean(options && options.includeCaptureTargets);
  const [readiness, cameras, inputs, outputs] = await Promise.all(
    ['get_capture_readiness', 'list_cameras', 'list_audio_inputs', 'list_audio_outputs'].map((cmd) => settle(invoke(cmd))),
  );
  let screens = null;
  let windows = null;
  if (withTargets) [screens, windows] = await Promise.all(['list_screens', 'list_windows'].map((cmd) => settle(invoke(cmd))));

  if (readiness.ok && readiness.value && typeof readiness.value === 'object') {
    state.captureReadiness = { screen: readiness.value.screen || null, window: readiness.value.window || null };
  } else {
    state.captureReadiness = failedReadiness(readiness.ok ? 'no readiness answer' : readiness.error);
  }
  const denied = (r) => Boolean(r && r.permission_required === true && r.permission_granted === false);
  state.capturePermissionDenied = {
    screen: denied(state.captureReadiness.screen), window: denied(state.captureReadiness.window),
  };
  if (withTargets) {
    state.screens = listOf(screens);
    state.windows = listOf(windows);
    state.captureTargetsScanned = true;
    showBuilder.renderShowBuilder?.();
  }
  state.cameras = listOf(cameras);
  state.audioInputs = listOf(inputs);
  state.audioOutputs = listOf(outputs);

  const failures = [
    ['Capture readiness', readiness], ['Screen list', screens], ['Window list', windows],
    ['Camera list', cameras], ['Audio input list', inputs], ['Audio output list', outputs],
  ];
  for (const [label, answer] of failures) {
    if (answer && !answer.ok) log(`${label}: ${failureText(answer.error)}`, 'error');
  }
  renderRoutingOptions();
  renderPermissionBanner();
  renderAudioOutputList();
  log(`Devices: ${state.screens.length} screens, ${state.windows.length} windows, ${state.cameras.length} cams, `
      + `${state.audioInputs.length} audio in, ${state.audioOutputs.length} audio out`, 'ok');
  renderReadiness(currentUxStreamSnapshot());
}

export function captureReadinessForKind(kind) {
  if (kind === 'screen') return state.captureReadiness.screen;
  if (kind === 'window' || kind === 'game') return state.captureReadiness.window;
  return null;
}

export function captureReadinessMessage(kind) {
  const record = captureReadinessForKind(kind);
  if (!record) return 'Capture readiness has not been checked yet.';
  if (Array.isArray(record.blockers) && record.blockers.length) return String(record.blockers[0]);
  return record.summary ? String(record.summary) : 'Capture source is not ready yet.';
}

export async function surfaceCaptureBlocked(kind, error) {
  await refreshDevices({ includeCaptureTargets: true });
  const message = captureReadinessMessage(kind);
  const failure = messageOf(error).trim();
  const detail = !failure || failure === message ? message : `${message} ${failure}`;
  setStatus('Capture Blocked', false);
  addIncident('critical', detail);
  log(detail, 'error');
}

// ---------------------------------------------------------------------------
// Permission banner

// The system permission a blocked item is about, from its summary.
export function permissionOfSummary(summary) {
  const text = String(summary || '').toLowerCase();
  if (text.includes('camera')) return 'camera';
  if (text.includes('micro')) return 'microphone';
  return 'screen';
}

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

function settingsButton(summary) {
  const button = document.createElement('button');
  button.textContent = 'Open Settings →';
  Object.assign(button.style, { marginLeft: '8px', fontSize: '10px', padding: '2px 8px' });
  button.addEventListener('click', async () => {
    try {
      await invoke('open_system_permission', { permission: permissionOfSummary(summary) });
    } catch (err) {
      // Nothing to open on this desktop: say so where the button was.
      button.replaceWith(note(messageOf(err)));
    }
  });
  return button;
}

export function renderPermissionBanner() {
  const banner = els.permissionBanner;
  if (!banner) return;
  const blocked = [['screen', state.captureReadiness.screen], ['window', state.captureReadiness.window]]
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
    item.append(needsPermission ? settingsButton(record.summary) : note(NO_PERMISSION_NOTE[kind]));
    banner.append(item);
  });
  banner.style.display = 'block';
}

// ---------------------------------------------------------------------------
// Audio outputs

export function audioOutputRowText(device) {
  return `${device.name} — ${Number(device.sample_rate) / 1000} kHz · ${device.channels}ch`;
}

export function renderAudioOutputList() {
  const list = els.audioOutputList;
  if (!list) return;
  list.replaceChildren();
  if (!state.audioOutputs.length) {
    list.textContent = 'No output devices detected.';
    return;
  }
  for (const device of state.audioOutputs) {
    const row = document.createElement('div');
    row.className = 'audio-output-row';
    Object.assign(row.style, {
      padding: '2px 0', borderBottom: '1px solid rgba(255,255,255,0.06)', lineHeight: '1.4',
    });
    row.textContent = audioOutputRowText(device);
    list.append(row);
  }
}
