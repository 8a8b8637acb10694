// Page layout actions: the right-hand tab and streamer mode.
import { update } from '../store.js';

export function switchRightTab(tab) {
  update('tab', (s) => { s.rightTab = tab; });
}

export function toggleStreamerMode() {
  update('streamer', (s) => { s.streamerMode = !s.streamerMode; });
}

