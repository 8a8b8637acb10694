// Inspector view: the selected source's name field, the device routing lists
// (capture target, camera, audio device) and the kind's property block, and
// the field texts the applies take. A field the user is typing in keeps what
// they typed.
import { els } from '../ui-kit.js';
import { selectedSource, sourceById } from '../selectors.js';
import { KIND_BLOCKS, ALL_BLOCKS } from '../tables/source-kinds.js';

const sized = (sep) => (d) => (Number(d.width) && Number(d.height) ? `${d.name} (${d.width}${sep}${d.height})` : `${d.name}`);

// Each routing list: its device list, the text of an entry, and the kind whose apply button it serves.
const ROUTING_LISTS = [
  { list: 'screenTarget', devices: (s) => s.screens, text: sized('×'), button: 'btnApplyScreenTarget' },
  { list: 'windowTarget', devices: (s) => s.windows, text: sized('x'), button: 'btnApplyWindowTarget' },
  { list: 'cameraDevice', devices: (s) => s.cameras, text: (d) => `${d.name} (${d.id})`, button: 'btnApplyCameraDevice' },
  { list: 'audioDevice', devices: (s) => s.audioInputs, text: (d) => `${d.name} (${d.id})`, button: 'btnApplyAudioDevice' },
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

const focused = (el) => Boolean(el) && document.activeElement === el;

function fill(el, value) {
  if (el && !focused(el)) el.value = value;
}

function check(el, on) {
  if (el && !focused(el)) el.checked = Boolean(on);
}

function display(el, value) {
  if (el) el.style.display = value;
}

function choose(select, value) {
  if (!select || !value) return;
  if ([...select.options].some((o) => o.value === value)) select.value = value;
}

// The routing lists drawn again from the device lists, each on the selected
// source's own device; the apply button of the selected kind alone enabled.
export function renderRoutingOptions(s) {
  for (const { list, devices } of ROUTING_LISTS) {
    const select = els[list];
    if (!select) continue;
    const entries = devices(s) || [];
    select.replaceChildren();
    if (!entries.length) select.append(new Option('No devices', ''));
    for (const d of entries) select.append(new Option(routingOptionText(list, d), String(d.id ?? '')));
  }
  const enabled = APPLY_BUTTON_OF_KIND[s.selectedSourceKind];
  for (const { button } of ROUTING_LISTS) if (els[button]) els[button].disabled = button !== enabled;
  syncRoutingFromSelectedSource(s);
}

function syncRoutingFromSelectedSource(s) {
  const source = sourceById(s, s.selectedSourceId);
  if (!source) return;
  const config = source.config && typeof source.config === 'object' ? source.config : {};
  const target = config.targetId || config.captureTargetId || '';
  choose(els.screenTarget, target);
  choose(els.windowTarget, target);
  choose(els.cameraDevice, config.deviceId || '');
  choose(els.audioDevice, (source.audio && source.audio.device_id) || '');
}

const orDefault = (v, d) => (v === undefined || v === null ? d : v);

export function renderSourceInspector(s) {
  const source = selectedSource(s);
  const kind = source ? source.kind : '';
  const config = source && source.config && typeof source.config === 'object' ? source.config : {};
  const selected = Boolean(s.selectedSourceId);
  display(els.inspectorEmptyState, selected ? 'none' : 'flex');
  display(els.inspectorBody, selected ? 'flex' : 'none');
  if (els.inspectorSrcLabel && !focused(els.inspectorSrcLabel)) {
    els.inspectorSrcLabel.value = source ? source.name : '—';
    els.inspectorSrcLabel.disabled = !selected;
  }

  const shown = new Set(KIND_BLOCKS[kind] || []);
  for (const id of ALL_BLOCKS) display(els[id], shown.has(id) ? 'flex' : 'none');
  const windowLike = kind === 'window' || kind === 'game';
  if (els.windowTargetTitle) els.windowTargetTitle.textContent = kind === 'game' ? 'Game / App Capture' : 'App Window';
  display(els.gameCapNote, kind === 'game' ? 'block' : 'none');
  display(els.windowTargetEmpty, windowLike && !s.windows.length ? 'block' : 'none');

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
  display(els.filtersInspector, Boolean(source) && kind !== 'audio_input' ? 'block' : 'none');
}

// The path the file dialog gave goes into the image field.
export function fillImagePath(s) {
  if (s.pickedImagePath) els.imagePath.value = s.pickedImagePath;
}

// ---------------------------------------------------------------------------
// What the applies take

export function chosenTarget(kind) {
  return (kind === 'screen' ? els.screenTarget : els.windowTarget).value;
}

export const chosenCamera = () => els.cameraDevice.value || '';
export const chosenAudioDevice = () => els.audioDevice.value || '';
export const labelText = () => els.inspectorSrcLabel.value;

export function readCamera() {
  return { width: els.cameraResW?.value, height: els.cameraResH?.value, fps: els.cameraFps?.value };
}

export function readBrowser() {
  return { url: els.browserUrl.value, width: els.browserW?.value, height: els.browserH?.value };
}

export function readImage() {
  return { path: els.imagePath.value, fit: els.imageFit.value };
}

export function readText() {
  return { text: els.textContent.value, color: els.textColor.value, size: els.textSize?.value };
}

// The name field's keys: Enter ends the edit, Escape puts the name back.
export function onLabelKey(s, e) {
  if (e.key === 'Enter') {
    e.preventDefault();
    els.inspectorSrcLabel.blur();
  } else if (e.key === 'Escape') {
    const source = selectedSource(s);
    els.inspectorSrcLabel.value = source ? source.name : '—';
    els.inspectorSrcLabel.blur();
  }
}
