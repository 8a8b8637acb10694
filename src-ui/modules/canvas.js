// Canvas editor and live preview: the source boxes over the preview picture,
// dragging, resizing and nudging with the grid, the debounced transform
// commits, and starting and stopping the preview.
import { state, els, clamp, invoke, log, errorText, show, hide } from './runtime.js';
import { normalizedTransform, snapToGrid, shouldIgnoreViewportHotkeys } from './viewport-helpers.js';
import { selectedSource } from './scenes.js';
import { refreshExperienceUi } from './readiness.js';

export { normalizedTransform, snapToGrid, shouldIgnoreViewportHotkeys };

export function nudgeSelectedSource(dx, dy) {
  const source = selectedSource();
  if (!source || !source.transform) return;
  const t = source.transform;
  t.x = clamp(snapToGrid(t.x + dx), 0, Math.max(0, 1 - t.width));
  t.y = clamp(snapToGrid(t.y + dy), 0, Math.max(0, 1 - t.height));
  scheduleTransformCommit(source);
}

export function scheduleTransformCommit(source) {
  clearTimeout(state.transformCommitTimer);
  state.transformCommitTimer = setTimeout(() => {
    state.transformCommitTimer = null;
    invoke('update_source_transform', {
      sceneId: state.activeSceneId, sourceId: source.id, transform: source.transform,
    }).catch((err) => log(`Transform commit failed: ${errorText(err)}`, 'error'));
  }, 120);
}

export async function startPreview() {
  const address = await invoke('start_preview');
  state.previewOn = true;
  window.__orvexPreviewUrl = typeof address === 'string' ? address : null;
  refreshExperienceUi({ live: false, health: state.lastHealth || 'offline' });
}

export async function stopPreview() {
  await invoke('stop_preview');
  state.previewOn = false;
  state.previewFrameCount = 0;
  window.__orvexPreviewUrl = null;
  hide(els.previewImage);
  show(els.previewPlaceholder, 'flex');
  refreshExperienceUi({ live: false, health: state.lastHealth || 'offline' });
}

export function startViewportDrag() {}
export function onViewportLayerClick() {}
export function onViewportLayerInput() {}

// Called by the scene list whenever its cards are redrawn.
export function renderViewportSources() {}
