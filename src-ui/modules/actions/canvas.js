// Transform and preview actions: selecting, dragging, resizing and nudging
// source boxes on the grid, the debounced transform commits, and starting and
// stopping the preview. The pointer's hit on a box comes from the canvas view.
// Moves snap to the 0.02 grid, the fine step (Alt) does not; a commit goes
// at the release, or 120 ms after the last nudge on one timer, each pending
// commit kept with the scene it belongs to; after a failed commit the stored
// places are read back once the boxes are let go. The preview is started,
// restarted and stopped here; frame notices count only while it is on or
// starting.
import { invoke } from '../bridge.js';
import { log, errorText } from '../ui-kit.js';
import { read, update, writeUnshown } from '../store.js';
import { activeSources, isVisualSource, selectedVisualSources, sourceById } from '../selectors.js';
import { clamp } from '../tables/math.js';
import { VIEWPORT_GRID_STEP } from '../tables/config.js';
import { normalizedTransform, snapToGrid, MIN_BOX_SIZE } from '../tables/geometry.js';
import { selectSource, ensureScene, refreshScenes } from './scenes.js';

export const TRANSFORM_COMMIT_DELAY_MS = 120;
export const PREVIEW_FPS = 30;

// Debounced commits waiting for the timer, by source id: each keeps the
// source record it was scheduled with and the scene that source belongs to,
// so a later schedule for other sources, or a scene switch, loses nothing.
const pendingCommits = new Map();
// The native side answers a preview's start once its composition runs: the
// programme's graph is built (twice, after a stream's end), which takes
// seconds on a busy machine. A shorter wait would tell a preview that runs
// as failed, and its pictures would be dropped.
const PREVIEW_START_TIMEOUT_MS = 25000;
let commitTimer = null;
// Commits sent and not yet answered, and whether one failed since the scenes
// were last read back: the native side then holds the old place or the new
// one, and the page reads the scenes back once no drag, no commit on the timer
// and none unanswered is left (read during a drag, or before a later commit is
// answered, the box would jump back under the pointer).
let commitsUnanswered = 0;
let readBackWanted = false;

function readBackWhenSettled() {
  if (!readBackWanted || commitsUnanswered > 0 || commitTimer !== null || pendingCommits.size > 0
    || read().viewportDrag) return;
  readBackWanted = false;
  refreshScenes().then(() => {
    // A drag begun while the scenes were read keeps its boxes under the pointer.
    const drag = read().viewportDrag;
    if (drag && drag.lastClientX !== undefined) viewportDragMove(drag.lastClientX, drag.lastClientY);
  }, (err) => log(`Scenes not read back: ${errorText(err)}`, 'warn'));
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

// Places each [sourceId, transform] of the active scene, and the canvas redraws.
function place(moves) {
  update('layout', (s) => {
    for (const [id, next] of moves) {
      const source = sourceById(s, id);
      if (source) placeSource(source, next);
    }
  });
}

// ---------------------------------------------------------------------------
// Pointer: select, move, resize

// A press on a box: `hit` is {sourceId, mode ("move" or "resize"), width,
// height (of the layer), clientX, clientY, toggle, additive}. True when the
// press is taken (the caller then keeps the browser from acting on it).
export function startViewportDrag(hit) {
  const source = sourceById(read(), hit.sourceId);
  if (!source || source.locked) return false;
  if (hit.toggle || hit.additive) {
    selectSource(source.id, hit.toggle ? { toggle: true } : { additive: true });
    return true;
  }
  const selectionBefore = read().selectedSourceIds.slice();
  const wasSelected = selectionBefore.includes(source.id);
  if (!wasSelected) selectSource(source.id);
  let group = [source];
  if (hit.mode === 'move' && wasSelected) {
    const chosen = new Set(selectionBefore);
    group = activeSources(read()).filter((s) => chosen.has(s.id) && isVisualSource(s) && !s.locked);
  }
  const startTransforms = {};
  for (const member of group) startTransforms[member.id] = normalizedTransform(member);
  writeUnshown((s) => {
    s.viewportDrag = {
      sourceId: source.id,
      sourceIds: group.map((member) => member.id),
      mode: hit.mode,
      startClientX: hit.clientX,
      startClientY: hit.clientY,
      boundsW: hit.width,
      boundsH: hit.height,
      startTransform: normalizedTransform(source),
      startTransforms,
    };
  });
  return true;
}

export function viewportDragMove(clientX, clientY) {
  const drag = read().viewportDrag;
  if (!drag) return;
  writeUnshown((s) => {
    s.viewportDrag.lastClientX = clientX;
    s.viewportDrag.lastClientY = clientY;
  });
  const dx = (clientX - drag.startClientX) / drag.boundsW;
  const dy = (clientY - drag.startClientY) / drag.boundsH;
  if (drag.mode === 'resize') {
    if (!sourceById(read(), drag.sourceId)) return;
    const s = drag.startTransform;
    place([[drag.sourceId, {
      x: s.x,
      y: s.y,
      width: clamp(snapToGrid(s.width + dx), MIN_BOX_SIZE, Math.max(MIN_BOX_SIZE, 1 - s.x)),
      height: clamp(snapToGrid(s.height + dy), MIN_BOX_SIZE, Math.max(MIN_BOX_SIZE, 1 - s.y)),
      rotation: s.rotation,
      opacity: s.opacity,
    }]]);
  } else {
    place(drag.sourceIds.filter((id) => drag.startTransforms[id])
      .map((id) => [id, movedTransform(drag.startTransforms[id], dx, dy)]));
  }
}

export async function viewportDragEnd() {
  const drag = read().viewportDrag;
  if (!drag) return;
  const group = new Set(drag.sourceIds);
  const ids = activeSources(read()).filter((s) => group.has(s.id)).map((s) => s.id);
  writeUnshown((s) => { s.viewportDrag = null; });
  if (!ids.length) {
    readBackWhenSettled();
    return;
  }
  update('layout', (s) => {
    for (const id of ids) {
      const source = sourceById(s, id);
      source.transform = { ...(source.transform || {}), ...normalizedTransform(source) };
    }
  });
  const outcomes = await Promise.allSettled(ids.map((id) => {
    const source = sourceById(read(), id);
    return commitSourceTransform(id, source.transform);
  }));
  const failures = outcomes.filter((o) => o.status === 'rejected');
  for (const failure of failures) log(`Transform commit failed: ${errorText(failure.reason)}`, 'error');
  if (!failures.length) log(`Viewport updated: ${ids.length} source(s)`, 'ok');
}

// A rotation or opacity slider of a box: `raw` is its text ('' for none).
export function setSourceSlider(sourceId, which, raw) {
  if (!sourceById(read(), sourceId)) return;
  const value = raw === '' ? null : Number(raw);
  if (which === 'rotation') place([[sourceId, { rotation: value ?? 0 }]]);
  else if (which === 'opacity') place([[sourceId, { opacity: clamp(value ?? 1, 0, 1) }]]);
  else return;
  scheduleTransformCommit(sourceById(read(), sourceId));
}

// ---------------------------------------------------------------------------
// Keyboard nudges and the debounced commit

// A step under the grid (the fine step with Alt) moves by exactly that step:
// snapping it to the grid would undo it.
export function nudgeSelectedSource(dx, dy) {
  const targets = selectedVisualSources(read()).filter((s) => !s.locked);
  if (!targets.length) return;
  const fine = Math.max(Math.abs(dx), Math.abs(dy)) < VIEWPORT_GRID_STEP;
  const grid = fine ? (v) => v : snapToGrid;
  place(targets.map((source) => [source.id, movedTransform(normalizedTransform(source), dx, dy, grid)]));
  scheduleTransformCommitBatch(targets);
}

export function scheduleTransformCommit(source) {
  scheduleTransformCommitBatch([source]);
}

export function scheduleTransformCommitBatch(sources) {
  const sceneId = read().activeSceneId;
  for (const source of sources) pendingCommits.set(source.id, { source, sceneId });
  if (commitTimer !== null) clearTimeout(commitTimer);
  commitTimer = setTimeout(commitPendingTransforms, TRANSFORM_COMMIT_DELAY_MS);
}

async function commitPendingTransforms() {
  commitTimer = null;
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
export async function commitSourceTransform(sourceId, transform, sceneId = read().activeSceneId) {
  if (sceneId === null || sceneId === undefined) return;
  const t = transform || {};
  commitsUnanswered += 1;
  try {
    await invoke('update_source_transform', {
      sceneId,
      sourceId,
      transform: { x: t.x, y: t.y, width: t.width, height: t.height, rotation: t.rotation, opacity: t.opacity },
    });
  } catch (err) {
    readBackWanted = true;
    throw err;
  } finally {
    commitsUnanswered -= 1;
    readBackWhenSettled();
  }
}

// ---------------------------------------------------------------------------
// Preview

// `previewWidth` is the width of the preview area in pixels.
export async function startPreview(previewWidth = 0) {
  const now = read();
  if (now.previewOn || now.previewStarting) return;
  writeUnshown((s) => { s.previewStarting = true; });
  try {
    const sceneId = await ensureScene();
    update('preview', (s) => { s.previewPicture = 'waiting'; });
    try {
      window.__orvexPreviewUrl = await invoke('start_preview', { sceneId, fps: PREVIEW_FPS, previewWidth },
        PREVIEW_START_TIMEOUT_MS);
    } catch (err) {
      update('preview', (s) => { s.previewPicture = 'failed'; });
      throw err;
    }
  } finally {
    writeUnshown((s) => { s.previewStarting = false; });
  }
  update('preview', (s) => { s.previewOn = true; });
  log('Preview started', 'ok');
}

// The preview started again, as after its ffmpeg went away: nothing when it
// is off (Preview starts it).
export async function restartPreview(previewWidth = 0) {
  if (!read().previewOn) return;
  update('preview', (s) => {
    s.previewOn = false;
    s.previewFrameCount = 0;
  });
  await startPreview(previewWidth);
}

export async function stopPreview() {
  await invoke('stop_preview');
  update('preview', (s) => {
    s.previewOn = false;
    s.previewFrameCount = 0;
    s.previewPicture = 'stopped';
  });
  log('Preview stopped', 'ok');
}

// A frame notice of the native side: the first one of a preview shows the
// picture. True when the picture is to be fetched again.
export function notePreviewFrame() {
  const s = read();
  if (!(s.previewOn || s.previewStarting)) return false;
  if (s.previewFrameCount === 0) {
    log('Preview: first frame received', 'ok');
    update('preview', (x) => {
      x.previewPicture = 'frames';
      x.previewFrameCount += 1;
    });
  } else {
    writeUnshown((x) => { x.previewFrameCount += 1; });
  }
  return true;
}
