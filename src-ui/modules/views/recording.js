// Recording view: the REC button with its clock, the studio mode controls
// and preview scene list, the hotkey table, and the offscreen recording and
// transition fields (filled from the settings, read for the settings save).
// The clock shows in a fixed slot, so REC never moves.
import { els, show, hide } from '../ui-kit.js';
import { ACTION_LABELS, formatRecordingClock, hotkeyRowsOf } from '../tables/studio.js';

export function renderRecording(s) {
  els.btnRecord?.classList.toggle('recording', s.recording);
  if (s.recording) show(els.recIndicator, 'inline-flex');
  else hide(els.recIndicator);
  renderRecordingClock(s);
}

export function renderRecordingClock(s) {
  if (!s.recording || !s.recordingStart) return;
  if (els.recTimer) els.recTimer.textContent = formatRecordingClock((Date.now() - s.recordingStart) / 1000);
}

// ---------------------------------------------------------------------------
// Studio mode

const STUDIO_CONTROLS = ['btnCutToProgram', 'btnSwapPreview', 'studioPreviewScene', 'studioPreviewWrap'];

export function renderStudio(s) {
  if (!s.studioMode) {
    if (els.btnStudioMode) els.btnStudioMode.textContent = 'Studio';
    for (const id of STUDIO_CONTROLS) hide(els[id]);
    return;
  }
  if (els.btnStudioMode) els.btnStudioMode.textContent = 'Exit Studio';
  for (const id of STUDIO_CONTROLS) {
    if (els[id]) els[id].style.display = '';
  }
  const select = els.studioPreviewScene;
  if (!select) return;
  select.replaceChildren(...s.scenes.map((scene) => {
    const option = new Option(scene.name, scene.id);
    option.selected = scene.id === s.studioPreviewSceneId;
    return option;
  }));
}

export const chosenStudioPreviewScene = () => els.studioPreviewScene?.value;

// ---------------------------------------------------------------------------
// Hotkey table: a row for every stored action and every action of the
// default list, bound or not.

function hotkeyCellText(s, binding) {
  if (binding.action === s.hotkeyListeningAction) return 'Press key…';
  if (binding.action === s.hotkeyFailedAction) return 'Error';
  return binding.accelerator ? binding.accelerator : '—';
}

export function renderHotkeyTable(s) {
  const body = els.hotkeyRows;
  if (!body || !s.hotkeys) return;
  body.replaceChildren();
  for (const binding of hotkeyRowsOf(s.hotkeys)) {
    const row = document.createElement('tr');
    const label = document.createElement('td');
    label.textContent = ACTION_LABELS[binding.action] ?? binding.action;
    const keyCell = document.createElement('td');
    const key = document.createElement('span');
    key.className = binding.action === s.hotkeyListeningAction ? 'hotkey-cell listening' : 'hotkey-cell';
    key.dataset.action = binding.action;
    key.title = 'Click to rebind';
    key.textContent = hotkeyCellText(s, binding);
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

// ---------------------------------------------------------------------------
// Recording and transition fields

export function fillSettingsFields(s) {
  const loaded = s.settingsLoaded;
  if (!loaded) return;
  els.recFormat.value = loaded.recording.format;
  els.recCrf.value = loaded.recording.crf;
  els.recOutputDir.value = loaded.recording.outputDir;
  els.transitionKind.value = loaded.transition.kind;
  els.transitionDuration.value = loaded.transition.duration;
}

// The texts the settings save takes: {recording, transition}.
export function readSettingsFields() {
  return {
    recording: { outputDir: els.recOutputDir?.value, format: els.recFormat?.value, crf: els.recCrf?.value },
    transition: { kind: els.transitionKind?.value, duration: els.transitionDuration?.value },
  };
}
