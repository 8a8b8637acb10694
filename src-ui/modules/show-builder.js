// Show builder: the "Quick Start" dialog. Each preset card builds one complete
// scene from the devices the machine has, through the scene and source
// commands, with a text placeholder wherever a device is missing.
import { state, els, invoke, log, errorText } from './runtime.js';
import { refreshScenes, renderSources } from './scenes.js';
import { renderRoutingOptions } from './inspector.js';
import { refreshDevices } from './devices.js';
import { refreshExperienceUi } from './readiness.js';
import { startPreview } from './canvas.js';
import { audioPresets } from './audio.js';

const ACCENT = '#B2FF59';

export function presetTextConfig(text, size = 48, color = '#ffffff') {
  return { text, size, color };
}

export function presetTransform(x, y, width, height, extras = {}) {
  return { x, y, width, height, rotation: 0, opacity: 1, ...extras };
}

const text = (name, words, size, color, transform) => ({
  kind: 'text', name, config: presetTextConfig(words, size, color), transform,
});
const T = presetTransform;

// The plan of one preset from the device lists as they stand.
export function buildPresetPlan(presetId) {
  const screen = state.screens[0];
  const win = state.windows[0];
  const camera = state.cameras[0];
  const mic = state.audioInputs[0];
  const cameraSpec = (name, transform) => camera && { kind: 'camera', name, deviceId: camera.id, transform };
  const micSpec = (name, audioPreset) => mic && { kind: 'audio_input', name, audioDeviceId: mic.id, audioPreset };
  const capture = (kind, name, target) => ({ kind, name, targetId: target.id, transform: T(0, 0, 1, 1) });
  let plan;
  switch (presetId) {
    case 'solo':
      plan = ['Solo Stream', [
        cameraSpec('Host Camera', T(0.12, 0.08, 0.76, 0.84))
          || text('Camera Placeholder', 'Camera not detected. Add a camera or swap this layer.', 40, undefined,
            T(0.11, 0.22, 0.78, 0.38)),
        text('Show Title', 'Solo Stream', 30, ACCENT, T(0.05, 0.04, 0.36, 0.1)),
        micSpec('Host Mic', 'voice_clean'),
      ]];
      break;
    case 'screen_demo':
      plan = ['Screen Demo', [
        screen ? capture('screen', 'Desktop', screen)
          : text('Screen Placeholder', 'No screen source detected. Pick a screen target to start the demo.', 34,
            undefined, T(0.12, 0.22, 0.76, 0.34)),
        cameraSpec('Presenter Cam', T(0.72, 0.64, 0.22, 0.28)),
        text('Segment Title', 'Screen Demo', 28, ACCENT, T(0.04, 0.04, 0.32, 0.08)),
        micSpec('Presenter Mic', 'voice_clean'),
      ]];
      break;
    case 'gameplay':
      plan = ['Gameplay', [
        win ? capture('window', 'Game Capture', win)
          : screen ? capture('screen', 'Game Capture', screen)
            : text('Game Capture Placeholder',
              'No window or screen source detected. Pick a capture target to start gameplay.', 32, undefined,
              T(0.1, 0.22, 0.8, 0.34)),
        cameraSpec('Cam PiP', T(0.72, 0.66, 0.26, 0.28)),
        text('Stream Title', 'Gameplay', 26, ACCENT, T(0.04, 0.03, 0.32, 0.08)),
        micSpec('Game Audio', 'game_audio'),
      ]];
      break;
    case 'webinar':
      plan = ['Webinar', [
        screen ? capture('screen', 'Slides / Content', screen)
          : text('Content Placeholder', 'Add a screen source for your slides or content.', 34, undefined,
            T(0.12, 0.22, 0.76, 0.34)),
        cameraSpec('Presenter Cam', T(0.01, 0.68, 0.22, 0.28)),
        text('Webinar Title', 'Webinar', 26, ACCENT, T(0.04, 0.04, 0.36, 0.08)),
        micSpec('Presenter Mic', 'voice_clean'),
      ]];
      break;
    case 'interview':
      plan = ['Interview', [
        text('Show Header', 'Interview', 28, ACCENT, T(0.05, 0.04, 0.28, 0.08)),
        cameraSpec('Host Camera', T(0.05, 0.18, 0.38, 0.68))
          || text('Host Placeholder', 'Host camera', 34, undefined, T(0.08, 0.32, 0.3, 0.2)),
        win ? { kind: 'window', name: 'Guest Feed', targetId: win.id, transform: T(0.45, 0.18, 0.5, 0.68) }
          : text('Guest Placeholder', 'Guest feed placeholder', 34, undefined, T(0.53, 0.32, 0.28, 0.2)),
        micSpec('Conversation Mic', 'broadcast_punch'),
      ]];
      break;
    default:
      plan = ['BRB', [
        text('BRB Title', 'Be Right Back', 64, ACCENT, T(0.16, 0.28, 0.68, 0.16)),
        text('BRB Detail', 'Stream resumes shortly. Keep this scene live instead of a black frame.', 26, undefined,
          T(0.18, 0.5, 0.64, 0.12)),
      ]];
  }
  return { sceneName: plan[0], sources: plan[1].filter(Boolean) };
}

// Text layers are kept in the scene but the output does not draw them; the
// cards and the log say so instead of counting them as picture.
export function storedOnlyLayers(presetId) {
  return buildPresetPlan(presetId).sources.filter((s) => s.kind === 'text').map((s) => s.name);
}

function storedOnlyNote(names) {
  return `Stored only, not drawn yet: ${names.join(', ')} (text layers)`;
}

// A scene has picture content when a source that the output draws is visible and on air.
function drawsContent(source) {
  return source.visible === true && source.on_air_enabled !== false && source.kind !== 'text';
}

export function shouldAutoShowBuilder() {
  if (state.builderDismissed || state.applyingPreset) return false;
  if (!state.scenes.length) return true;
  return !state.scenes.some((scene) => (scene.sources || []).some(drawsContent));
}

export function presetReadiness(presetId) {
  const scanned = state.captureTargetsScanned;
  const hasCamera = state.cameras.length > 0;
  const hasMic = state.audioInputs.length > 0;
  if (!scanned && !hasCamera && !hasMic) return [];
  const screenReady = state.captureReadiness && state.captureReadiness.screen;
  const blocked = Boolean(screenReady && screenReady.permission_required === true
    && screenReady.permission_granted !== true);
  const noScreen = state.screens.length === 0;
  const noWindow = state.windows.length === 0;
  const warnings = [];
  switch (presetId) {
    case 'solo':
      if (!hasCamera) warnings.push('No camera detected — a placeholder will be used.');
      if (!hasMic) warnings.push('No mic detected — audio layer will be skipped.');
      break;
    case 'screen_demo':
    case 'webinar':
      if (blocked) warnings.push('Screen capture permission needed.');
      else if (noScreen) {
        warnings.push(scanned ? 'No screen targets found — a placeholder will be used.' : 'Screen targets not yet scanned.');
      }
      if (!hasCamera) warnings.push('No camera detected — presenter PiP will be skipped.');
      break;
    case 'gameplay':
      if (blocked) warnings.push('Screen capture permission needed.');
      else if (noScreen && noWindow) {
        warnings.push(scanned ? 'No window or screen targets found — a placeholder will be used.'
          : 'Capture targets not yet scanned.');
      }
      break;
    case 'interview':
      if (!hasCamera) warnings.push('No camera detected — host frame will use a placeholder.');
      if (noWindow) {
        warnings.push(scanned ? 'No window targets found — guest slot will use a placeholder.'
          : 'Window targets not yet scanned.');
      }
      break;
    default:
      break;
  }
  return warnings;
}

// Replaces (or removes) the card's child list of the given class.
function setCardList(card, className, items) {
  let list = card.querySelector(`:scope > .${className}`);
  if (!items.length) {
    if (list) list.remove();
    return;
  }
  if (!list) {
    list = document.createElement('ul');
    list.className = className;
  }
  list.replaceChildren(...items.map((item) => {
    const li = document.createElement('li');
    li.textContent = item;
    return li;
  }));
  card.append(list);
}

export function renderShowBuilder() {
  const overlay = els.showBuilder;
  if (!overlay) return;
  const shown = state.showBuilder || shouldAutoShowBuilder();
  overlay.classList.toggle('hidden', !shown);
  if (els.btnQuickStart) els.btnQuickStart.textContent = shown ? 'Hide Builder' : 'Quick Start';
  if (!shown) return;
  for (const card of overlay.querySelectorAll('.preset-card[data-preset]')) {
    const id = card.dataset.preset;
    const warnings = presetReadiness(id);
    card.disabled = state.applyingPreset;
    card.classList.toggle('preset-last-used', id === state.chosenPreset);
    card.classList.toggle('preset-warn', warnings.length > 0);
    const stored = storedOnlyLayers(id);
    setCardList(card, 'preset-stored', stored.length ? [storedOnlyNote(stored)] : []);
    setCardList(card, 'preset-hint', warnings);  // the warnings stay the card's last child
  }
}

export function toggleShowBuilder(force) {
  const open = force === undefined ? els.showBuilder.classList.contains('hidden') : Boolean(force);
  state.showBuilder = open;
  state.builderDismissed = !open;
  renderShowBuilder();
}

function presetAudioValues(key) {
  const row = audioPresets[key] || audioPresets.default || {};
  const pick = (camel, snake, fallback) => row[camel] ?? row[snake] ?? fallback;
  return {
    gainDb: pick('gainDb', 'gain_db', 0),
    syncOffsetMs: pick('syncOffsetMs', 'sync_offset_ms', 0),
    compressor: pick('compressor', 'compressor', false),
    limiter: pick('limiter', 'limiter', false),
    noiseGateDb: pick('noiseGateDb', 'noise_gate_db', -48),
  };
}

export async function addPresetSource(sceneId, spec) {
  const sourceId = await invoke('add_source', { sceneId, kind: spec.kind, name: spec.name });
  if (spec.targetId) await invoke('set_source_capture_target', { sceneId, sourceId, targetId: spec.targetId });
  if (spec.deviceId) await invoke('set_source_camera_device', { sceneId, sourceId, deviceId: spec.deviceId });
  if (spec.audioDeviceId) await invoke('set_source_audio_device', { sourceId, deviceId: spec.audioDeviceId });
  if (spec.config) await invoke('update_source_config', { sceneId, sourceId, config: spec.config });
  if (spec.audioPreset) {
    const a = presetAudioValues(spec.audioPreset);
    await Promise.all([
      invoke('set_source_audio_gain', { sourceId, gainDb: a.gainDb }),
      invoke('set_source_audio_sync_offset', { sourceId, syncOffsetMs: a.syncOffsetMs }),
      invoke('set_source_audio_compressor', { sourceId, enabled: a.compressor }),
      invoke('set_source_audio_limiter', { sourceId, enabled: a.limiter }),
      invoke('set_source_audio_noise_gate', { sourceId, thresholdDb: a.noiseGateDb }),
    ]);
  }
  if (spec.transform && spec.kind !== 'audio_input') {
    await invoke('update_source_transform', { sceneId, sourceId, transform: spec.transform });
  }
  return sourceId;
}

async function rememberPreset(presetId) {
  try {
    const settings = await invoke('get_settings');
    await invoke('save_settings', { settings: { ...settings, chosen_preset: presetId } });
    state.chosenPreset = presetId;
  } catch (err) {
    log(`Could not persist chosen preset: ${errorText(err)}`, 'error');
  }
}

export async function applyShowPreset(presetId) {
  if (state.applyingPreset) return;
  state.applyingPreset = true;
  renderShowBuilder();
  try {
    await refreshDevices({ includeCaptureTargets: true });
    const plan = buildPresetPlan(presetId);
    const sceneId = await invoke('create_scene', { name: plan.sceneName });
    await invoke('set_active_scene', { sceneId });
    state.activeSceneId = sceneId;
    const created = [];
    for (const spec of plan.sources) created.push(await addPresetSource(sceneId, spec));
    await refreshScenes();
    const scene = state.scenes.find((s) => s.id === sceneId);
    const listed = scene ? scene.sources || [] : [];
    const ours = listed.filter((s) => created.includes(s.id));
    const pick = ours.find((s) => s.kind !== 'audio_input') || ours[0] || null;
    state.selectedSourceId = pick ? pick.id : null;
    state.selectedSourceIds = pick ? [pick.id] : [];
    state.selectedSourceName = pick ? pick.name : null;
    state.selectedSourceKind = pick ? pick.kind : null;
    renderSources();
    renderRoutingOptions();
    state.builderDismissed = true;
    state.showBuilder = false;
    refreshExperienceUi({ live: state.streamLive, health: state.lastHealth });
    await rememberPreset(presetId);
    if (!state.previewOn) await startPreview();
    const stored = plan.sources.filter((s) => s.kind === 'text').map((s) => s.name);
    if (stored.length) log(storedOnlyNote(stored), 'warn');
    log(`Starter scene ready: ${plan.sceneName}`, 'ok');
  } finally {
    state.applyingPreset = false;
    renderShowBuilder();
  }
}
