// Diagnostics actions: the runtime diagnostics overlay and the stream
// diagnostics files (export, list, read).
import { invoke } from '../bridge.js';
import { log } from '../ui-kit.js';
import { update } from '../store.js';

const DIAG_READ_TIMEOUT_MS = 8000;

// Each opening (and Refresh) asks again; an answer is drawn only into the
// opening that asked for it, so one that comes after the overlay was closed
// does not open it again.
export async function openDiagnosticsModal() {
  const asked = update('diagnostics', (s) => {
    const ask = (s.diagnostics.ask || 0) + 1;
    s.diagnostics = { open: true, report: null, failure: null, loading: true, ask };
    return ask;
  });
  const answer = (fields) => update('diagnostics', (s) => {
    if (s.diagnostics.ask !== asked || !s.diagnostics.open) return;
    s.diagnostics = { ...s.diagnostics, ...fields, loading: false };
  });
  try {
    answer({ report: await invoke('get_runtime_diagnostics') });
  } catch (err) {
    // The failure as text: a time-out reads "Error: Command timed out: ...",
    // a native failure its own text.
    answer({ failure: String(err) });
  }
}

export function closeDiagnosticsModal() {
  update('diagnosticsOpen', (s) => { s.diagnostics = { ...s.diagnostics, open: false }; });
}

export async function exportDiagnostics() {
  const path = await invoke('export_stream_diagnostics');
  update('streamTest', (s) => { s.streamTestResult = `Diagnostics exported: ${path}`; });
  log(`Diagnostics exported: ${path}`, 'ok');
  await loadDiagnosticsFiles();
}

export async function loadDiagnosticsFiles() {
  const files = await invoke('list_stream_diagnostics_files');
  const paths = Array.isArray(files) ? files.map(String) : [];
  update('diagnosticsFiles', (s) => { s.diagnosticsFiles = paths; });
}

// `path` is the file chosen in the list.
export async function viewSelectedDiagnostic(path) {
  if (!path) throw new Error('No diagnostics file selected');
  const text = await invoke('read_stream_diagnostics_file', { path }, DIAG_READ_TIMEOUT_MS);
  update('diagnosticText', (s) => { s.diagnosticText = text; });
  log(`Loaded diagnostics file: ${path}`, 'ok');
}
