// Shared constants of the page (the main script keeps its own copies).
export const VIEWPORT_GRID_STEP = 0.02;

export const audioPresets = {
  default: { gain_db: 0, noise_suppression: false, noise_gate_db: -45, compressor: false, limiter: false },
  voice_clean: { gain_db: 2, noise_suppression: true, noise_gate_db: -50, compressor: true, limiter: true },
  broadcast_punch: { gain_db: 4, noise_suppression: true, noise_gate_db: -45, compressor: true, limiter: true },
  low_latency: { gain_db: 0, noise_suppression: false, noise_gate_db: -60, compressor: false, limiter: true },
};
