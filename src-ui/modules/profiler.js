// Performance profiler and runtime diagnostics: the one-second stats poll,
// the engine stats, the profiler's verdict, the diagnostics overlay and the
// stream diagnostics files.
import { state, els, invoke, log, errorText, setStatus, clamp, STATS_TIMEOUT_MS } from './runtime.js';
import { renderWorkflow, renderReadiness, renderGuardrailBanner, trackHealthIncidents } from './readiness.js';

const DIAG_READ_TIMEOUT_MS = 8000;
const EMA_WEIGHT = 0.24;

// A figure of a poll as a number; a missing (or not finite) one counts as 0.
const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const percentText = (v) => `${num(v).toFixed(1)}%`;
const healthOf = (status) => status.health || 'offline';
const fallbackOn = (status) => Boolean(status.degraded_silent_audio || status.degraded_software_codec);

function element(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

// ---------------------------------------------------------------------------
// The poll

// Polls overlap while the native side is slow; each is numbered when it starts,
// and an answer that comes after a newer poll has drawn is dropped, so a stale
// status never overwrites a fresher one.
let pollsStarted = 0;
let lastPollDrawn = 0;

export async function refreshStats() {
  pollsStarted += 1;
  const poll = pollsStarted;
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
  if (poll < lastPollDrawn) return;
  lastPollDrawn = poll;
  renderMetrics(perf || {}, status || {});
}

export function renderMetrics(snapshot, streamStatus) {
  const perf = snapshot || {};
  const status = streamStatus || {};
  const live = Boolean(status.live);
  const health = healthOf(status);
  const gpu = perf.gpu_percent == null ? '—' : percentText(perf.gpu_percent);
  const rows = [
    ['CPU', percentText(perf.cpu_percent)],
    ['RAM', `${num(perf.ram_mb).toFixed(0)} MB`],
    ['GPU', gpu],
    ['FPS', num(perf.fps).toFixed(0)],
    ['Encode', `${num(perf.encode_ms).toFixed(1)} ms`],
    ['Live', live ? 'YES' : 'NO'],
    ['Health', health.toUpperCase()],
    ['Bitrate', `${num(status.bitrate_kbps)} kbps`],
    ['Sent', String(num(status.frames_sent))],
    ['Dropped', String(num(status.dropped_frames))],
    ['Reconnects', String(num(status.reconnect_count))],
    ['Fallback', fallbackOn(status) ? 'ON' : 'OFF'],
  ];
  els.metrics.replaceChildren(...rows.map(([label, value]) => {
    const row = element('div', 'metric', label);
    row.append(element('span', 'v', value));
    return row;
  }));

  els.miniStats.textContent = `CPU ${num(perf.cpu_percent).toFixed(0)}% | RAM ${num(perf.ram_mb).toFixed(0)}MB | `
    + `FPS ${num(perf.fps).toFixed(0)} | Sent ${num(status.frames_sent)} | Dropped ${num(status.dropped_frames)}`;

  els.streamMeta.textContent = live
    ? `LIVE ${num(status.bitrate_kbps)} kbps · ${num(status.duration_secs)}s · rc ${num(status.reconnect_count)}`
      + (fallbackOn(status) ? ' · fallback' : '')
    : 'offline';

  if (live) setStatus(`Live (${health})`, true);
  else setStatus('Ready', false);
  state.streamLive = live;

  renderWorkflow(status);
  renderReadiness(status);
  renderGuardrailBanner(status);
  trackHealthIncidents(status);

  renderProfiler(perf, status);
  renderEngineStats(perf, status);
}

// ---------------------------------------------------------------------------
// The profiler: three scores from smoothed figures and one verdict

const smooth = (average, value) => (average === 0 ? value : average * (1 - EMA_WEIGHT) + value * EMA_WEIGHT);

const VERDICTS = [
  { from: 75, text: 'Stable', color: '#72e9a0', dot: 'health-dot ok' },
  { from: 45, text: 'Watch', color: '#ffcf6a', dot: 'health-dot warn' },
  { from: -Infinity, text: 'Critical', color: '#ff8aa6', dot: 'health-dot bad' },
];

export function renderProfiler(snapshot, streamStatus) {
  const perf = snapshot || {};
  const status = streamStatus || {};
  const fps = num(perf.fps);
  const encodeMs = num(perf.encode_ms);
  const cpu = num(perf.cpu_percent);
  const averages = state.profiler;
  averages.emaFps = smooth(averages.emaFps, fps);
  averages.emaEncodeMs = smooth(averages.emaEncodeMs, encodeMs);
  averages.emaCpu = smooth(averages.emaCpu, cpu);

  const targetFrameMs = 1000 / clamp(Math.round(averages.emaFps), 30, 60);
  const frameMs = fps > 0 ? 1000 / fps : 1000;
  const framePace = clamp(100 - Math.abs(frameMs - targetFrameMs) * 5.2, 0, 100);

  const budgetMs = Math.max(4, 0.7 * targetFrameMs);
  const encoder = clamp(100 - (encodeMs / budgetMs) * 100, 0, 100);

  const now = Date.now();
  const dropped = num(status.dropped_frames);
  const elapsedSecs = Math.max(1, (now - state.lastStatsAt) / 1000);
  const dropsPerSec = Math.max(0, dropped - state.lastDroppedFrames) / elapsedSecs;
  const cpuPenalty = clamp((averages.emaCpu - 72) * 1.4, 0, 30);
  const dropRisk = clamp(100 - dropsPerSec * 220 - cpuPenalty, 0, 100);
  state.lastDroppedFrames = dropped;
  state.lastStatsAt = now;

  setProfilerBar(els.profFramePace, els.profFramePaceText, framePace);
  setProfilerBar(els.profEncoder, els.profEncoderText, encoder);
  setProfilerBar(els.profDropRisk, els.profDropRiskText, dropRisk);

  const health = framePace * 0.38 + encoder * 0.36 + dropRisk * 0.26;
  const verdict = VERDICTS.find((v) => health >= v.from);
  if (els.profHealth) {
    els.profHealth.textContent = verdict.text;
    els.profHealth.style.color = verdict.color;
  }
  if (els.healthLabel) els.healthLabel.textContent = verdict.text;
  if (els.healthDot) els.healthDot.className = verdict.dot;
}

const BAR_GRADIENTS = [
  { above: 74, from: '#1ccf93', to: '#2ea1ff' },
  { above: 44, from: '#f2d14f', to: '#ff9b4a' },
  { above: -Infinity, from: '#ff7a86', to: '#ff4b70' },
];

export function setProfilerBar(fillEl, textEl, pct) {
  const p = clamp(num(pct), 0, 100);
  const text = `${Math.round(p)}%`;
  const gradient = BAR_GRADIENTS.find((g) => p > g.above);
  if (fillEl) {
    fillEl.style.width = text;
    fillEl.style.background = `linear-gradient(90deg, ${gradient.from}, ${gradient.to})`;
  }
  if (textEl) textEl.textContent = text;
}

// ---------------------------------------------------------------------------
// Engine Stats of the Output tab

// The class of a figure: the first rule whose test holds, else `otherwise`.
const grade = (value, rules, otherwise) => (rules.find(([test]) => test(value)) || [null, otherwise])[1];

export function renderEngineStats(snapshot, streamStatus) {
  const perf = snapshot || {};
  const status = streamStatus || {};
  const cpu = num(perf.cpu_percent);
  const fps = num(perf.fps);
  const encodeMs = num(perf.encode_ms);
  const sent = num(status.frames_sent);
  const dropRate = sent > 0 ? (num(status.dropped_frames) / sent) * 100 : 0;
  const gpuNull = perf.gpu_percent == null;
  const gpu = num(perf.gpu_percent);
  const stats = [
    ['engineStatCpu', percentText(cpu), grade(cpu, [[(v) => v >= 88, 'stat-bad'], [(v) => v >= 70, 'stat-warn']], 'stat-ok')],
    ['engineStatGpu', gpuNull ? '—' : percentText(gpu),
      gpuNull ? '' : grade(gpu, [[(v) => v >= 95, 'stat-bad'], [(v) => v >= 80, 'stat-warn']], 'stat-ok')],
    ['engineStatFps', fps.toFixed(0), fps < 25 ? 'stat-warn' : 'stat-ok'],
    ['engineStatEncode', `${encodeMs.toFixed(1)} ms`,
      grade(encodeMs, [[(v) => v >= 35, 'stat-bad'], [(v) => v >= 20, 'stat-warn']], 'stat-ok')],
    ['engineStatDrop', `${dropRate.toFixed(1)}%`,
      grade(dropRate, [[(v) => v > 0.5, 'stat-bad'], [(v) => v > 0, 'stat-warn']], 'stat-ok')],
  ];
  for (const [id, text, cls] of stats) {
    const el = document.getElementById(id);
    if (!el) continue;
    el.textContent = text;
    el.className = cls;
  }
}

// ---------------------------------------------------------------------------
// The runtime diagnostics overlay

export function diagStatusClass(ok, optional = false) {
  if (ok) return 'diag-ok';
  return optional ? 'diag-warn' : 'diag-err';
}

export async function openDiagnosticsModal() {
  els.diagModalOverlay.classList.add('open');
  const body = els.diagModalBody;
  body.replaceChildren(element('div', 'diag-loading', 'Running checks…'));
  try {
    renderDiagnosticsReport(await invoke('get_runtime_diagnostics'));
  } catch (err) {
    // The failure as text: a time-out reads "Error: Command timed out: ...",
    // a native failure its own text.
    body.replaceChildren(element('div', 'diag-err', `Failed: ${String(err)}`));
  }
}

function diagRow(key, value, stateClass) {
  const row = element('div', 'diag-row');
  if (key !== null) row.append(element('span', 'diag-row-key', key));
  row.append(element('span', stateClass ? `diag-row-val ${stateClass}` : 'diag-row-val', value));
  return row;
}

function diagSection(title, ...content) {
  const section = element('div', 'diag-section');
  section.append(element('div', 'diag-section-title', title), ...content);
  return section;
}

function deviceSection(title, devices) {
  const list = Array.isArray(devices) ? devices : [];
  const heading = `${title} (${list.length})`;
  if (!list.length) return diagSection(heading, diagRow(null, 'None detected', 'diag-warn'));
  const items = element('ul', 'diag-device-list');
  items.append(...list.map((device) => element('li', '', String((device && device.name) ?? ''))));
  return diagSection(heading, items);
}

// "ffmpeg version 5.1.6-0+deb12u1 Copyright ..." reads "5.1.6-0+deb12u1".
function ffmpegVersionText(version) {
  const text = String(version).replace(/^ffmpeg version /, '');
  const blank = text.indexOf(' ');
  return blank < 0 ? text : text.slice(0, blank);
}

function displaySection(r) {
  if (r.platform === 'windows') {
    return diagSection('Display Session', diagRow('Session', 'Graphical (native)', 'diag-ok'));
  }
  const display = r.display || {};
  const session = display.has_session
    ? `Graphical (${display.display ? 'X11' : 'Wayland'})`
    : 'NO DISPLAY';
  return diagSection('Display Session',
    diagRow('Session', session, diagStatusClass(display.has_session)),
    diagRow('DISPLAY', display.display || '—'),
    diagRow('WAYLAND_DISPLAY', display.wayland || '—'),
    diagRow('XDG_RUNTIME_DIR', display.xdg_runtime || '—'));
}

function ffmpegSection(r) {
  const ffmpeg = r.ffmpeg || {};
  const rows = [ffmpeg.found ? diagRow('ffmpeg', 'found', 'diag-ok') : diagRow('ffmpeg', 'NOT FOUND', 'diag-err')];
  if (ffmpeg.version) rows.push(diagRow('Version', ffmpegVersionText(ffmpeg.version)));
  const encoder = String(ffmpeg.hw_encoder ?? '');
  rows.push(diagRow('HW Encoder', encoder, encoder === 'libx264' ? 'diag-warn' : 'diag-ok'));
  if (r.platform !== 'windows') {
    // The screen grab formats this platform captures with; PipeWire serves Wayland sessions only.
    rows.push(diagRow('x11grab', ffmpeg.x11grab ? 'available' : 'missing', diagStatusClass(ffmpeg.x11grab)));
    rows.push(diagRow('PipeWire', ffmpeg.pipewire ? 'available' : 'missing', diagStatusClass(ffmpeg.pipewire, true)));
  }
  return diagSection('FFmpeg & Encoder', ...rows);
}

function sidecarSection(r) {
  const sidecar = r.ai_sidecar || {};
  const rows = [];
  if (!sidecar.configured) {
    rows.push(diagRow('Status', 'not configured', 'diag-warn'));
    const hint = element('div', 'diag-row');
    hint.append(element('span', 'diag-row-key', ''),
      element('span', 'diag-hint', 'Set ORVEX_MEDIAPIPE_SIDECAR to enable background blur.'));
    rows.push(hint);
  } else {
    rows.push(diagRow('Executable', sidecar.executable || '—'));
    rows.push(sidecar.available ? diagRow('Binary', 'found', 'diag-ok') : diagRow('Binary', 'NOT FOUND', 'diag-err'));
    if (sidecar.custom_args) rows.push(diagRow('Args', 'custom (ORVEX_MEDIAPIPE_SIDECAR_ARGS)', 'diag-ok'));
  }
  return diagSection('AI Sidecar (BG Blur)', ...rows);
}

function engineSection(r) {
  const cpu = num(r.cpu_percent);
  const fps = num(r.fps);
  const encodeMs = num(r.encode_ms);
  return diagSection('Engine',
    diagRow('CPU', percentText(cpu), cpu > 80 ? 'diag-err' : cpu > 60 ? 'diag-warn' : 'diag-ok'),
    diagRow('Compositor FPS', String(fps), fps < 25 ? 'diag-warn' : 'diag-ok'),
    diagRow('Encode latency', `${encodeMs.toFixed(1)}ms`, encodeMs > 28 ? 'diag-warn' : 'diag-ok'));
}

export function renderDiagnosticsReport(r) {
  const report = r || {};
  const checkedAt = new Date(num(report.checked_at) * 1000).toLocaleTimeString();
  els.diagModalBody.replaceChildren(
    diagSection('System', diagRow('Platform', String(report.platform ?? '')), diagRow('Checked at', checkedAt)),
    displaySection(report),
    ffmpegSection(report),
    deviceSection('Cameras', report.cameras),
    deviceSection('Audio Inputs', report.audio_inputs),
    sidecarSection(report),
    engineSection(report),
  );
}

// ---------------------------------------------------------------------------
// Stream diagnostics files

export async function exportDiagnostics() {
  const path = await invoke('export_stream_diagnostics');
  els.streamTestResult.value = `Diagnostics exported: ${path}`;
  log(`Diagnostics exported: ${path}`, 'ok');
  await loadDiagnosticsFiles();
}

// The file name of a path with "/" or "\" separators.
const fileName = (path) => path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);

export async function loadDiagnosticsFiles() {
  const files = await invoke('list_stream_diagnostics_files');
  const paths = Array.isArray(files) ? files.map(String) : [];
  const select = els.diagFileSelect;
  select.replaceChildren();
  if (!paths.length) select.append(new Option('No diagnostics files', ''));
  for (const path of paths) select.append(new Option(fileName(path), path));
}

export async function viewSelectedDiagnostic() {
  const path = els.diagFileSelect.value;
  if (!path) throw new Error('No diagnostics file selected');
  const text = await invoke('read_stream_diagnostics_file', { path }, DIAG_READ_TIMEOUT_MS);
  els.diagViewer.value = text;
  log(`Loaded diagnostics file: ${path}`, 'ok');
}
