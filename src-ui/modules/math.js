export const clamp = (v, min, max) => Math.max(min, Math.min(max, v));
