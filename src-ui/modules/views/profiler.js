// Profiler view: the metrics of the stats poll, the profiler's bars and
// verdict, the engine stats of the Output tab, the runtime diagnostics
// overlay and the stream diagnostics files. Each poll writes only the texts
// and classes that changed (writeText).
import { els, element, writeText } from '../ui-kit.js';
import { clamp, num } from '../tables/math.js';
import { healthWord } from '../tables/readiness.js';

const percentText = (v) => `${num(v).toFixed(1)}%`;
const fallbackOn = (status) => Boolean(status.degraded_silent_audio || status.degraded_software_codec);

// ---------------------------------------------------------------------------
// The poll's figures

export function renderMetrics(s) {
  if (!s.stats) return;
  const { perf, status, scores } = s.stats;
  // The stream's own rate while live (—  until it is known), else the engine's.
  const fps = s.stats.fps === undefined ? num(perf.fps) : s.stats.fps;
  const fpsText = fps === null ? '—' : num(fps).toFixed(0);
  const live = Boolean(status.live);
  const health = healthWord(status);
  const gpu = perf.gpu_percent == null ? '—' : percentText(perf.gpu_percent);
  const rows = [
    ['CPU', percentText(perf.cpu_percent)],
    ['RAM', `${num(perf.ram_mb).toFixed(0)} MB`],
    ['GPU', gpu],
    ['FPS', fpsText],
    ['Encode', `${num(perf.encode_ms).toFixed(1)} ms`],
    ['Live', live ? 'YES' : 'NO'],
    ['Health', health.toUpperCase()],
    ['Bitrate', `${num(status.bitrate_kbps)} kbps`],
    ['Sent', String(num(status.frames_sent))],
    ['Dropped', String(num(status.dropped_frames))],
    ['Reconnects', String(num(status.reconnect_count))],
    ['Fallback', fallbackOn(status) ? 'ON' : 'OFF'],
  ];
  // The rows are made once; later polls write only the figures that changed.
  const values = els.metrics.querySelectorAll('.metric > .v');
  if (values.length !== rows.length) {
    els.metrics.replaceChildren(...rows.map(([label, value]) => {
      const row = element('div', 'metric', label);
      row.append(element('span', 'v', value));
      return row;
    }));
  } else {
    rows.forEach(([, value], i) => writeText(values[i], value));
  }

  writeText(els.miniStats, `CPU ${num(perf.cpu_percent).toFixed(0)}% | RAM ${num(perf.ram_mb).toFixed(0)}MB | `
    + `FPS ${fpsText} | Sent ${num(status.frames_sent)} | Dropped ${num(status.dropped_frames)}`);

  writeText(els.streamMeta, live
    ? `LIVE ${num(status.bitrate_kbps)} kbps · ${num(status.duration_secs)}s · rc ${num(status.reconnect_count)}`
      + (fallbackOn(status) ? ' · fallback' : '')
    : 'offline');

  renderProfiler(scores);
  renderEngineStats(perf, status, fps);
}

// ---------------------------------------------------------------------------
// The profiler: three scores and one verdict

const VERDICTS = [
  { from: 75, text: 'Stable', color: '#72e9a0', dot: 'health-dot ok' },
  { from: 45, text: 'Watch', color: '#ffcf6a', dot: 'health-dot warn' },
  { from: -Infinity, text: 'Critical', color: '#ff8aa6', dot: 'health-dot bad' },
];

function renderProfiler(scores) {
  setProfilerBar(els.profFramePace, els.profFramePaceText, scores.framePace);
  setProfilerBar(els.profEncoder, els.profEncoderText, scores.encoder);
  setProfilerBar(els.profDropRisk, els.profDropRiskText, scores.dropRisk);
  const verdict = VERDICTS.find((v) => scores.health >= v.from);
  if (els.profHealth) {
    writeText(els.profHealth, verdict.text);
    if (els.profHealth.dataset.color !== verdict.color) {
      els.profHealth.style.color = verdict.color;
      els.profHealth.dataset.color = verdict.color;
    }
  }
  if (els.healthLabel) writeText(els.healthLabel, verdict.text);
  if (els.healthDot && els.healthDot.className !== verdict.dot) els.healthDot.className = verdict.dot;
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
  if (fillEl && fillEl.dataset.shown !== `${text} ${gradient.from}`) {
    fillEl.style.width = text;
    fillEl.style.background = `linear-gradient(90deg, ${gradient.from}, ${gradient.to})`;
    fillEl.dataset.shown = `${text} ${gradient.from}`;
  }
  if (textEl) writeText(textEl, text);
}

// ---------------------------------------------------------------------------
// Engine Stats of the Output tab

// The class of a figure: the first rule whose test holds, else `otherwise`.
const grade = (value, rules, otherwise) => (rules.find(([test]) => test(value)) || [null, otherwise])[1];

function renderEngineStats(snapshot, streamStatus, shownFps) {
  const perf = snapshot || {};
  const status = streamStatus || {};
  const cpu = num(perf.cpu_percent);
  const fps = num(shownFps);
  const encodeMs = num(perf.encode_ms);
  const sent = num(status.frames_sent);
  const dropRate = sent > 0 ? (num(status.dropped_frames) / sent) * 100 : 0;
  const gpuNull = perf.gpu_percent == null;
  const gpu = num(perf.gpu_percent);
  const stats = [
    ['engineStatCpu', percentText(cpu), grade(cpu, [[(v) => v >= 88, 'stat-bad'], [(v) => v >= 70, 'stat-warn']], 'stat-ok')],
    ['engineStatGpu', gpuNull ? '—' : percentText(gpu),
      gpuNull ? '' : grade(gpu, [[(v) => v >= 95, 'stat-bad'], [(v) => v >= 80, 'stat-warn']], 'stat-ok')],
    ['engineStatFps', shownFps === null ? '—' : fps.toFixed(0), shownFps === null ? '' : fps < 25 ? 'stat-warn' : 'stat-ok'],
    ['engineStatEncode', `${encodeMs.toFixed(1)} ms`,
      grade(encodeMs, [[(v) => v >= 35, 'stat-bad'], [(v) => v >= 20, 'stat-warn']], 'stat-ok')],
    ['engineStatDrop', `${dropRate.toFixed(1)}%`,
      grade(dropRate, [[(v) => v > 0.5, 'stat-bad'], [(v) => v > 0, 'stat-warn']], 'stat-ok')],
  ];
  for (const [id, text, cls] of stats) {
    const el = document.getElementById(id);
    if (!el) continue;
    writeText(el, text);
    if (el.className !== cls) el.className = cls;
  }
}

// ---------------------------------------------------------------------------
// The runtime diagnostics overlay

export function diagStatusClass(ok, optional = false) {
  if (ok) return 'diag-ok';
  return optional ? 'diag-warn' : 'diag-err';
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

export function renderDiagnostics(s) {
  const d = s.diagnostics;
  els.diagModalOverlay.classList.toggle('open', d.open);
  if (!d.open) return;
  if (d.loading) els.diagModalBody.replaceChildren(element('div', 'diag-loading', 'Running checks…'));
  else if (d.failure !== null) els.diagModalBody.replaceChildren(element('div', 'diag-err', `Failed: ${d.failure}`));
  else renderDiagnosticsReport(d.report);
}

// ---------------------------------------------------------------------------
// Stream diagnostics files

// The file name of a path with "/" or "\\" separators.
const fileName = (path) => path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);

export function renderDiagnosticsFiles(s) {
  const paths = s.diagnosticsFiles || [];
  const select = els.diagFileSelect;
  select.replaceChildren();
  if (!paths.length) select.append(new Option('No diagnostics files', ''));
  for (const path of paths) select.append(new Option(fileName(path), path));
}

export function renderDiagnosticText(s) {
  els.diagViewer.value = s.diagnosticText;
}

export const chosenDiagnosticFile = () => els.diagFileSelect.value;
