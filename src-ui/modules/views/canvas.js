// Canvas view: the source boxes over the preview picture (placed by their
// transforms, the selected one with its order buttons), where a press lands
// on them, and the preview picture or its placeholder. One label per box, on
// the first row from its box's top that meets no label placed before (the
// selected box first, then from the top of the stack), cut with an ellipsis,
// the name as its tooltip. The selected box's resize corner wins a press over
// any box above it; a box that draws nothing takes no press unless selected.
// The preview picture has the same 16:9 box as the boxes'
// layer, so a new picture repaints only that box; where the host draws the
// pictures itself, that box's place is told to the host instead.
import { els, show, hide } from '../ui-kit.js';
import { placePreview } from '../bridge.js';
import { activeSources, isVisualSource } from '../selectors.js';
import { onAir } from '../tables/readiness.js';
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
  // A box the programme shows nothing of (hidden, off air, or a text: the
  // engine draws no text) lets presses through to the boxes under it, until
  // it is selected (from the source list) to be moved. An image still
  // without its file keeps its presses: it is being placed.
  if (!onAir(source) || source.kind === 'text') box.classList.add('undrawn');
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
  label.title = source.name ?? '';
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
  const boxes = sources.map((source) => sourceBox(s, source));
  layer.replaceChildren(...boxes);
  placeLabels(layer, s, sources, boxes);
}

// ---------------------------------------------------------------------------
// Labels: one per box, at its upper left, each on a row of its own where
// boxes overlap (boxes that fill the canvas alike would write every name on
// the same spot). The selected box keeps the first row, then the boxes from
// the top of the stack down; a name wider than its box is cut with an
// ellipsis (the whole name is the label's tooltip).

const LABEL_HEIGHT = 16;  // px, as the style draws it
const LABEL_GAP = 2;
const LABEL_INSET = 4;
const LABEL_PADDING = 12;  // both sides and a little room
const LABEL_MIN_WIDTH = 24;  // room for an ellipsis on the smallest box
let labelMeasure = null;

function nameWidth(text, font) {
  if (!labelMeasure) labelMeasure = document.createElement('canvas').getContext('2d');
  labelMeasure.font = font;
  return labelMeasure.measureText(text).width;
}

const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

// The label rectangles (in the layer's pixels) for boxes given as
// {left, top, width, height, text width}, in the order they choose: each
// takes the first row from its box's top that meets no label placed before,
// inside its box when it can, else lower in the layer; the first row when
// the layer has none left.
export function labelRows(boxes, layerHeight) {
  const placed = [];
  return boxes.map((box) => {
    const left = box.left + LABEL_INSET;
    const width = Math.min(box.textWidth + LABEL_PADDING, Math.max(LABEL_MIN_WIDTH, box.width - 2 * LABEL_INSET));
    const first = box.top + LABEL_INSET;
    const at = (row) => {
      const top = first + row * (LABEL_HEIGHT + LABEL_GAP);
      return { left, right: left + width, top, bottom: top + LABEL_HEIGHT };
    };
    let chosen = null;
    for (let row = 0; !chosen; row += 1) {
      const rect = at(row);
      if (rect.bottom > Math.max(layerHeight, first + LABEL_HEIGHT)) break;
      if (!placed.some((other) => overlaps(rect, other))) chosen = rect;
    }
    chosen = chosen || at(0);
    placed.push(chosen);
    return chosen;
  });
}

function placeLabels(layer, s, sources, boxes) {
  const width = layer.clientWidth;
  const height = layer.clientHeight;
  if (!boxes.length || !width || !height) return;
  const font = `10px ${getComputedStyle(layer).fontFamily}`;
  const order = sources.map((_, i) => i).reverse();
  const selected = order.findIndex((i) => sources[i].id === s.selectedSourceId);
  if (selected > 0) order.unshift(...order.splice(selected, 1));
  const rows = labelRows(order.map((i) => {
    const t = normalizedTransform(sources[i]);
    return { left: t.x * width, top: t.y * height, width: t.width * width, height: t.height * height,
      textWidth: nameWidth(sources[i].name ?? '', font) };
  }), height);
  order.forEach((i, k) => {
    const t = normalizedTransform(sources[i]);
    const label = boxes[i].querySelector('.viewport-label');
    label.style.left = `${rows[k].left - t.x * width}px`;
    label.style.top = `${rows[k].top - t.y * height}px`;
    label.style.maxWidth = `${rows[k].right - rows[k].left}px`;
  });
}

// Where a pointer press lands: null off the boxes, on their order buttons or
// on a layer too small to drag in; else {sourceId, mode, width, height,
// clientX, clientY, toggle, additive}.
// The selected box whose resize corner is under the point, the primary
// selection first: it wins over any box drawn above it there.
function selectedCornerAt(layer, x, y) {
  const boxes = [...layer.querySelectorAll(':scope > .viewport-source.selected')];
  boxes.sort((a, b) => Number(b.querySelector('[data-role="controls"]') !== null)
    - Number(a.querySelector('[data-role="controls"]') !== null));
  for (const box of boxes) {
    const handle = box.querySelector(':scope > .viewport-handle');
    const r = handle && handle.getBoundingClientRect();
    if (r && x >= r.left && x <= r.right && y >= r.top && y <= r.bottom) return box;
  }
  return null;
}

export function pressOf(event) {
  const layer = els.viewportLayer;
  if (!layer || !(event.target instanceof Element)) return null;
  if (event.target.closest('[data-role="controls"]')) return null;
  const corner = selectedCornerAt(layer, event.clientX, event.clientY);
  const box = corner || event.target.closest('.viewport-source');
  if (!box || !layer.contains(box)) return null;
  const handle = event.target.closest('.viewport-handle');
  const bounds = layer.getBoundingClientRect();
  if (bounds.width < MIN_LAYER_PX || bounds.height < MIN_LAYER_PX) return null;
  return {
    sourceId: box.dataset.sourceId,
    mode: corner || (handle && box.contains(handle)) ? 'resize' : 'move',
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

// Where the host draws the preview pictures itself, the page keeps its layer
// over them and tells the host where the picture's box stands whenever the
// layout moves it.
const nativePicture = { on: false, shown: false, sent: '' };

function pictureArea() {
  if (!nativePicture.shown || !els.viewportLayer) return { x: 0, y: 0, width: 0, height: 0 };
  const r = els.viewportLayer.getBoundingClientRect();
  return { x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) };
}

function placeNativePicture() {
  if (!nativePicture.on) return;
  const area = pictureArea();
  const key = `${area.x},${area.y},${area.width},${area.height}`;
  if (key === nativePicture.sent) return;
  nativePicture.sent = key;
  placePreview(area);
}

// Asks the host whether it draws the preview pictures (once, at start-up).
export async function askNativePicture() {
  if (!(await placePreview({ x: 0, y: 0, width: 0, height: 0 }))) return;
  nativePicture.on = true;
  nativePicture.sent = '0,0,0,0';
  document.documentElement.classList.add('native-preview');
  if (typeof ResizeObserver === 'function' && els.viewportLayer) {
    const watch = new ResizeObserver(placeNativePicture);
    watch.observe(els.viewportLayer);
    if (els.viewportLayer.parentElement) watch.observe(els.viewportLayer.parentElement);
  }
  window.addEventListener('resize', placeNativePicture);
}

export function drawsNatively() {
  return nativePicture.on;
}

function showNativePicture(shown) {
  nativePicture.shown = shown;
  placeNativePicture();
}

export function renderPreview(s) {
  if (nativePicture.on) showNativePicture(s.previewPicture === 'frames');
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
