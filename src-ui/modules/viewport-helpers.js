import { clamp } from './math.js';
import { VIEWPORT_GRID_STEP } from './config.js';

export function normalizedTransform(t) {
  const width = clamp(Number(t.width) || 1, 0.01, 1);
  const height = clamp(Number(t.height) || 1, 0.01, 1);
  return {
    x: clamp(Number(t.x) || 0, 0, 1 - width),
    y: clamp(Number(t.y) || 0, 0, 1 - height),
    width,
    height,
    rotation: Number(t.rotation) || 0,
    opacity: clamp(Number(t.opacity ?? 1), 0, 1),
  };
}

export const snapToGrid = (v) => Math.round(v / VIEWPORT_GRID_STEP) * VIEWPORT_GRID_STEP;

export function shouldIgnoreViewportHotkeys(target) {
  const el = target instanceof Element ? target : document.activeElement;
  if (!el) return false;
  if (el.isContentEditable) return true;
  return ['INPUT', 'TEXTAREA', 'SELECT', 'BUTTON'].includes(el.tagName);
}
