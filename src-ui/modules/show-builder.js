// Show builder: complete scenes built from a show preset.
import { state, els } from './runtime.js';

export function toggleShowBuilder(open) {
  const showIt = open === undefined ? els.showBuilder.classList.contains('hidden') : Boolean(open);
  els.showBuilder.classList.toggle('hidden', !showIt);
  state.showBuilder = showIt;
  if (!showIt) state.builderDismissed = true;
}

export async function applyShowPreset() {}

// Called by the scene bar whenever its chips are redrawn.
export function renderShowBuilder() {}
