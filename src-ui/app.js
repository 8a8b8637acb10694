// Start page: one command round trip and one event subscription through the
// shell's bridge, shown as text.
const bridge = () => window.__ORVEX__;

function show(id, state, text) {
  const el = document.getElementById(id);
  el.dataset.state = state;
  el.textContent = text;
}

async function roundTrip() {
  const api = bridge();
  if (!api || !api.core || typeof api.core.invoke !== 'function') {
    show('roundtrip', 'error', 'the shell bridge is missing');
    return;
  }
  try {
    const result = await api.core.invoke('get_settings', {});
    show('roundtrip', 'ok', 'answer: ' + JSON.stringify(result));
  } catch (err) {
    // Any answer, an error included, proves the trip to the native side and back.
    show('roundtrip', 'ok', 'error answer: ' + String(err));
  }
}

async function listen() {
  const api = bridge();
  if (!api || !api.event || typeof api.event.listen !== 'function') {
    show('last-event', 'error', 'the shell event interface is missing');
    return;
  }
  await api.event.listen('hotkey:action', (event) => {
    show('last-event', 'ok', JSON.stringify(event.payload));
  });
  document.body.dataset.listening = 'true';
}

listen().catch((err) => show('last-event', 'error', String(err)));
roundTrip();
