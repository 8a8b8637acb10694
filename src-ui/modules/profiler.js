// Performance profiler and runtime diagnostics: the one-second stats poll,
// the engine stats, the profiler's verdict, the diagnostics overlay and the
// stream diagnostics files.
import { state, els, invoke, log, errorText, setStatus, STATS_TIMEOUT_MS } from './runtime.js';
import { renderWorkflow, renderReadiness, renderGuardrailBanner, trackHealthIncidents } from './readiness.js';

export async function loadDiagnosticsFiles() {
  const files = await invoke('list_stream_diagnostics_files');
  const select = els.diagFileSelect;
  select.replaceChildren();
  const paths = Array.isArray(files) ? files : [];
  if (!paths.length) select.append(new Option('No diagnostics files', ''));
  for (const path of paths) {
    const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
    select.append(new Option(path.slice(cut + 1), path));
  }
}

export async function refreshStats() {
  let perf;
  let status;
  try {
    [perf, status] = await Promise.all([
      invoke('get_perf_metrics', {}, STATS_TIMEOUT_MS),
      invoke('get_stream_status', {}, STATS_TIMEOUT_MS),
    ]);
  } catch (err) {
    log(`Stats poll failed: ${errorText(err)}`, 'error');
    return;
  }
  renderMetrics(perf || {}, status || {});
}

export function renderMetrics(perf, status) {
  const fixed = (v, d) => (typeof v === 'number' ? v.toFixed(d) : '--');
  els.miniStats.textContent = `CPU ${fixed(perf.cpu_percent, 1)}% | RAM ${fixed(perf.ram_mb, 0)} MB | `
    + `FPS ${fixed(perf.fps, 0)} | Dropped ${status.dropped_frames ?? '--'}`;
  const health = status.health || 'offline';
  if (status.live) setStatus(`Live (${health})`, true);
  else setStatus('Ready', false);
  state.streamLive = Boolean(status.live);
  renderWorkflow(status);
  renderReadiness(status);
  renderGuardrailBanner(status);
  trackHealthIncidents(status);
}

export async function openDiagnosticsModal() {
  els.diagModalOverlay.classList.add('open');
}

export async function exportDiagnostics() {}
export async function viewSelectedDiagnostic() {}
