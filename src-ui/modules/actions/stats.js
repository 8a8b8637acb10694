// The one-second stats poll: the engine's figures and the stream status, the
// profiler's smoothed scores and verdict, and the status line. Polls are
// numbered as they are asked, and only an answer that is news draws (see
// pollIsNews); an answer equal to the held stream status updates no stream
// views.
import { invoke, STATS_TIMEOUT_MS } from '../bridge.js';
import { log, errorText, setStatus } from '../ui-kit.js';
import { read, update } from '../store.js';
import { clamp, num } from '../tables/math.js';
import { healthWord, takeDrops } from '../tables/readiness.js';
import { askPoll, pollIsNews, trackHealthIncidents, RECENT_DROPS_MS } from './stream.js';

const EMA_WEIGHT = 0.24;

export async function refreshStats() {
  const poll = askPoll();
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
  if (!pollIsNews(poll, status || {})) return;
  takeMetrics(perf || {}, status || {});
}

const smooth = (average, value) => (average === 0 ? value : average * (1 - EMA_WEIGHT) + value * EMA_WEIGHT);

// The profiler's three scores (frame pace, encoder, drop risk, each 0 to 100)
// and their weighted health, from the smoothed figures, in the writable state.
function profilerScores(s, perf, status) {
  const fps = num(perf.fps);
  const encodeMs = num(perf.encode_ms);
  const cpu = num(perf.cpu_percent);
  const averages = s.profiler;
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
  const elapsedSecs = Math.max(1, (now - s.lastStatsAt) / 1000);
  const dropsPerSec = Math.max(0, dropped - s.lastDroppedFrames) / elapsedSecs;
  const cpuPenalty = clamp((averages.emaCpu - 72) * 1.4, 0, 30);
  const dropRisk = clamp(100 - dropsPerSec * 220 - cpuPenalty, 0, 100);
  s.lastDroppedFrames = dropped;
  s.lastStatsAt = now;
  return { framePace, encoder, dropRisk, health: framePace * 0.38 + encoder * 0.36 + dropRisk * 0.26 };
}

// The pictures a second that the figures show. The engine's `fps` counts
// the preview's pictures (15 a second by design), not the stream's: while
// live, the rate is the stream's own over its pictures' timestamps, as the
// status gives it (null, shown as a dash, from a native side that does not).
function shownFps(perf, status) {
  if (!status.live) return num(perf.fps);
  return typeof status.fps === 'number' && Number.isFinite(status.fps) ? status.fps : null;
}

// One poll's figures taken in: the status line, the stream as the page knows
// it, the profiler, and then what the status means for health.
export function takeMetrics(snapshot, streamStatus) {
  const perf = snapshot || {};
  const status = streamStatus || {};
  const live = Boolean(status.live);
  // The native side's note on what is not on air as it should be yet.
  const note = typeof status.on_air_note === 'string' && status.on_air_note ? ` · ${status.on_air_note}` : '';
  if (live) setStatus(`Live (${healthWord(status)})${note}`, true);
  else setStatus('Ready', false);
  // The same answer as the last (a studio at rest) redraws nothing.
  const held = read();
  if (held.streamLive !== live || JSON.stringify(held.streamStatus) !== JSON.stringify(status)) {
    update('stream', (s) => {
      s.streamLive = live;
      s.streamStatus = status;
      s.drops = takeDrops(s.drops, status, Date.now(), RECENT_DROPS_MS);
    });
  }
  trackHealthIncidents(status);
  update('stats', (s) => {
    s.stats = { perf, status, scores: profilerScores(s, perf, status), fps: shownFps(perf, status) };
  });
}


