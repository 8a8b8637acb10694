// Canvas view: the source boxes over the preview picture (placed by their
// transforms, the selected one with its order buttons), where a press lands
// on them, and the preview picture or its placeholder.
import { els, show, hide } from '../ui-kit.js';
import { activeSources, isVisualSource } from '../selectors.js';
import { normalizedTransform } from '../tables/geometry.js';

const MIN_LAYER_PX = 8;

const ORDER_BUTTONS = [
  ['-', 'Send backward', 'down'],
  ['+', 'Bring forward', 'up'],
  ['Back', 'Send to back', 'back'],
  ['Front', 'Bring to front', 'front'],
];

const percent = (fraction) => `${(fraction * 100).toFixed(2)}%`;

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

function sourceBox(s, source) {
  const t = normalizedTransform(source);
  const box = document.createElement('div');
  box.className = 'viewport-source';
  if (s.selectedSourceIds.includes(source.id)) box.classList.add('selected');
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
  if (source.id === s.selectedSourceId) box.append(orderControls(source.id));
  const handle = document.createElement('div');
  handle.className = 'viewport-handle';
  handle.dataset.mode = 'resize';
  box.append(handle);
  return box;
}

export function renderViewportSources(s) {
  const layer = els.viewportLayer;
  if (!layer) return;
  const sources = activeSources(s).filter(isVisualSource);
  layer.replaceChildren(...sources.map((source) => sourceBox(s, source)));
}

// Where a pointer press lands: null off the boxes, on their order buttons or
// on a layer too small to drag in; else {sourceId, mode, width, height,
// clientX, clientY, toggle, additive}.
export function pressOf(event) {
  const layer = els.viewportLayer;
  if (!layer || !(event.target instanceof Element)) return null;
  if (event.target.closest('[data-role="controls"]')) return null;
  const box = event.target.closest('.viewport-source');
  if (!box || !layer.contains(box)) return null;
  const handle = event.target.closest('.viewport-handle');
  const bounds = layer.getBoundingClientRect();
  if (bounds.width < MIN_LAYER_PX || bounds.height < MIN_LAYER_PX) return null;
  return {
    sourceId: box.dataset.sourceId,
    mode: handle && box.contains(handle) ? 'resize' : 'move',
    width: bounds.width,
    height: bounds.height,
    clientX: event.clientX,
    clientY: event.clientY,
    toggle: event.ctrlKey || event.metaKey,
    additive: !(event.ctrlKey || event.metaKey) && event.shiftKey,
  };
}

// The order button of a box that a click landed on: {sourceId, action}, or null.
export function orderButtonOf(event) {
  if (!(event.target instanceof Element)) return null;
  const button = event.target.closest('[data-v-action]');
  if (!button || !els.viewportLayer.contains(button)) return null;
  return { sourceId: button.dataset.sourceId, action: button.dataset.vAction };
}

// The rotation or opacity slider of a box that an input came from:
// {sourceId, which, value}, or null.
export function sliderOf(event) {
  if (!(event.target instanceof Element)) return null;
  const slider = event.target.closest('[data-v-slider]');
  if (!slider) return null;
  return { sourceId: slider.dataset.sourceId, which: slider.dataset.vSlider, value: slider.value };
}

// ---------------------------------------------------------------------------
// Preview picture

// The preview area's width in pixels.
export function previewWidth() {
  const area = (els.previewPlaceholder && els.previewPlaceholder.parentElement)
    || document.querySelector('.preview-wrap');
  return area ? Math.trunc(area.clientWidth) : 0;
}

export function renderPreview(s) {
  switch (s.previewPicture) {
    case 'waiting':
      hide(els.previewPlaceholder);
      break;
    case 'failed':
      show(els.previewPlaceholder, 'flex');
      break;
    case 'frames':
      show(els.previewImage);
      hide(els.previewPlaceholder);
      break;
    case 'stopped':
      hide(els.previewImage);
      show(els.previewPlaceholder, 'flex');
      if (els.healthDot) els.healthDot.className = 'health-dot';
      if (els.healthLabel) els.healthLabel.textContent = '';
      break;
    default:
      break;
  }
}

// The next picture of the preview address is fetched.
export function showFrame(address) {
  els.previewImage.src = `${address}?t=${Date.now()}`;
}
