// Scene bar and source list: the page's copy of the scenes and the selection,
// the chips and the source cards, and the scene and source actions. The
// native side holds the only real scenes; the page patches its copy itself
// only for the on-air flag (at once, put back on refusal) and the source
// order (once accepted), and reads the whole list again after anything else.
// Every name shown here comes from outside and is written as text.
import { state, els, invoke, log, errorText, show, hide } from './runtime.js';
import {
  refreshExperienceUi, renderReadiness, currentUxStreamSnapshot,
} from './readiness.js';
import { renderRoutingOptions } from './inspector.js';
import { renderViewportSources } from './canvas.js';
import { renderShowBuilder } from './show-builder.js';
import { refreshDevices, surfaceCaptureBlocked } from './devices.js';

// The kinds in the order of the add-source choice, with the card's icon and label.
export const SOURCE_META = {
  screen: { icon: '🖥', label: 'Screen' },
  window: { icon: '⬜', label: 'App Win' },
  game: { icon: '🎮', label: 'Game' },
  camera: { icon: '📷', label: 'Camera' },
  audio_input: { icon: '🎙', label: 'Mic' },
  browser: { icon: '🌐', label: 'Browser' },
  image: { icon: '🖼', label: 'Image' },
  text: { icon: 'T', label: 'Text' },
};
export const SOURCE_KINDS = Object.keys(SOURCE_META);

// What a new browser source shows until the user gives it an address.
export const BROWSER_PLACEHOLDER_URL = 'https://example.com/';

const CAPTURE_KINDS = ['screen', 'window', 'game'];
const SCENE_KEY_LABELS = 12;

// ---------------------------------------------------------------------------
// Look-ups

export function activeScene() {
  return state.scenes.find((s) => s.id === state.activeSceneId) || state.scenes[0] || null;
}

export function activeSources() {
  const scene = activeScene();
  return scene && Array.isArray(scene.sources) ? scene.sources : [];
}

export function selectedSource() {
  return activeSources().find((s) => s.id === state.selectedSourceId) || null;
}

export function isVisualSource(source) {
  return Boolean(source) && source.kind !== 'audio_input';
}

export function selectedVisualSources() {
  let ids = state.selectedSourceIds;
  if (!ids.length) ids = state.selectedSourceId ? [state.selectedSourceId] : [];
  return activeSources().filter((s) => ids.includes(s.id) && isVisualSource(s));
}

export function sceneHasProgramContent(scene) {
  return Boolean(scene) && (scene.sources || []).some((s) => s.visible && s.on_air_enabled !== false);
}

export function normalizeSourceKind(kindCandidate) {
  if (SOURCE_KINDS.includes(kindCandidate)) return kindCandidate;
  return (els.sourceKind && els.sourceKind.value) || 'screen';
}

function clearSelection() {
  state.selectedSourceId = null;
  state.selectedSourceIds = [];
  state.selectedSourceName = null;
  state.selectedSourceKind = null;
}

// ---------------------------------------------------------------------------
// The page's copy

// The scene the native side stores as active; null when it names none or
// cannot be read (the page then takes the first scene).
async function storedActiveSceneId() {
  try {
    const id = await invoke('get_active_scene');
    return typeof id === 'string' ? id : null;
  } catch (err) {
    log(`Active scene unknown, taking the first: ${errorText(err)}`, 'warn');
    return null;
  }
}

export async function refreshScenes() {
  // A page without an active scene (at start-up) marks the one the native
  // side is on, not simply the first.
  const askStored = state.activeSceneId === null;
  const [scenes, stored] = await Promise.all([invoke('get_scenes'), askStored ? storedActiveSceneId() : null]);
  state.scenes = Array.isArray(scenes) ? scenes : [];
  if (!state.scenes.some((s) => s.id === state.activeSceneId)) {
    const storedScene = stored !== null && state.scenes.find((s) => s.id === stored);
    state.activeSceneId = storedScene ? storedScene.id : (state.scenes[0] ? state.scenes[0].id : null);
  }
  const ids = new Set(activeSources().map((s) => s.id));
  state.selectedSourceIds = state.selectedSourceIds.filter((id) => ids.has(id));
  if (!ids.has(state.selectedSourceId)) state.selectedSourceId = state.selectedSourceIds[0] || null;
  renderScenes();
  renderSources();
  renderRoutingOptions();
  refreshExperienceUi({ live: state.streamLive, health: state.lastHealth });
}

function button(className, data, title, text) {
  const b = document.createElement('button');
  b.className = className;
  for (const [key, value] of Object.entries(data)) b.dataset[key] = value;
  b.title = title;
  b.textContent = text;
  return b;
}

function sceneChip(scene, index) {
  const chip = document.createElement('div');
  chip.className = scene.id === state.activeSceneId ? 'scene-chip active' : 'scene-chip';
  chip.dataset.id = scene.id;
  chip.title = 'Click to switch · Double-click to rename';
  const key = document.createElement('span');
  key.className = 'scene-chip-key';
  key.textContent = index < SCENE_KEY_LABELS ? `F${index + 1}` : '';
  const name = document.createElement('span');
  name.className = 'scene-chip-name';
  name.textContent = scene.name;
  chip.append(key, name,
    button('scene-chip-dup', { sceneDup: scene.id }, 'Duplicate scene', '⊕'),
    button('scene-chip-del', { sceneDelete: scene.id }, 'Delete scene', '×'));
  return chip;
}

export function renderScenes() {
  els.sceneBar.replaceChildren(...state.scenes.map(sceneChip));
  const current = activeScene();
  els.activeScenePill.textContent = current ? current.name : 'No Scene';
  if (state.scenes.length) hide(els.emptyStatePrompt);
  else show(els.emptyStatePrompt, 'flex');
  renderShowBuilder();
}

const CARD_BUTTONS = [
  ['up', 'cbtn ord', '▲', 'Move up (render higher)'],
  ['down', 'cbtn ord', '▼', 'Move down (render lower)'],
  ['airToggle', 'cbtn air', 'AIR', 'Toggle On Air'],
  ['remove', 'cbtn rm', '✕', 'Remove source'],
];

function sourceCard(source) {
  const meta = SOURCE_META[source.kind] || { icon: '◈', label: String(source.kind) };
  const card = document.createElement('div');
  card.className = state.selectedSourceIds.includes(source.id) ? 'card active' : 'card';
  card.dataset.srcId = source.id;
  const row = document.createElement('div');
  row.className = 'row';
  const icon = document.createElement('span');
  icon.className = 'src-icon';
  icon.title = meta.label;
  icon.textContent = meta.icon;
  const name = document.createElement('span');
  name.className = 'name';
  name.textContent = source.name;
  const right = document.createElement('div');
  right.className = 'card-right';
  const label = document.createElement('span');
  label.className = 'meta';
  label.textContent = meta.label;
  right.append(label);
  for (const [action, className, text, title] of CARD_BUTTONS) {
    const on = action === 'airToggle' && source.on_air_enabled === true;
    right.append(button(on ? `${className} on` : className, { a: action, id: source.id }, title, text));
  }
  row.append(icon, name, right);
  card.append(row);
  return card;
}

export function renderSources() {
  const sources = activeSources();
  els.sourceList.replaceChildren(...sources.map(sourceCard));
  if (!sources.length && state.activeSceneId) {
    const hint = document.createElement('div');
    hint.className = 'source-empty-hint';
    hint.textContent = 'No sources yet — add one above.';
    els.sourceList.append(hint);
  }
  els.selectedSourceName.value = state.selectedSourceName || 'None';
  renderViewportSources();
  renderReadiness(currentUxStreamSnapshot());
}

// ---------------------------------------------------------------------------
// Selection

export function selectSource(sourceId, { additive = false, toggle = false } = {}) {
  if (!activeSources().some((s) => s.id === sourceId)) return;
  let primary = sourceId;
  if (toggle) {
    if (state.selectedSourceIds.includes(sourceId)) {
      state.selectedSourceIds = state.selectedSourceIds.filter((id) => id !== sourceId);
      primary = state.selectedSourceIds[0] || null;
    } else {
      state.selectedSourceIds = [...state.selectedSourceIds, sourceId];
    }
  } else if (additive) {
    if (!state.selectedSourceIds.includes(sourceId)) state.selectedSourceIds = [...state.selectedSourceIds, sourceId];
  } else {
    state.selectedSourceIds = [sourceId];
  }
  state.selectedSourceId = primary;
  const source = activeSources().find((s) => s.id === primary) || null;
  state.selectedSourceName = source ? source.name : 'None';
  state.selectedSourceKind = source ? source.kind : null;
  renderSources();
  renderRoutingOptions();
  log(`Source selected: ${state.selectedSourceName}`, 'ok');
}

// ---------------------------------------------------------------------------
// Scenes

export async function setActiveScene(sceneId) {
  if (state.switchingScene || sceneId === state.activeSceneId) return;
  state.switchingScene = true;
  const previous = state.activeSceneId;
  try {
    state.activeSceneId = sceneId;
    clearSelection();
    renderScenes();
    renderSources();
    renderRoutingOptions();
    try {
      await invoke('set_active_scene', { sceneId });
    } catch (err) {
      state.activeSceneId = previous;
      renderScenes();
      renderSources();
      renderRoutingOptions();
      throw err;
    }
    log(`Scene active: ${sceneId}`, 'ok');
  } finally {
    state.switchingScene = false;
  }
}

export async function addScene() {
  const id = await invoke('create_scene', { name: `Scene ${state.scenes.length + 1}` });
  state.activeSceneId = id;
  await refreshScenes();
  await invoke('set_active_scene', { sceneId: id });
  log(`Scene created: ${id}`, 'ok');
}

export async function ensureScene() {
  if (state.activeSceneId) return state.activeSceneId;
  const id = await invoke('create_scene', { name: 'Scene 1' });
  state.activeSceneId = id;
  await refreshScenes();
  return id;
}

export async function renameScene(sceneId) {
  const scene = state.scenes.find((s) => s.id === sceneId);
  const answer = window.prompt('Scene name', scene ? scene.name : 'Scene');
  if (!answer) return;
  await invoke('rename_scene', { sceneId, newName: answer });
  await refreshScenes();
  log(`Scene renamed to '${answer}'`, 'ok');
}

export async function deleteScene(sceneId) {
  if (!(await window.confirm('Delete this scene?'))) return;
  await invoke('delete_scene', { sceneId });
  await refreshScenes();
  log(`Scene removed: ${sceneId}`, 'ok');
}

export async function duplicateScene(sceneId) {
  const copyId = await invoke('duplicate_scene', { sceneId });
  await refreshScenes();
  await setActiveScene(copyId);
  log('Scene duplicated', 'ok');
}

// ---------------------------------------------------------------------------
// Sources of the active scene

export async function toggleSourceActivation(sourceId, field) {
  const source = activeSources().find((s) => s.id === sourceId);
  if (!source) throw new Error('Source not found');
  const before = { preview: Boolean(source.preview_enabled), onAir: Boolean(source.on_air_enabled) };
  const next = {
    preview: field === 'preview' ? !before.preview : before.preview,
    onAir: field === 'air' ? !before.onAir : before.onAir,
  };
  const redraw = (flags) => {
    source.preview_enabled = flags.preview;
    source.on_air_enabled = flags.onAir;
    renderSources();
    if (state.selectedSourceId === sourceId) renderRoutingOptions();
  };
  redraw(next);
  try {
    await invoke('set_source_activation', { sourceId, previewEnabled: next.preview, onAirEnabled: next.onAir });
  } catch (err) {
    redraw(before);
    throw err;
  }
}

export async function removeSource(sourceId) {
  if (state.activeSceneId === null) return;
  await invoke('remove_source', { sceneId: state.activeSceneId, sourceId });
  state.selectedSourceIds = state.selectedSourceIds.filter((id) => id !== sourceId);
  if (state.selectedSourceId === sourceId) {
    state.selectedSourceId = state.selectedSourceIds[0] || null;
    state.selectedSourceName = null;
    state.selectedSourceKind = null;
  }
  await refreshScenes();
  renderRoutingOptions();
  log(`Source removed: ${sourceId}`, 'ok');
}

// The new bottom-to-top order of ids, or null when the action cannot move the source.
export function reorderedIds(ids, action, sourceId) {
  const i = ids.indexOf(sourceId);
  if (i < 0) return null;
  const last = ids.length - 1;
  const out = ids.slice();
  const swap = (j) => { [out[i], out[j]] = [out[j], out[i]]; return out; };
  const without = ids.filter((id) => id !== sourceId);
  switch (action) {
    case 'up': return i < last ? swap(i + 1) : null;
    case 'down': return i > 0 ? swap(i - 1) : null;
    case 'front': return i < last ? [...without, sourceId] : null;
    case 'back': return i > 0 ? [sourceId, ...without] : null;
    default: return null;
  }
}

export async function applySourceOrder(sourceId, action) {
  const sources = activeSources();
  const sceneId = state.activeSceneId;
  if (!sources.length || !sourceId || !sceneId) return;
  const orderedIds = reorderedIds(sources.map((s) => s.id), action, sourceId);
  if (!orderedIds) return;
  await invoke('reorder_sources', { sceneId, orderedIds });
  const scene = state.scenes.find((s) => s.id === sceneId);
  if (scene) {
    const byId = new Map(scene.sources.map((s) => [s.id, s]));
    scene.sources = orderedIds.map((id) => byId.get(id)).filter(Boolean);
  }
  renderSources();
  log(`Source order updated (${action}): ${sourceId}`, 'ok');
}

// The capture refusal of a new source, or null when it may be created.
function captureRefusal(kind) {
  if (!CAPTURE_KINDS.includes(kind)) return null;
  const family = kind === 'screen' ? 'screen' : 'window';
  const readiness = state.captureReadiness[family];
  if (state.capturePermissionDenied[family] || (readiness && readiness.ready === false)) {
    return { blocked: family };
  }
  if (family === 'screen' && !state.screens.length) return { message: 'No capturable screens are available right now.' };
  if (family === 'window' && !state.windows.length) return { message: 'No capturable windows are available right now.' };
  return null;
}

export async function addSource(kindOverride) {
  const kind = normalizeSourceKind(kindOverride);
  if (CAPTURE_KINDS.includes(kind)) await refreshDevices({ includeCaptureTargets: true });
  const refusal = captureRefusal(kind);
  if (refusal) {
    if (refusal.blocked) await surfaceCaptureBlocked(refusal.blocked);
    else log(refusal.message, 'error');
    return;
  }
  const sceneId = await ensureScene();
  const name = `${kind.replace('_', ' ')} ${1 + Math.floor(Math.random() * 99)}`;
  const sourceId = await invoke('add_source', { sceneId, kind, name });
  await configureNewSource(sceneId, sourceId, kind);
  await refreshScenes();
  const added = activeSources().find((s) => s.id === sourceId);
  state.selectedSourceId = sourceId;
  state.selectedSourceIds = [sourceId];
  state.selectedSourceName = added ? added.name : sourceId;
  state.selectedSourceKind = added ? added.kind : kind;
  renderSources();
  renderRoutingOptions();
  log(`Source added: ${name}`, 'ok');
}

export async function addSourceOfKind(kind) {
  if (els.sourceKind) els.sourceKind.value = kind;
  await addSource(kind);
}

export async function configureNewSource(sceneId, sourceId, kind) {
  if (CAPTURE_KINDS.includes(kind)) {
    const family = kind === 'screen' ? 'screen' : 'window';
    const target = (family === 'screen' ? state.screens : state.windows)[0];
    if (!target) return;
    try {
      await invoke('set_source_capture_target', { sceneId, sourceId, targetId: target.id });
    } catch (err) {
      await rollbackNewSource(sceneId, sourceId);
      await surfaceCaptureBlocked(family, err);
      throw err;
    }
  } else if (kind === 'camera') {
    if (state.cameras.length) {
      await invoke('set_source_camera_device', { sceneId, sourceId, deviceId: state.cameras[0].id });
    }
  } else if (kind === 'browser') {
    await invoke('update_source_config', {
      sceneId, sourceId, config: { url: BROWSER_PLACEHOLDER_URL, width: 1280, height: 720 },
    });
  }
}

export async function rollbackNewSource(sceneId, sourceId) {
  try {
    await invoke('remove_source', { sceneId, sourceId });
  } catch (err) {
    log(`Source rollback failed: ${errorText(err)}`, 'error');
  }
  await refreshScenes();
  if (state.selectedSourceId === sourceId) clearSelection();
  renderSources();
  renderRoutingOptions();
}
