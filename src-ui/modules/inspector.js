// Source inspector and device routing: the selected source's name, capture
// target, devices and kind-specific properties.
import { state, els, invoke, getInvoke, log, switchRightTab } from './runtime.js';
import { activeSources, selectedSource, refreshScenes, renderSources } from './scenes.js';
import { refreshDevices, surfaceCaptureBlocked, captureReadinessForKind } from './devices.js';
import * as filters from './filters.js';
import { renderAudioControls } from './audio.js';

// ---------------------------------------------------------------------------
// Tables

// The block each kind shows (display "flex"); every other block is hidden.
export const KIND_BLOCKS = {
  screen: ['screenTargetWrap'],
  window: ['windowTargetWrap'],
  game: ['windowTargetWrap'],
  camera: ['cameraInspector'],
  browser: ['browserInspector'],
  image: ['imageInspector'],
  text: ['textInspector'],
  audio_input: ['audioInspector'],
};
const ALL_BLOCKS = [
  'screenTargetWrap', 'windowTargetWrap', 'cameraInspector', 'browserInspector', 'imageInspector', 'textInspector',
  'audioInspector',
];

const sized = (sep) => (d) => (Number(d.width) && Number(d.height) ? `${d.name} (${d.width}${sep}${d.height})` : `${d.name}`);

// Each routing list: its device list, the text of an entry, and the kind whose apply button it serves.
const ROUTING_LISTS = [
  { list: 'screenTarget', devices: () => state.screens, text: sized('×'), button: 'btnApplyScreenTarget' },
  { list: 'windowTarget', devices: () => state.windows, text: sized('x'), button: 'btnApplyWindowTarget' },
  { list: 'cameraDevice', devices: () => state.cameras, text: (d) => `${d.name} (${d.id})`, button: 'btnApplyCameraDevice' },
  { list: 'audioDevice', devices: () => state.audioInputs, text: (d) => `${d.name} (${d.id})`, button: 'btnApplyAudioDevice' },
];

const APPLY_BUTTON_OF_KIND = {
  screen: 'btnApplyScreenTarget',
  window: 'btnApplyWindowTarget',
  game: 'btnApplyWindowTarget',
  camera: 'btnApplyCameraDevice',
  audio_input: 'btnApplyAudioDevice',
};

export function routingOptionText(listId, device) {
  return ROUTING_LISTS.find((r) => r.list === listId).text(device);
}

// The configuration keys the native side really reads, per kind, with the
// rule by which a value counts; every other key the inspector writes is only
// stored with the source and given back.
const wholeNumber = (v) => Number.isInteger(v) && v >= 0;
const text = (v) => typeof v === 'string';
export const KEYS_TAKEN_UP = {
  camera: {},
  browser: { url: text, width: wholeNumber, height: wholeNumber },
  image: { path: text },
  text: {},
};

// The log line of a property apply: what took effect, and what is kept only.
export function appliedLine(kind, kindLabel, patch) {
  const rules = KEYS_TAKEN_UP[kind] || {};
  const keys = Object.keys(patch);
  const used = keys.filter((k) => rules[k] && rules[k](patch[k]));
  const kept = keys.filter((k) => !used.includes(k));
  if (!keys.length) return [`${kindLabel} properties unchanged`, 'info'];
  const keptText = `stored only, not used by the output: ${kept.join(', ')}`;
  if (!used.length) return [`${kindLabel} properties ${keptText}`, 'warn'];
  const usedText = `${kindLabel} properties applied: ${used.join(', ')}`;
  return [kept.length ? `${usedText}; ${keptText}` : usedText, 'ok'];
}

// ---------------------------------------------------------------------------
// Drawing

const focused = (el) => Boolean(el) && document.activeElement === el;

// A field the user is typing in keeps what they typed.
function fill(el, value) {
  if (el && !focused(el)) el.value = value;
}

function check(el, on) {
  if (el && !focused(el)) el.checked = Boolean(on);
}

function display(el, value) {
  if (el) el.style.display = value;
}

export function renderRoutingOptions() {
  for (const { list, devices } of ROUTING_LISTS) {
    const select = els[list];
    if (!select) continue;
    const entries = devices() || [];
    select.replaceChildren();
    if (!entries.length) select.append(new Option('No devices', ''));
    for (const d of entries) select.append(new Option(routingOptionText(list, d), String(d.id ?? '')));
  }
  const enabled = APPLY_BUTTON_OF_KIND[state.selectedSourceKind];
  for (const { button } of ROUTING_LISTS) if (els[button]) els[button].disabled = button !== enabled;
  syncRoutingFromSelectedSource();
  renderSourceInspector();
}

function choose(select, value) {
  if (!select || !value) return;
  if ([...select.options].some((o) => o.value === value)) select.value = value;
}

export function syncRoutingFromSelectedSource() {
  const source = activeSources().find((s) => s.id === state.selectedSourceId);
  if (!source) return;
  const config = source.config && typeof source.config === 'object' ? source.config : {};
  const target = config.targetId || config.captureTargetId || '';
  choose(els.screenTarget, target);
  choose(els.windowTarget, target);
  choose(els.cameraDevice, config.deviceId || '');
  choose(els.audioDevice, (source.audio && source.audio.device_id) || '');
}

const orDefault = (v, d) => (v === undefined || v === null ? d : v);

export function renderSourceInspector() {
  const source = selectedSource();
  const kind = source ? source.kind : '';
  const config = source && source.config && typeof source.config === 'object' ? source.config : {};
  const selected = Boolean(state.selectedSourceId);
  display(els.inspectorEmptyState, selected ? 'none' : 'flex');
  display(els.inspectorBody, selected ? 'flex' : 'none');
  if (els.inspectorSrcLabel && !focused(els.inspectorSrcLabel)) {
    els.inspectorSrcLabel.value = source ? source.name : '—';
    els.inspectorSrcLabel.disabled = !selected;
  }
  if (selected && state.rightTab !== 'source') switchRightTab('source');

  const shown = new Set(KIND_BLOCKS[kind] || []);
  for (const id of ALL_BLOCKS) display(els[id], shown.has(id) ? 'flex' : 'none');
  const windowLike = kind === 'window' || kind === 'game';
  if (els.windowTargetTitle) els.windowTargetTitle.textContent = kind === 'game' ? 'Game / App Capture' : 'App Window';
  display(els.gameCapNote, kind === 'game' ? 'block' : 'none');
  display(els.windowTargetEmpty, windowLike && !state.windows.length ? 'block' : 'none');

  if (kind === 'camera') {
    fill(els.cameraResW, orDefault(config.width, ''));
    fill(els.cameraResH, orDefault(config.height, ''));
    fill(els.cameraFps, orDefault(config.fps, ''));
  } else if (kind === 'browser') {
    fill(els.browserUrl, orDefault(config.url, ''));
    fill(els.browserW, orDefault(config.width, ''));
    fill(els.browserH, orDefault(config.height, ''));
  } else if (kind === 'image') {
    fill(els.imagePath, orDefault(config.path, ''));
    const fit = String(orDefault(config.fit, 'contain'));
    if (els.imageFit && [...els.imageFit.options].some((o) => o.value === fit)) fill(els.imageFit, fit);
  } else if (kind === 'text') {
    fill(els.textContent, orDefault(config.text, ''));
    fill(els.textColor, orDefault(config.color, '#ffffff'));
    fill(els.textSize, orDefault(config.size, 48));
  } else if (kind === 'audio_input') {
    const audio = (source && source.audio) || {};
    const filters = audio.filters || {};
    fill(els.audioGain, orDefault(audio.gain_db, 0));
    fill(els.audioSyncOffset, orDefault(audio.sync_offset_ms, 0));
    check(els.audioCompressor, filters.compressor);
    check(els.audioLimiter, filters.limiter);
    fill(els.audioNoiseGate, orDefault(filters.noise_gate_db, -48));
    if (els.btnToggleAudioMute) els.btnToggleAudioMute.textContent = audio.mute ? 'Unmute' : 'Mute';
    if (els.btnToggleAudioMonitor) els.btnToggleAudioMonitor.textContent = audio.monitor ? 'Mon Off' : 'Mon On';
  }

  renderAudioControls(source);  // the audio block and the camera's AI buttons

  const filtersShown = Boolean(source) && kind !== 'audio_input';
  display(els.filtersInspector, filtersShown ? 'block' : 'none');
  if (filtersShown) (filters.renderFilters || filters.renderFilterList)?.(source);
}

// What other modules call to draw the inspector of the current selection.
export function renderInspector() {
  renderSourceInspector();
}

// ---------------------------------------------------------------------------
// Name field

export async function renameSelectedSource() {
  const source = selectedSource();
  if (!source || !state.activeSceneId) return;
  const newName = els.inspectorSrcLabel.value.trim();
  if (!newName || newName === source.name) return;
  await invoke('rename_source', { sceneId: state.activeSceneId, sourceId: source.id, newName });
  source.name = newName;
  if (state.selectedSourceId === source.id) state.selectedSourceName = newName;
  renderSources();
  log(`Source renamed to "${newName}"`, 'ok');
}

export function onSourceLabelKey(e) {
  if (e.key === 'Enter') {
    e.preventDefault();
    els.inspectorSrcLabel.blur();
  } else if (e.key === 'Escape') {
    const source = selectedSource();
    els.inspectorSrcLabel.value = source ? source.name : '—';
    els.inspectorSrcLabel.blur();
  }
}

// ---------------------------------------------------------------------------
// Routing applies

function requireSelection() {
  if (!state.selectedSourceId) throw new Error('Select a source first');
}

async function applyCaptureTarget(kind) {
  requireSelection();
  const screen = kind === 'screen';
  const chosen = (screen ? els.screenTarget : els.windowTarget).value;
  await refreshDevices({ includeCaptureTargets: true });
  const readiness = captureReadinessForKind(kind);
  if (readiness && !readiness.ready) {
    await surfaceCaptureBlocked(kind);
    return;
  }
  const targets = screen ? state.screens : state.windows;
  if (!chosen || !targets.length) {
    log(`No capturable ${screen ? 'screens' : 'windows'} are available right now.`, 'error');
    return;
  }
  try {
    await invoke('set_source_capture_target', {
      sceneId: state.activeSceneId, sourceId: state.selectedSourceId, targetId: chosen,
    });
  } catch (err) {
    await surfaceCaptureBlocked(kind, err);
    return;
  }
  await refreshScenes();
  log(`${screen ? 'Screen' : 'Window'} target applied: ${chosen}`, 'ok');
}

export async function applyScreenTarget() {
  await applyCaptureTarget('screen');
}

export async function applyWindowTarget() {
  await applyCaptureTarget('window');
}

export async function applyCameraDevice() {
  requireSelection();
  const deviceId = els.cameraDevice.value || '';
  await invoke('set_source_camera_device', {
    sceneId: state.activeSceneId, sourceId: state.selectedSourceId, deviceId,
  });
  await refreshScenes();
  log(`Camera device applied: ${deviceId}`, 'ok');
}

export async function applyAudioDevice() {
  requireSelection();
  const deviceId = els.audioDevice.value || '';
  if (!deviceId) throw new Error('No audio device selected');
  const sourceId = state.selectedSourceId;
  await invoke('set_source_audio_device', { sourceId, deviceId });
  const source = activeSources().find((s) => s.id === sourceId);
  if (source) source.audio = { ...(source.audio || {}), device_id: deviceId };
  log(`Audio device applied: ${deviceId}`, 'ok');
}

// ---------------------------------------------------------------------------
// Property applies

export async function applySourceConfigPatch(patch, kindLabel) {
  requireSelection();
  const source = activeSources().find((s) => s.id === state.selectedSourceId);
  if (!source) throw new Error('Selected source not found');
  const current = source.config && typeof source.config === 'object' && !Array.isArray(source.config) ? source.config : {};
  const config = { ...current, ...patch };
  await invoke('update_source_config', { sceneId: state.activeSceneId, sourceId: source.id, config });
  source.config = config;
  renderSourceInspector();
  const [line, level] = appliedLine(source.kind, kindLabel, patch);
  log(line, level);
}

// A number field's number, or undefined when it holds none.
function numberIn(el) {
  if (!el || el.value === '') return undefined;
  const n = Number(el.value);
  return Number.isNaN(n) ? undefined : n;
}

function withNumbers(patch, fields) {
  for (const [key, el] of Object.entries(fields)) {
    const n = numberIn(el);
    if (n !== undefined) patch[key] = n;
  }
  return patch;
}

function requireKind(kind, message) {
  const source = selectedSource();
  if (!source || source.kind !== kind) throw new Error(message);
}

export async function applyCameraConfig() {
  requireKind('camera', 'Select a camera source first');
  const patch = withNumbers({}, { width: els.cameraResW, height: els.cameraResH, fps: els.cameraFps });
  await applySourceConfigPatch(patch, 'Camera');
}

export async function applyBrowserConfig() {
  requireKind('browser', 'Select a browser source first');
  const patch = withNumbers({ url: els.browserUrl.value || 'about:blank' }, { width: els.browserW, height: els.browserH });
  await applySourceConfigPatch(patch, 'Browser');
}

export async function applyImageConfig() {
  requireKind('image', 'Select an image source first');
  const path = els.imagePath.value.trim();
  if (!path) throw new Error('Choose an image file first');
  await applySourceConfigPatch({ path, fit: els.imageFit.value || 'contain' }, 'Image');
}

export async function applyTextConfig() {
  requireKind('text', 'Select a text source first');
  const size = numberIn(els.textSize);
  await applySourceConfigPatch({
    text: els.textContent.value || 'Text',
    color: els.textColor.value || '#ffffff',
    size: size === undefined ? 48 : size,
  }, 'Text');
}

// The open-file dialog stays open as long as the user likes: its answer is
// waited for without the command time limit.
export async function browseImageFile() {
  const path = await getInvoke()('pick_image_file', {});
  if (typeof path !== 'string' || !path) return;
  els.imagePath.value = path;
  await applyImageConfig();
}
