// Source configuration: the routing of the selected source (capture target,
// camera, audio device) and its kind's properties. The values come from the
// inspector's fields, read by the caller. A page source's address and size
// pass the rules of tables/source-kinds.js before any command is sent.
import { invoke, invokeUntimed } from '../bridge.js';
import { log } from '../ui-kit.js';
import { read, update, writeUnshown } from '../store.js';
import { captureReadinessForKind, selectedSource, sourceById } from '../selectors.js';
import { appliedLine, browserAddress, browserSizeRefusal } from '../tables/source-kinds.js';
import { refreshScenes, invokeChangingScenes } from './scenes.js';
import { openingCamera, refreshDevices, surfaceCaptureBlocked } from './devices.js';

function requireSelection() {
  if (!read().selectedSourceId) throw new Error('Select a source first');
}

function requireKind(kind, message) {
  const source = selectedSource(read());
  if (!source || source.kind !== kind) throw new Error(message);
}

// ---------------------------------------------------------------------------
// Routing

// `chosen` is the target id of the kind's list.
export async function applyCaptureTarget(kind, chosen) {
  requireSelection();
  const screen = kind === 'screen';
  await refreshDevices({ includeCaptureTargets: true });
  const readiness = captureReadinessForKind(read(), kind);
  if (readiness && !readiness.ready) {
    await surfaceCaptureBlocked(kind);
    return;
  }
  const s = read();
  const targets = screen ? s.screens : s.windows;
  if (!chosen || !targets.length) {
    log(`No capturable ${screen ? 'screens' : 'windows'} are available right now.`, 'error');
    return;
  }
  try {
    await invokeChangingScenes('set_source_capture_target', {
      sceneId: s.activeSceneId, sourceId: s.selectedSourceId, targetId: chosen,
    }, `${screen ? 'Screen' : 'Window'} target`);
  } catch (err) {
    await surfaceCaptureBlocked(kind, err);
    return;
  }
  await refreshScenes();
  log(`${screen ? 'Screen' : 'Window'} target applied: ${chosen}`, 'ok');
}

export async function applyCameraDevice(deviceId = '') {
  requireSelection();
  const s = read();
  await openingCamera(() => invoke('set_source_camera_device',
    { sceneId: s.activeSceneId, sourceId: s.selectedSourceId, deviceId }));
  await refreshScenes();
  log(`Camera device applied: ${deviceId}`, 'ok');
}

export async function applyAudioDevice(deviceId = '') {
  requireSelection();
  if (!deviceId) throw new Error('No audio device selected');
  const sourceId = read().selectedSourceId;
  await invoke('set_source_audio_device', { sourceId, deviceId });
  // The page's copy takes the device without a redraw: the list shows it already.
  writeUnshown((s) => {
    const source = sourceById(s, sourceId);
    if (source) source.audio = { ...(source.audio || {}), device_id: deviceId };
  });
  log(`Audio device applied: ${deviceId}`, 'ok');
}

// ---------------------------------------------------------------------------
// Properties

export async function applySourceConfigPatch(patch, kindLabel) {
  requireSelection();
  const now = read();
  const source = sourceById(now, now.selectedSourceId);
  if (!source) throw new Error('Selected source not found');
  const current = source.config && typeof source.config === 'object' && !Array.isArray(source.config)
    ? source.config : {};
  const config = { ...current, ...patch };
  const sourceId = source.id;
  const updating = () => invokeChangingScenes('update_source_config', { sceneId: now.activeSceneId, sourceId, config },
    `${kindLabel || 'Source'} properties`);
  await (source.kind === 'camera' ? openingCamera(updating) : updating());
  update('inspector', (s) => {
    const record = sourceById(s, sourceId);
    if (record) record.config = config;
  });
  const [line, level] = appliedLine(source.kind, kindLabel, patch);
  log(line, level);
}

// A number field's number, or undefined when it holds none.
export function numberIn(text) {
  if (text === undefined || text === null || text === '') return undefined;
  const n = Number(text);
  return Number.isNaN(n) ? undefined : n;
}

function withNumbers(patch, fields) {
  for (const [key, text] of Object.entries(fields)) {
    const n = numberIn(text);
    if (n !== undefined) patch[key] = n;
  }
  return patch;
}

// The fields are the texts of the camera block: {width, height, fps}.
export async function applyCameraConfig(fields) {
  requireKind('camera', 'Select a camera source first');
  const patch = withNumbers({}, { width: fields.width, height: fields.height, fps: fields.fps });
  await applySourceConfigPatch(patch, 'Camera');
}

// {url, width, height}
export async function applyBrowserConfig(fields) {
  requireKind('browser', 'Select a browser source first');
  const address = browserAddress(fields.url);
  if (address.error) throw new Error(address.error);
  const patch = withNumbers({ url: address.url }, { width: fields.width, height: fields.height });
  const tooLarge = browserSizeRefusal(patch.width, patch.height);
  if (tooLarge) throw new Error(tooLarge);
  await applySourceConfigPatch(patch, 'Browser');
}

// {path, fit}
export async function applyImageConfig(fields) {
  requireKind('image', 'Select an image source first');
  const path = String(fields.path ?? '').trim();
  if (!path) throw new Error('Choose an image file first');
  await applySourceConfigPatch({ path, fit: fields.fit || 'contain' }, 'Image');
}

// {text, color, size}
export async function applyTextConfig(fields) {
  requireKind('text', 'Select a text source first');
  const size = numberIn(fields.size);
  await applySourceConfigPatch({
    text: fields.text || 'Text',
    color: fields.color || '#ffffff',
    size: size === undefined ? 48 : size,
  }, 'Text');
}

// The open-file dialog stays open as long as the user likes: its answer is
// waited for without the command time limit. The chosen path goes into the
// image field and is applied with the fit `fit`.
export async function browseImageFile(fit) {
  const path = await invokeUntimed('pick_image_file', {});
  if (typeof path !== 'string' || !path) return;
  update('imagePath', (s) => { s.pickedImagePath = path; });
  await applyImageConfig({ path, fit });
}
