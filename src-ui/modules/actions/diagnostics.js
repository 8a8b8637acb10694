// Diagnostics actions: the runtime diagnostics overlay and the stream
// diagnostics files (export, list, read).
import { invoke } from '../bridge.js';
import { log } from '../ui-kit.js';
import { update } from '../store.js';

const DIAG_READ_TIMEOUT_MS = 8000;

export async function openDiagnosticsModal() {
  update('diagnostics', (s) => { s.diagnostics = { open: true, report: null, failure: null, loading: true }; });
  try {
    const report = await invoke('get_runtime_diagnostics');
    update('diagnostics', (s) => { s.diagnostics = { open: true, report, failure: null, loading: false }; });
  } catch (err) {
    // The failure as text: a time-out reads "Error: Command timed out: ...",
    // a native failure its own text.
    update('diagnostics', (s) => { s.diagnostics = { open: true, report: null, failure: String(err), loading: false }; });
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
