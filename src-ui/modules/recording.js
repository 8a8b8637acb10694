// Recording, studio mode, transitions and hotkeys: the REC button with its
// clock, the preview scene held beside the programme with cut and swap, the
// transition fields handed to the native side, and the global hotkey table
// with its key capture and the page's reaction to a pressed hotkey.
import { state, els, invoke, log, guarded, show, hide, errorText } from './runtime.js';
import { setActiveScene } from './scenes.js';
import { goLive, stopLive } from './golive.js';
import { toggleAudioMute } from './audio.js';

export const ACTION_LABELS = {
  scene_1: 'Scene 1',
  scene_2: 'Scene 2',
  scene_3: 'Scene 3',
  scene_4: 'Scene 4',
  scene_5: 'Scene 5',
  scene_6: 'Scene 6',
  scene_7: 'Scene 7',
  scene_8: 'Scene 8',
  scene_9: 'Scene 9',
  start_stream: 'Start Stream',
  stop_stream: 'Stop Stream',
  record_toggle: 'Record Toggle',
  studio_cut: 'Studio Cut',
  mute_toggle: 'Mute Toggle',
};

export const RECORDING_IN_PROGRESS = 'Recording already in progress';

// ---------------------------------------------------------------------------
// Recording

// The page's view of a running recording; also what the recording events do.
export function showRecordingRunning(path, startedAt = Date.now()) {
  state.recording = true;
  state.recordingPath = path ?? null;
  state.recordingStart = startedAt;
  els.btnRecord?.classList.add('recording');
  show(els.recIndicator, 'inline-flex');
}

export function showRecordingIdle() {
  state.recording = false;
  state.recordingPath = null;
  state.recordingStart = null;
  els.btnRecord?.classList.remove('recording');
  hide(els.recIndicator);
}

// Takes over a recording that the native side runs (one started before a page
// reload, or by the hotkey while a command answer was lost): true when one runs.
// The clock counts from the native start, as far as its status tells it.
export async function adoptRunningRecording() {
  const status = await invoke('get_recording_status');
  if (!status || !status.active) return false;
  const seconds = Number(status.duration_secs);
  const startedAt = Date.now() - (Number.isFinite(seconds) && seconds > 0 ? seconds * 1000 : 0);
  showRecordingRunning(status.path ?? null, startedAt);
  updateRecordingTimer();
  return true;
}

// At start-up: a recording that runs already is shown running with its clock.
export async function syncRecordingStatus() {
  try {
    if (await adoptRunningRecording()) log(`Recording in progress → ${state.recordingPath}`, 'ok');
  } catch (err) {
    log(`Recording status: ${errorText(err)}`, 'warn');
  }
}

export async function toggleRecording() {
  if (state.recording) {
    await invoke('stop_recording');
    showRecordingIdle();
    log('Recording stopped', 'ok');
    return;
  }
  let path;
  try {
    path = await invoke('start_recording');
  } catch (err) {
    // The native side records already (the page was reloaded meanwhile): show
    // that recording, so that the next press stops it.
    if (errorText(err) === RECORDING_IN_PROGRESS && (await adoptRunningRecording().catch(() => false))) {
      log(`${RECORDING_IN_PROGRESS} → ${state.recordingPath}`, 'warn');
      return;
    }
    throw err;
  }
  showRecordingRunning(path, Date.now());
  log(`Recording → ${path}`, 'ok');
}

// "mm:ss", the minutes not carried into hours (at least two digits).
export function formatRecordingClock(elapsedSeconds) {
  const seconds = Math.max(0, Math.floor(elapsedSeconds));
  return `${String(Math.floor(seconds / 60)).padStart(2, '0')}:${String(seconds % 60).padStart(2, '0')}`;
}

export function updateRecordingTimer() {
  if (!state.recording || !state.recordingStart) return;
  if (els.recTimer) els.recTimer.textContent = formatRecordingClock((Date.now() - state.recordingStart) / 1000);
}

// ---------------------------------------------------------------------------
// Studio mode

const STUDIO_CONTROLS = ['btnCutToProgram', 'btnSwapPreview', 'studioPreviewScene', 'studioPreviewWrap'];

// The scene after the active one (the first after the last, or when the
// active one is not in the list); null without scenes.
export function studioPreviewSceneFor(scenes, activeSceneId) {
  if (!scenes.length) return null;
  const at = scenes.findIndex((s) => s.id === activeSceneId);
  return scenes[(at + 1) % scenes.length];
}

export async function toggleStudioMode() {
  if (state.studioMode) {
    await invoke('disable_studio_mode');
    state.studioMode = false;
    state.studioPreviewSceneId = null;
    if (els.btnStudioMode) els.btnStudioMode.textContent = 'Studio';
    for (const id of STUDIO_CONTROLS) hide(els[id]);
    log('Studio mode disabled', 'ok');
    return;
  }
  const preview = studioPreviewSceneFor(state.scenes, state.activeSceneId);
  if (!preview) {
    log('Need at least one scene for studio mode', 'warn');
    return;
  }
  state.studioPreviewSceneId = preview.id;
  await invoke('enable_studio_mode', { previewSceneId: preview.id });
  state.studioMode = true;
  if (els.btnStudioMode) els.btnStudioMode.textContent = 'Exit Studio';
  for (const id of STUDIO_CONTROLS) {
    if (els[id]) els[id].style.display = '';
  }
  renderStudioPreviewSceneSelect();
  log(`Studio mode: preview → "${preview.name}"`, 'ok');
}

export function renderStudioPreviewSceneSelect() {
  const select = els.studioPreviewScene;
  if (!select) return;
  select.replaceChildren(...state.scenes.map((scene) => {
    const option = new Option(scene.name, scene.id);
    option.selected = scene.id === state.studioPreviewSceneId;
    return option;
  }));
}

async function exchangeProgramAndPreview(command, message) {
  await invoke(command);
  const program = state.activeSceneId;
  state.activeSceneId = state.studioPreviewSceneId;
  state.studioPreviewSceneId = program;
  renderStudioPreviewSceneSelect();
  log(message, 'ok');
}

export async function cutToProgram() {
  await exchangeProgramAndPreview('cut_to_program', 'Cut to program');
}

export async function swapPreviewProgram() {
  await exchangeProgramAndPreview('swap_preview_program', 'Preview/Program swapped');
}

export async function changeStudioPreviewScene() {
  const sceneId = els.studioPreviewScene?.value;
  if (!sceneId || sceneId === state.studioPreviewSceneId) return;
  await invoke('disable_studio_mode');
  await invoke('enable_studio_mode', { previewSceneId: sceneId });
  state.studioPreviewSceneId = sceneId;
  log('Studio preview scene changed', 'ok');
}

// ---------------------------------------------------------------------------
// Transitions and recording settings: the fields of the offscreen block, as the
// settings save sends them back.

const TRANSITION_KINDS = ['cut', 'fade', 'slide_left', 'slide_right'];

export function transitionFromFields() {
  const kind = TRANSITION_KINDS.includes(els.transitionKind?.value) ? els.transitionKind.value : 'cut';
  const text = String(els.transitionDuration?.value ?? '').trim();
  const duration = text === '' ? NaN : Math.floor(Number(text));
  return { kind, duration_ms: Number.isFinite(duration) && duration >= 0 ? duration : 500 };
}

export function recordingFromFields() {
  const crfText = String(els.recCrf?.value ?? '').trim();
  const crf = crfText === '' ? NaN : Math.floor(Number(crfText));
  return {
    output_dir: els.recOutputDir?.value.trim() ?? '',
    format: els.recFormat?.value === 'mp4' ? 'mp4' : 'mkv',
    quality_crf: Number.isFinite(crf) && crf >= 0 && crf <= 51 ? crf : 23,
  };
}

// Hands the transition to the native side after a settings save; a failure
// there leaves the saved settings as they are.
export async function applyTransitionConfig(config = transitionFromFields()) {
  try {
    await invoke('set_transition_config', { config });
  } catch (err) {
    // the settings save has stored it already
  }
}

// ---------------------------------------------------------------------------
// Hotkey table

export async function loadHotkeys() {
  const bindings = await invoke('get_hotkeys');
  renderHotkeyTable(Array.isArray(bindings) ? bindings : []);
}

function hotkeyCellText(accelerator) {
  return accelerator ? accelerator : '—';
}

export function renderHotkeyTable(hotkeys) {
  const body = els.hotkeyRows;
  if (!body) return;
  body.replaceChildren();
  for (const binding of hotkeys) {
    const row = document.createElement('tr');
    const label = document.createElement('td');
    label.textContent = ACTION_LABELS[binding.action] ?? binding.action;
    const keyCell = document.createElement('td');
    const key = document.createElement('span');
    key.className = 'hotkey-cell';
    key.dataset.action = binding.action;
    key.title = 'Click to rebind';
    key.textContent = hotkeyCellText(binding.accelerator);
    keyCell.append(key);
    const clearCell = document.createElement('td');
    const clear = document.createElement('button');
    clear.dataset.clear = binding.action;
    clear.textContent = 'Clear';
    clear.style.fontSize = '10px';
    clear.style.padding = '2px 6px';
    clearCell.append(clear);
    row.append(label, keyCell, clearCell);
    body.append(row);
  }
}

const MODIFIER_KEYS = new Set(['Control', 'Meta', 'Alt', 'Shift', 'AltGraph', 'OS']);

// The accelerator of a key press; null for a press of a modifier key itself.
export function acceleratorOf(e) {
  if (MODIFIER_KEYS.has(e.key)) return null;
  const words = [];
  if (e.ctrlKey || e.metaKey) words.push('CmdOrCtrl');
  if (e.altKey) words.push('Alt');
  if (e.shiftKey) words.push('Shift');
  const code = String(e.code || '');
  const key = code.replace(/^(Key|Digit)/, '');
  if (!key) return null;
  words.push(key);
  return words.join('+');
}

export function startHotkeyListening(action, cell) {
  if (state.hotkeyListeningAction) return;
  state.hotkeyListeningAction = action;
  cell.classList.add('listening');
  cell.textContent = 'Press key…';
  const onKey = (e) => {
    e.preventDefault();
    e.stopImmediatePropagation();
    // A modifier pressed on its own is the start of a combination: wait for its key.
    const accelerator = acceleratorOf(e);
    if (!accelerator) return;
    window.removeEventListener('keydown', onKey, true);
    state.hotkeyListeningAction = null;
    cell.classList.remove('listening');
    sendHotkey(action, accelerator, cell);
  };
  window.addEventListener('keydown', onKey, true);
}

async function sendHotkey(action, accelerator, cell) {
  try {
    await invoke('set_hotkey', { binding: { action, accelerator } });
    cell.textContent = accelerator;
    log(`Hotkey set: ${action} = ${accelerator}`, 'ok');
  } catch (err) {
    log(`Failed to set hotkey: ${String(err)}`, 'error');
    cell.textContent = 'Error';
  }
}

export async function clearHotkeyAction(action) {
  await invoke('clear_hotkey', { action });
  const cell = [...(els.hotkeyRows?.querySelectorAll('.hotkey-cell') ?? [])].find((c) => c.dataset.action === action);
  if (cell) cell.textContent = '—';
  log(`Hotkey cleared: ${action}`, 'ok');
}

// ---------------------------------------------------------------------------
// A pressed global hotkey

export async function handleHotkeyAction(action) {
  const text = String(action ?? '');
  if (text.startsWith('scene_')) {
    const position = Number.parseInt(text.slice('scene_'.length), 10);
    const scene = position >= 1 ? state.scenes[position - 1] : undefined;
    if (scene) await guarded(setActiveScene)(scene.id);
    return;
  }
  switch (text) {
    case 'start_stream':
      await guarded(goLive)();
      break;
    case 'stop_stream':
      await guarded(stopLive)();
      break;
    case 'record_toggle':
      await guarded(toggleRecording)();
      break;
    case 'studio_cut':
      if (state.studioMode) await guarded(cutToProgram)();
      break;
    case 'mute_toggle':
      if (state.selectedSourceId) await guarded(toggleAudioMute)(state.selectedSourceId);
      break;
    default:
      break;
  }
}
