// Recording, studio mode, transitions and hotkeys as tables and pure rules:
// the hotkey actions' labels and rows, the recording clock, the studio
// preview scene, the transition and recording fields, and key accelerators.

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

// The rows of the hotkey editor: the stored bindings in their order (the
// first of each action: the one the native side changes), then every action
// of ACTION_LABELS that has none, without a key, so that each can be bound.
export function hotkeyRowsOf(hotkeys) {
  const rows = [];
  const seen = new Set();
  for (const binding of hotkeys || []) {
    if (seen.has(binding.action)) continue;
    seen.add(binding.action);
    rows.push({ action: binding.action, accelerator: binding.accelerator || '' });
  }
  for (const action of Object.keys(ACTION_LABELS)) {
    if (!seen.has(action)) rows.push({ action, accelerator: '' });
  }
  return rows;
}

// "mm:ss", the minutes not carried into hours (at least two digits).
export function formatRecordingClock(elapsedSeconds) {
  const seconds = Math.max(0, Math.floor(elapsedSeconds));
  return `${String(Math.floor(seconds / 60)).padStart(2, '0')}:${String(seconds % 60).padStart(2, '0')}`;
}

// The scene after the active one (the first after the last, or when the
// active one is not in the list); null without scenes.
export function studioPreviewSceneFor(scenes, activeSceneId) {
  if (!scenes.length) return null;
  const at = scenes.findIndex((s) => s.id === activeSceneId);
  return scenes[(at + 1) % scenes.length];
}

const TRANSITION_KINDS = ['cut', 'fade', 'slide_left', 'slide_right'];

// The transition of the fields' texts ({kind, duration}), as the settings save sends it.
export function transitionOf(fields) {
  const kind = TRANSITION_KINDS.includes(fields.kind) ? fields.kind : 'cut';
  const text = String(fields.duration ?? '').trim();
  const duration = text === '' ? NaN : Math.floor(Number(text));
  return { kind, duration_ms: Number.isFinite(duration) && duration >= 0 ? duration : 500 };
}

// The recording settings of the fields' texts ({outputDir, format, crf}).
export function recordingOf(fields) {
  const crfText = String(fields.crf ?? '').trim();
  const crf = crfText === '' ? NaN : Math.floor(Number(crfText));
  return {
    output_dir: fields.outputDir === undefined || fields.outputDir === null ? '' : String(fields.outputDir).trim(),
    format: fields.format === 'mp4' ? 'mp4' : 'mkv',
    quality_crf: Number.isFinite(crf) && crf >= 0 && crf <= 51 ? crf : 23,
  };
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
