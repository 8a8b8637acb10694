// Recording, studio mode, transitions and hotkeys.
import { state, els, invoke } from './runtime.js';

export async function loadHotkeys() {
  const bindings = await invoke('get_hotkeys');
  renderHotkeyTable(Array.isArray(bindings) ? bindings : []);
}

export function renderHotkeyTable(bindings) {
  els.hotkeyRows.replaceChildren();
  for (const binding of bindings) {
    const row = document.createElement('tr');
    const action = document.createElement('td');
    action.textContent = binding.action;
    const key = document.createElement('td');
    key.className = 'hotkey-cell';
    key.dataset.action = binding.action;
    key.textContent = binding.accelerator;
    row.append(action, key);
    els.hotkeyRows.append(row);
  }
}

export function updateRecordingTimer() {
  if (!state.recording || !state.recordingStart) return;
  const seconds = Math.floor((Date.now() - state.recordingStart) / 1000);
  els.recTimer.textContent = `${String(Math.floor(seconds / 60)).padStart(2, '0')}:${String(seconds % 60).padStart(2, '0')}`;
}

export async function handleHotkeyAction() {}
export async function toggleRecording() {}
export async function toggleStudioMode() {}
export async function cutToProgram() {}
export async function swapPreviewProgram() {}
export async function changeStudioPreviewScene() {}
export async function clearHotkeyAction() {}
export function startHotkeyListening() {}
