// Layout view: the right-hand tabs (Output and Source) and streamer mode.
import { els, show, hide, icon } from '../ui-kit.js';

export function renderTab(s) {
  const output = s.rightTab === 'output';
  els.tabBtnOutput?.classList.toggle('active', output);
  els.tabBtnSource?.classList.toggle('active', !output);
  if (output) {
    show(els.tabPaneOutput, 'flex');
    hide(els.tabPaneSource);
  } else {
    show(els.tabPaneSource, 'flex');
    hide(els.tabPaneOutput);
  }
}

export function renderStreamerMode(s) {
  const on = s.streamerMode;
  els.app.classList.toggle('streamer-mode', on);
  els.btnStreamerMode.replaceChildren(icon(on ? 'collapse' : 'expand'));
  els.btnStreamerMode.title = on ? 'Exit Streamer Mode' : 'Streamer Mode — hide panels';
  els.btnStreamerMode.setAttribute('aria-label', on ? 'Exit Streamer Mode' : 'Streamer Mode');
}

// A disclosure toggle of the inspector opens or closes the block it names.
export function toggleDisclosure(toggle) {
  const body = document.getElementById(toggle.dataset.target || '');
  if (!body) return;
  body.classList.toggle('open');
  toggle.classList.toggle('open', body.classList.contains('open'));
}
