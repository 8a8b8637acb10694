// Shared constants of the page: the canvas grid step.
export const VIEWPORT_GRID_STEP = 0.02;
