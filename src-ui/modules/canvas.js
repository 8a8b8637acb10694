// Canvas editor and live preview: the source boxes over the preview picture,
// selecting, dragging, resizing and nudging them on the grid, the transform
// commits, and starting and stopping the preview.
import {
  state, els, clamp, invoke, log, errorText, guarded, show, hide, VIEWPORT_GRID_STEP,
} from './runtime.js';
import { normalizedTransform, snapToGrid, shouldIgnoreViewportHotkeys, MIN_BOX_SIZE } from './viewport-helpers.js';
import {
  activeSources, isVisualSource, selectedVisualSources, selectSource, applySourceOrder, ensureScene,
} from './scenes.js';
import { refreshExperienceUi } from './readiness.js';

export { normalizedTransform, snapToGrid, shouldIgnoreViewportHotkeys };

export const TRANSFORM_COMMIT_DELAY_MS = 120;
export const PREVIEW_FPS = 30;
const MIN_LAYER_PX = 8;

const ORDER_BUTTONS = [
  ['-', 'Send backward', 'down'],
  ['+', 'Bring forward', 'up'],
  ['Back', 'Send to back', 'back'],
  ['Front', 'Bring to front', 'front'],
];

// Debounced commits waiting for the timer, by source id: each keeps the
// source record it was scheduled with and the scene that source belongs to,
// so a later schedule for other sources, or a scene switch, loses nothing.
const pendingCommits = new Map();
let previewStarting = false;

const percent = (fraction) => `${(fraction * 100).toFixed(2)}%`;

// ---------------------------------------------------------------------------
// Source boxes

function orderControls(sourceId) {
  const block = document.createElement('div');
  block.className = 'viewport-controls';
  block.dataset.role = 'controls';
  const row = document.createElement('div');
  row.className = 'viewport-controls-row';
  for (const [text, title, action] of ORDER_BUTTONS) {
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = text;
    button.title = title;
    button.dataset.vAction = action;
    button.dataset.sourceId = sourceId;
    row.append(button);
  }
  block.append(row);
  return block;
}

function sourceBox(source) {
  const t = normalizedTransform(source);
  const box = document.createElement('div');
  box.className = 'viewport-source';
  if (state.selectedSourceIds.includes(source.id)) box.classList.add('selected');
  if (source.visible === false) box.classList.add('hidden');
  box.dataset.sourceId = source.id;
  box.style.left = percent(t.x);
  box.style.top = percent(t.y);
  box.style.width = percent(t.width);
  box.style.height = percent(t.height);
  box.style.transform = `rotate(${t.rotation}deg)`;
  box.style.opacity = String(t.opacity);
  const label = document.createElement('div');
  label.className = 'viewport-label';
  label.textContent = source.name ?? '';
  box.append(label);
  if (source.id === state.selectedSourceId) box.append(orderControls(source.id));
  const handle = document.createElement('div');
  handle.className = 'viewport-handle';
  handle.dataset.mode = 'resize';
  box.append(handle);
  return box;
}

export function renderViewportSources() {
  const layer = els.viewportLayer;
  if (!layer) return;
  const sources = activeSources().filter(isVisualSource);
  layer.replaceChildren(...sources.map(sourceBox));
}

// `t` moved by (dx, dy), each position placed by `place` (the grid by default) and kept inside the canvas.
function movedTransform(t, dx, dy, place = snapToGrid) {
  return {
    x: clamp(place(t.x + dx), 0, Math.max(0, 1 - t.width)),
    y: clamp(place(t.y + dy), 0, Math.max(0, 1 - t.height)),
    width: t.width,
    height: t.height,
    rotation: t.rotation,
    opacity: t.opacity,
  };
}

// Writes `next` into the page's copy of the source, in place.
function placeSource(source, next) {
  if (!source.transform || typeof source.transform !== 'object') source.transform = {};
  Object.assign(source.transform, next);
}

// ---------------------------------------------------------------------------
// Pointer: select, move, resize

export function startViewportDrag(event) {
  const layer = els.viewportLayer;
  if (!layer || !(event.target instanceof Element)) return;
  if (event.target.closest('[data-role="controls"]')) return;
  const box = event.target.closest('.viewport-source');
  if (!box || !layer.contains(box)) return;
  const source = activeSources().find((s) => s.id === box.dataset.sourceId);
  if (!source || source.locked) return;
  const handle = event.target.closest('.viewport-handle');
  const mode = handle && box.contains(handle) ? 'resize' : 'move';
  const bounds = layer.getBoundingClientRect();
  if (bounds.width < MIN_LAYER_PX || bounds.height < MIN_LAYER_PX) return;
  if (event.ctrlKey || event.metaKey || event.shiftKey) {
    selectSource(source.id, event.ctrlKey || event.metaKey ? { toggle: true } : { additive: true });
    event.preventDefault();
    return;
  }
  const selectionBefore = state.selectedSourceIds.slice();
  const wasSelected = selectionBefore.includes(source.id);
  if (!wasSelected) selectSource(source.id);
  let group = [source];
  if (mode === 'move' && wasSelected) {
    const chosen = new Set(selectionBefore);
    group = activeSources().filter((s) => chosen.has(s.id) && isVisualSource(s) && !s.locked);
  }
  const startTransforms = {};
  for (const member of group) startTransforms[member.id] = normalizedTransform(member);
  state.viewportDrag = {
    sourceId: source.id,
    sourceIds: group.map((s) => s.id),
    mode,
    startClientX: event.clientX,
    startClientY: event.clientY,
    boundsW: bounds.width,
    boundsH: bounds.height,
    startTransform: normalizedTransform(source),
    startTransforms,
  };
  window.addEventListener('pointermove', viewportDragMove);
  window.addEventListener('pointerup', viewportDragEnd);
  event.preventDefault();
}

export function viewportDragMove(event) {
  const drag = state.viewportDrag;
  if (!drag) return;
  const dx = (event.clientX - drag.startClientX) / drag.boundsW;
  const dy = (event.clientY - drag.startClientY) / drag.boundsH;
  const sources = activeSources();
  if (drag.mode === 'resize') {
    const source = sources.find((s) => s.id === drag.sourceId);
    if (!source) return;
    const s = drag.startTransform;
    placeSource(source, {
      x: s.x,
      y: s.y,
      width: clamp(snapToGrid(s.width + dx), MIN_BOX_SIZE, Math.max(MIN_BOX_SIZE, 1 - s.x)),
      height: clamp(snapToGrid(s.height + dy), MIN_BOX_SIZE, Math.max(MIN_BOX_SIZE, 1 - s.y)),
      rotation: s.rotation,
      opacity: s.opacity,
    });
  } else {
    for (const id of drag.sourceIds) {
      const source = sources.find((s) => s.id === id);
      const s = drag.startTransforms[id];
      if (source && s) placeSource(source, movedTransform(s, dx, dy));
    }
  }
  renderViewportSources();
}

export async function viewportDragEnd() {
  const drag = state.viewportDrag;
  if (!drag) return;
  const group = new Set(drag.sourceIds);
  const sources = activeSources().filter((s) => group.has(s.id));
  state.viewportDrag = null;
  window.removeEventListener('pointermove', viewportDragMove);
  window.removeEventListener('pointerup', viewportDragEnd);
  if (!sources.length) return;
  const outcomes = await Promise.allSettled(sources.map((source) => {
    source.transform = { ...(source.transform || {}), ...normalizedTransform(source) };
    return commitSourceTransform(source.id, source.transform);
  }));
  const failures = outcomes.filter((o) => o.status === 'rejected');
  for (const failure of failures) log(`Transform commit failed: ${errorText(failure.reason)}`, 'error');
  if (!failures.length) log(`Viewport updated: ${sources.length} source(s)`, 'ok');
}

export function onViewportLayerClick(event) {
  if (!(event.target instanceof Element)) return;
  const button = event.target.closest('[data-v-action]');
  if (!button || !els.viewportLayer.contains(button)) return;
  event.preventDefault();
  event.stopPropagation();
  guarded(applySourceOrder)(button.dataset.sourceId, button.dataset.vAction);
}

// Rotation and opacity sliders inside the layer (`data-v-slider`), when a box offers them.
export function onViewportLayerInput(event) {
  if (!(event.target instanceof Element)) return;
  const slider = event.target.closest('[data-v-slider]');
  if (!slider) return;
  const source = activeSources().find((s) => s.id === slider.dataset.sourceId);
  if (!source) return;
  const raw = slider.value === '' ? null : Number(slider.value);
  if (slider.dataset.vSlider === 'rotation') placeSource(source, { rotation: raw ?? 0 });
  else if (slider.dataset.vSlider === 'opacity') placeSource(source, { opacity: clamp(raw ?? 1, 0, 1) });
  else return;
  renderViewportSources();
  scheduleTransformCommit(source);
}

// ---------------------------------------------------------------------------
// Keyboard nudges and the debounced commit

// A step under the grid (the fine step with Alt) moves by exactly that step:
// snapping it to the grid would undo it.
export function nudgeSelectedSource(dx, dy) {
  const targets = selectedVisualSources().filter((s) => !s.locked);
  if (!targets.length) return;
  const fine = Math.max(Math.abs(dx), Math.abs(dy)) < VIEWPORT_GRID_STEP;
  const place = fine ? (v) => v : snapToGrid;
  for (const source of targets) placeSource(source, movedTransform(normalizedTransform(source), dx, dy, place));
  renderViewportSources();
  scheduleTransformCommitBatch(targets);
}

export function scheduleTransformCommit(source) {
  scheduleTransformCommitBatch([source]);
}

export function scheduleTransformCommitBatch(sources) {
  const sceneId = state.activeSceneId;
  for (const source of sources) pendingCommits.set(source.id, { source, sceneId });
  if (state.transformCommitTimer !== null) clearTimeout(state.transformCommitTimer);
  state.transformCommitTimer = setTimeout(commitPendingTransforms, TRANSFORM_COMMIT_DELAY_MS);
}

async function commitPendingTransforms() {
  state.transformCommitTimer = null;
  const due = [...pendingCommits.entries()];
  pendingCommits.clear();
  await Promise.all(due.map(async ([sourceId, { source, sceneId }]) => {
    try {
      await commitSourceTransform(sourceId, source.transform, sceneId);
    } catch (err) {
      log(`Transform commit failed: ${errorText(err)}`, 'error');
    }
  }));
}

// `sceneId` is the scene the source belongs to; by default the active one.
export async function commitSourceTransform(sourceId, transform, sceneId = state.activeSceneId) {
  if (sceneId === null || sceneId === undefined) return;
  const t = transform || {};
  await invoke('update_source_transform', {
    sceneId,
    sourceId,
    transform: { x: t.x, y: t.y, width: t.width, height: t.height, rotation: t.rotation, opacity: t.opacity },
  });
}

// ---------------------------------------------------------------------------
// Preview

function previewSnapshot() {
  return { live: false, health: state.lastHealth || 'offline' };
}

export async function startPreview() {
  if (state.previewOn || previewStarting) return;
  previewStarting = true;
  try {
    const sceneId = await ensureScene();
    hide(els.previewPlaceholder);
    const area = (els.previewPlaceholder && els.previewPlaceholder.parentElement)
      || document.querySelector('.preview-wrap');
    const previewWidth = area ? Math.trunc(area.clientWidth) : 0;
    try {
      window.__orvexPreviewUrl = await invoke('start_preview', { sceneId, fps: PREVIEW_FPS, previewWidth });
    } catch (err) {
      show(els.previewPlaceholder, 'flex');
      throw err;
    }
  } finally {
    previewStarting = false;
  }
  state.previewOn = true;
  log('Preview started', 'ok');
  refreshExperienceUi(previewSnapshot());
}

export async function stopPreview() {
  await invoke('stop_preview');
  state.previewOn = false;
  state.previewFrameCount = 0;
  hide(els.previewImage);
  show(els.previewPlaceholder, 'flex');
  if (els.healthDot) els.healthDot.className = 'health-dot';
  if (els.healthLabel) els.healthLabel.textContent = '';
  log('Preview stopped', 'ok');
  refreshExperienceUi(previewSnapshot());
}

// Asked by the frame hook: notices count only while the preview is on (or its
// start waits for the answer). After a stop a live stream goes on sending
// them; they must not bring the picture back.
export function previewTakesFrames() {
  return state.previewOn || previewStarting;
}
