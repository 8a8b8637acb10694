// Shared constants of the page.
export const VIEWPORT_GRID_STEP = 0.02;
