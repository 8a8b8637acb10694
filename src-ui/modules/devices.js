// Device lists and capture readiness: screens, windows, cameras and audio
// devices as the native side lists them, and whether capture can start.
import { state, els, invoke, log, errorText } from './runtime.js';

async function listOrEmpty(cmd, label, failures) {
  try {
    const answer = await invoke(cmd);
    return Array.isArray(answer) ? answer : [];
  } catch (err) {
    failures.push(`${label}: ${typeof err === 'string' ? err : `Error: ${errorText(err)}`}`);
    return [];
  }
}

export async function refreshDevices(options = {}) {
  const failures = [];
  const readiness = invoke('get_capture_readiness').then((r) => r, (err) => {
    failures.unshift(`Capture readiness: ${typeof err === 'string' ? err : `Error: ${errorText(err)}`}`);
    return null;
  });
  const [ready, cameras, inputs, outputs] = await Promise.all([
    readiness,
    listOrEmpty('list_cameras', 'Camera list', failures),
    listOrEmpty('list_audio_inputs', 'Audio input list', failures),
    listOrEmpty('list_audio_outputs', 'Audio output list', failures),
  ]);
  if (options.includeCaptureTargets) {
    const [screens, windows] = await Promise.all([
      listOrEmpty('list_screens', 'Screen list', failures),
      listOrEmpty('list_windows', 'Window list', failures),
    ]);
    state.screens = screens;
    state.windows = windows;
    state.captureTargetsScanned = true;
  }
  if (ready) state.captureReadiness = { screen: ready.screen || null, window: ready.window || null };
  state.cameras = cameras;
  state.audioInputs = inputs;
  state.audioOutputs = outputs;
  for (const line of failures) log(line, 'error');
  renderAudioOutputList();
  log(`Devices: ${state.screens.length} screens, ${state.windows.length} windows, ${state.cameras.length} cams, `
      + `${state.audioInputs.length} audio in, ${state.audioOutputs.length} audio out`, 'ok');
}

export function renderAudioOutputList() {
  const list = els.audioOutputList;
  list.replaceChildren();
  if (!state.audioOutputs.length) {
    list.textContent = 'No output devices detected.';
    return;
  }
  for (const device of state.audioOutputs) {
    const row = document.createElement('div');
    row.textContent = `${device.name} — ${Number(device.sample_rate) / 1000} kHz · ${device.channels}ch`;
    list.append(row);
  }
}

export async function surfaceCaptureBlocked() {}

export function captureReadinessMessage(kind) {
  const record = state.captureReadiness[kind === 'game' ? 'window' : kind];
  if (!record) return 'Capture readiness has not been checked yet.';
  if (Array.isArray(record.blockers) && record.blockers.length) return String(record.blockers[0]);
  return record.summary ? String(record.summary) : 'Capture source is not ready yet.';
}
