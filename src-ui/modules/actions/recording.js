// Recording, studio mode and hotkey actions: the recording started, stopped
// and taken over, the preview scene held beside the programme with cut and
// swap, and the global hotkey bindings. A recording running before a page
// reload is taken over from get_recording_status.
import { invoke, invokeOutlasting } from '../bridge.js';
import { log, errorText } from '../ui-kit.js';
import { read, update, writeUnshown } from '../store.js';
import { clearSelection } from './scenes.js';
import { studioPreviewSceneFor } from '../tables/studio.js';

// ---------------------------------------------------------------------------
// Recording

// The page's view of a running recording; also what the recording events do.
export function showRecordingRunning(path, startedAt = Date.now()) {
  update('recording', (s) => {
    s.recording = true;
    s.recordingPath = path ?? null;
    s.recordingStart = startedAt;
  });
}

export function showRecordingIdle() {
  update('recording', (s) => {
    s.recording = false;
    s.recordingPath = null;
    s.recordingStart = null;
  });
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
  return true;
}

// At start-up: a recording that runs already is shown running with its clock.
export async function syncRecordingStatus() {
  try {
    if (await adoptRunningRecording()) log(`Recording in progress → ${read().recordingPath}`, 'ok');
  } catch (err) {
    log(`Recording status: ${errorText(err)}`, 'warn');
  }
}

// How long REC waits before it says it still waits (and takes the answer
// when it comes): a start waits up to 10 s for its captures' first pictures
// and then up to 20 s for the file's first; a stop closes the file within 15 s.
const RECORDING_START_LIMIT_MS = 40000;
const RECORDING_STOP_LIMIT_MS = 25000;

// Past REC's first limit: said, and the recording shown as its status tells.
async function recordingStillWaiting() {
  log('REC: no answer yet; still waiting for it', 'warn');
  try {
    if (!(await adoptRunningRecording())) showRecordingIdle();
  } catch (err) {
    // the answer, when it comes, decides
  }
}

export async function toggleRecording() {
  if (read().recording) {
    await invokeOutlasting('stop_recording', {}, RECORDING_STOP_LIMIT_MS, recordingStillWaiting);
    showRecordingIdle();
    log('Recording stopped', 'ok');
    return;
  }
  let path;
  try {
    path = await invokeOutlasting('start_recording', {}, RECORDING_START_LIMIT_MS, recordingStillWaiting);
  } catch (err) {
    // Whatever the refusal says, the native side's status decides: when it
    // records already (the page was reloaded meanwhile), that recording is
    // shown, so that the next press stops it.
    if (await adoptRunningRecording().catch(() => false)) {
      log(`${errorText(err)} → ${read().recordingPath}`, 'warn');
      return;
    }
    throw err;
  }
  showRecordingRunning(path, Date.now());
  log(`Recording → ${path}`, 'ok');
}

// The clock's tick: the recording view redraws its time.
export function tickRecordingClock() {
  if (read().recording && read().recordingStart) update('recordingClock');
}

// ---------------------------------------------------------------------------
// Studio mode

// Studio mode off as the page shows it: after disable_studio_mode, and when
// the native side ended it ("studio:disabled", as when the preview scene was
// deleted).
export function showStudioOff() {
  update('studio', (s) => {
    s.studioMode = false;
    s.studioPreviewSceneId = null;
  });
}

export async function toggleStudioMode() {
  const now = read();
  if (now.studioMode) {
    await invoke('disable_studio_mode');
    showStudioOff();
    log('Studio mode disabled', 'ok');
    return;
  }
  const preview = studioPreviewSceneFor(now.scenes, now.activeSceneId);
  if (!preview) {
    log('Need at least one scene for studio mode', 'warn');
    return;
  }
  const previewId = preview.id;
  const previewName = preview.name;
  writeUnshown((s) => { s.studioPreviewSceneId = previewId; });
  await invoke('enable_studio_mode', { previewSceneId: previewId });
  update('studio', (s) => { s.studioMode = true; });
  log(`Studio mode: preview → "${previewName}"`, 'ok');
}

// The programme changes as with a scene switch: the scene bar, the source
// list and the canvas redraw, and the selection (of the old programme's
// sources) is dropped.
async function exchangeProgramAndPreview(command, message) {
  await invoke(command);
  update(['studio', 'scenes', 'selection'], (s) => {
    const program = s.activeSceneId;
    s.activeSceneId = s.studioPreviewSceneId;
    s.studioPreviewSceneId = program;
    clearSelection(s);
  });
  log(message, 'ok');
}

export async function cutToProgram() {
  await exchangeProgramAndPreview('cut_to_program', 'Cut to program');
}

export async function swapPreviewProgram() {
  await exchangeProgramAndPreview('swap_preview_program', 'Preview/Program swapped');
}

// `sceneId` is the scene chosen in the studio preview list.
export async function changeStudioPreviewScene(sceneId) {
  if (!sceneId || sceneId === read().studioPreviewSceneId) return;
  await invoke('disable_studio_mode');
  await invoke('enable_studio_mode', { previewSceneId: sceneId });
  // On again, also after the "studio:disabled" that the first call announced.
  update('studio', (s) => {
    s.studioMode = true;
    s.studioPreviewSceneId = sceneId;
  });
  log('Studio preview scene changed', 'ok');
}

// ---------------------------------------------------------------------------
// Hotkey bindings

export async function loadHotkeys() {
  const bindings = await invoke('get_hotkeys');
  update('hotkeys', (s) => {
    s.hotkeys = Array.isArray(bindings) ? bindings.map((b) => ({ ...b })) : [];
  });
}

export function startHotkeyListening(action) {
  if (read().hotkeyListeningAction) return false;
  update('hotkeyCell', (s) => {
    s.hotkeyListeningAction = action;
    s.hotkeyFailedAction = null;
  });
  return true;
}

// The first binding of the action takes the key; an action of the default
// list that had none is added, as the native side appends it.
function setBinding(s, action, accelerator) {
  if (!s.hotkeys) s.hotkeys = [];
  const binding = s.hotkeys.find((b) => b.action === action);
  if (binding) binding.accelerator = accelerator;
  else s.hotkeys.push({ action, accelerator });
}

// The key pressed while listening: its accelerator goes to the native side.
// A key taken from other actions comes back as "<key> moved from <actions>":
// it is logged, and the list is read again, so those rows lose the key at once.
export async function sendHotkey(action, accelerator) {
  update('hotkeyCell', (s) => { s.hotkeyListeningAction = null; });
  let moved;
  try {
    moved = await invoke('set_hotkey', { binding: { action, accelerator } });
  } catch (err) {
    log(`Failed to set hotkey: ${String(err)}`, 'error');
    update('hotkeyCell', (s) => { s.hotkeyFailedAction = action; });
    return;
  }
  update('hotkeyCell', (s) => setBinding(s, action, accelerator));
  if (typeof moved === 'string' && moved) {
    log(`Hotkey set: ${action} = ${accelerator} (${moved})`, 'warn');
    await loadHotkeys().catch((err) => log(`Hotkeys: ${errorText(err)}`, 'warn'));
    return;
  }
  log(`Hotkey set: ${action} = ${accelerator}`, 'ok');
}

export async function clearHotkeyAction(action) {
  await invoke('clear_hotkey', { action });
  update('hotkeyCell', (s) => {
    setBinding(s, action, '');
    if (s.hotkeyFailedAction === action) s.hotkeyFailedAction = null;
  });
  log(`Hotkey cleared: ${action}`, 'ok');
}
