// Device actions: screens, windows, cameras and audio devices as the native
// side lists them, capture readiness, a blocked capture and a camera that does
// not open made known, and the system permission page.
import { invoke } from '../bridge.js';
import { log, setStatus } from '../ui-kit.js';
import { read, update } from '../store.js';
import { captureReadinessMessage } from '../selectors.js';
import { addIncident } from './incidents.js';

const CHECK_FAILED = 'Capture readiness check failed.';
const CAMERA_NOT_OPENED = 'The camera could not be opened. Check that it is connected and that no other program is using it.';

// A failure as the device log lines write it: a native text unchanged, a
// failure of the page itself with its kind ("Error: ...").
const failureText = (err) => String(err);

// The failure's message, or else the failure itself as text.
export function messageOf(err) {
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

  const failures = [
    ['Capture readiness', readiness], ['Screen list', screens], ['Window list', windows],
    ['Camera list', cameras], ['Audio input list', inputs], ['Audio output list', outputs],
  ];
  for (const [label, answer] of failures) {
    if (answer && !answer.ok) log(`${label}: ${failureText(answer.error)}`, 'error');
  }
  update('devices', (s) => {
    if (readiness.ok && readiness.value && typeof readiness.value === 'object') {
      s.captureReadiness = { screen: readiness.value.screen || null, window: readiness.value.window || null };
    } else {
      s.captureReadiness = failedReadiness(readiness.ok ? 'no readiness answer' : readiness.error);
    }
    const denied = (r) => Boolean(r && r.permission_required === true && r.permission_granted === false);
    s.capturePermissionDenied = { screen: denied(s.captureReadiness.screen), window: denied(s.captureReadiness.window) };
    if (withTargets) {
      s.screens = listOf(screens);
      s.windows = listOf(windows);
      s.captureTargetsScanned = true;
    }
    s.cameras = listOf(cameras);
    s.audioInputs = listOf(inputs);
    s.audioOutputs = listOf(outputs);
  });
  const s = read();
  log(`Devices: ${s.screens.length} screens, ${s.windows.length} windows, ${s.cameras.length} cams, `
      + `${s.audioInputs.length} audio in, ${s.audioOutputs.length} audio out`, 'ok');
}

// The window list alone, read again (an empty list when it cannot be read).
export async function refreshWindowList() {
  let windows;
  try {
    const list = await invoke('list_windows');
    windows = Array.isArray(list) ? list : [];
  } catch (err) {
    windows = [];
  }
  update('devices', (s) => { s.windows = windows; });
}

export async function surfaceCaptureBlocked(kind, error) {
  await refreshDevices({ includeCaptureTargets: true });
  const message = captureReadinessMessage(read(), kind);
  const failure = messageOf(error).trim();
  const detail = !failure || failure === message ? message : `${message} ${failure}`;
  setStatus('Capture Blocked', false);
  addIncident('critical', detail);
  log(detail, 'error');
}

// Runs `call`, a command that opens a camera. A camera that does not open is
// told to the user in plain words; the native side's own account (the device
// and the driver's reason) goes to the log for whoever looks closer.
export async function openingCamera(call) {
  try {
    return await call();
  } catch (err) {
    log(`Camera: ${messageOf(err)}`, 'warn');
    throw new Error(CAMERA_NOT_OPENED);
  }
}

// The system permission a blocked item is about, from its summary.
export function permissionOfSummary(summary) {
  const text = String(summary || '').toLowerCase();
  if (text.includes('camera')) return 'camera';
  if (text.includes('micro')) return 'microphone';
  return 'screen';
}

// Opens the system's permission page; null, or the failure's message when
// there is nothing to open on this desktop.
export async function openSystemPermission(summary) {
  try {
    await invoke('open_system_permission', { permission: permissionOfSummary(summary) });
    return null;
  } catch (err) {
    return messageOf(err);
  }
}
