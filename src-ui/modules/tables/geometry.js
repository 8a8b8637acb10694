// Canvas geometry shared by the canvas editor and the keyboard map: placements
// are fractions of the output canvas, sizes settle before positions so that a
// normalised box never leaves the canvas. Also the grid snap, and which
// targets keep the canvas keys to themselves (form fields, editable text).
import { clamp } from './math.js';
import { VIEWPORT_GRID_STEP } from './config.js';

export const MIN_BOX_SIZE = 0.05;

// A stored field as a number; absent, null or not a number gives the default.
function numberOr(value, fallback) {
  if (value === undefined || value === null) return fallback;
  const n = Number(value);
  return Number.isFinite(n) ? n : fallback;
}

export function normalizedTransform(src) {
  const t = (src && src.transform) || {};
  const width = clamp(numberOr(t.width, 1), MIN_BOX_SIZE, 1);
  const height = clamp(numberOr(t.height, 1), MIN_BOX_SIZE, 1);
  return {
    x: clamp(numberOr(t.x, 0), 0, Math.max(0, 1 - width)),
    y: clamp(numberOr(t.y, 0), 0, Math.max(0, 1 - height)),
    width,
    height,
    rotation: numberOr(t.rotation, 0),
    opacity: clamp(numberOr(t.opacity, 1), 0, 1),
  };
}

// Halves round up (Math.round), as the grid wants.
export function snapToGrid(value, step = VIEWPORT_GRID_STEP) {
  return Math.round(value / step) * step;
}

const FORM_TAGS = new Set(['INPUT', 'TEXTAREA', 'SELECT', 'BUTTON']);

export function shouldIgnoreViewportHotkeys(target) {
  if (!target || !(target instanceof Element)) return false;
  return target.isContentEditable || FORM_TAGS.has(target.tagName);
}
