// Small number helpers: clamp, and num (a finite number, else 0).
export const clamp = (v, min, max) => Math.max(min, Math.min(max, v));
// A figure of a poll as a number; a missing (or not finite) one counts as 0.
export const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
