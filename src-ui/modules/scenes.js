// Scene bar and source list: the page's copy of the scenes, the chips and
// the source cards, and the scene and source actions.
import { state, els, invoke, log, show, hide, switchRightTab } from './runtime.js';
import { refreshExperienceUi } from './readiness.js';
import { renderViewportSources } from './canvas.js';

export function activeScene() {
  return state.scenes.find((s) => s.id === state.activeSceneId) || null;
}

export function activeSources() {
  const scene = activeScene();
  return scene ? scene.sources || [] : [];
}

export function selectedSource() {
  return activeSources().find((s) => s.id === state.selectedSourceId) || null;
}

export async function refreshScenes() {
  const scenes = await invoke('get_scenes');
  state.scenes = Array.isArray(scenes) ? scenes : [];
  if (!state.scenes.some((s) => s.id === state.activeSceneId)) {
    state.activeSceneId = state.scenes.length ? state.scenes[0].id : null;
  }
  const ids = new Set(activeSources().map((s) => s.id));
  state.selectedSourceIds = state.selectedSourceIds.filter((id) => ids.has(id));
  if (!ids.has(state.selectedSourceId)) state.selectedSourceId = state.selectedSourceIds[0] || null;
  renderScenes();
  renderSources();
  refreshExperienceUi({ live: state.streamLive, health: state.lastHealth });
}

export function renderScenes() {
  const bar = els.sceneBar;
  bar.replaceChildren();
  state.scenes.forEach((scene, index) => {
    const chip = document.createElement('div');
    chip.className = scene.id === state.activeSceneId ? 'scene-chip active' : 'scene-chip';
    chip.dataset.id = scene.id;
    const name = document.createElement('span');
    name.textContent = scene.name;
    chip.append(name);
    if (index < 9) {
      const key = document.createElement('span');
      key.className = 'scene-chip-key';
      key.textContent = `F${index + 1}`;
      chip.append(key);
    }
    bar.append(chip);
  });
  const current = activeScene();
  els.activeScenePill.textContent = current ? current.name : 'No Scene';
  if (state.scenes.length) hide(els.emptyStatePrompt);
  else show(els.emptyStatePrompt, 'flex');
}

export function renderSources() {
  const list = els.sourceList;
  list.replaceChildren();
  const sources = activeSources();
  if (!sources.length) {
    const hint = document.createElement('div');
    hint.className = 'source-empty-hint';
    hint.textContent = 'No sources yet';
    list.append(hint);
  }
  for (const source of sources) {
    const card = document.createElement('div');
    card.className = state.selectedSourceIds.includes(source.id) ? 'card active' : 'card';
    card.dataset.srcId = source.id;
    const row = document.createElement('div');
    row.className = 'row';
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = source.name;
    const meta = document.createElement('span');
    meta.className = 'meta';
    meta.textContent = source.kind;
    row.append(name, meta);
    card.append(row);
    list.append(card);
  }
  els.selectedSourceName.value = state.selectedSourceName || 'None';
  renderViewportSources();
}

export function selectSource(sourceId, { additive = false, toggle = false } = {}) {
  const source = activeSources().find((s) => s.id === sourceId);
  if (!source) return;
  if (toggle && state.selectedSourceIds.includes(sourceId)) {
    state.selectedSourceIds = state.selectedSourceIds.filter((id) => id !== sourceId);
  } else if (additive || toggle) {
    state.selectedSourceIds = [...state.selectedSourceIds.filter((id) => id !== sourceId), sourceId];
  } else {
    state.selectedSourceIds = [sourceId];
  }
  const primary = activeSources().find((s) => s.id === state.selectedSourceIds[0]) || null;
  state.selectedSourceId = primary ? primary.id : null;
  state.selectedSourceName = primary ? primary.name : null;
  state.selectedSourceKind = primary ? primary.kind : null;
  renderSources();
  if (primary) switchRightTab('source');
}

export async function setActiveScene(sceneId) {
  if (state.switchingScene || sceneId === state.activeSceneId) return;
  state.switchingScene = true;
  const previous = state.activeSceneId;
  state.activeSceneId = sceneId;
  state.selectedSourceId = null;
  state.selectedSourceIds = [];
  state.selectedSourceName = null;
  state.selectedSourceKind = null;
  renderScenes();
  renderSources();
  try {
    await invoke('set_active_scene', { sceneId });
    log(`Scene active: ${sceneId}`, 'ok');
  } catch (err) {
    state.activeSceneId = previous;
    renderScenes();
    renderSources();
    throw err;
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

export async function toggleSourceActivation(sourceId, field) {
  const source = activeSources().find((s) => s.id === sourceId);
  if (!source) return;
  const onAir = field === 'air' ? !source.on_air_enabled : source.on_air_enabled;
  const preview = field === 'preview' ? !source.preview_enabled : source.preview_enabled;
  await invoke('set_source_activation', { sourceId, previewEnabled: preview, onAirEnabled: onAir });
  source.on_air_enabled = onAir;
  source.preview_enabled = preview;
  renderSources();
}

export async function applySourceOrder(sourceId, direction) {
  const sources = activeSources().slice();
  const from = sources.findIndex((s) => s.id === sourceId);
  if (from < 0) return;
  const [moved] = sources.splice(from, 1);
  const to = {
    up: Math.min(sources.length, from + 1), down: Math.max(0, from - 1), front: sources.length, back: 0,
  }[direction];
  sources.splice(to ?? from, 0, moved);
  await invoke('reorder_sources', { sceneId: state.activeSceneId, orderedIds: sources.map((s) => s.id) });
  await refreshScenes();
}

export async function duplicateScene() {}
export async function deleteScene() {}
export async function renameScene() {}
export async function addSource() {}
export async function addSourceOfKind() {}
export async function removeSource() {}

// Used by the canvas editor until the scene list brings its own.
export function isVisualSource(source) {
  return Boolean(source) && source.kind !== 'audio_input';
}

export function selectedVisualSources() {
  const ids = state.selectedSourceIds.length ? state.selectedSourceIds
    : (state.selectedSourceId ? [state.selectedSourceId] : []);
  return activeSources().filter((s) => ids.includes(s.id) && isVisualSource(s));
}

export async function ensureScene() {
  if (state.activeSceneId) return state.activeSceneId;
  const id = await invoke('create_scene', { name: 'Scene 1' });
  state.activeSceneId = id;
  await refreshScenes();
  return id;
}
