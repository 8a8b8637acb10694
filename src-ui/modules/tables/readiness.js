// Readiness texts and rules that need no state: which sources the engine
// draws, whether a scene shows a programme, the health ranks and the
// workflow's steps and hints, the incident texts, and what a status or an
// end says of the ingest.

export const MISSING_SOURCE_INCIDENT =
  'No on-air source in active scene → enable a source or switch scenes to send content to viewers.';
export const STREAM_ENDED_INCIDENT =
  'Stream ended without End Stream: nothing is sent to viewers any more → check the destination and network, then Go Live again.';

export const healthOf = (status) => (status && status.health) || 'offline';
export const isLive = (status) => Boolean(status && status.live);

// A live stream whose connection to the ingest was lost, while the studio
// connects again: what goes wrong then is the ingest's reach, not the
// machine's pace, and the texts say so. A status without `ingest` (an older
// native side) is taken as connected.
export const ingestLost = (status) => isLive(status) && status.ingest === 'reconnecting';

// The one word for a status's health that every place shows (the status
// line, the readiness summary, Engine Stats): a live stream whose ingest is
// gone is "reconnecting", whatever its delivery figures read meanwhile.
export const healthWord = (status) => (ingestLost(status) ? 'reconnecting' : healthOf(status));

export const INGEST_LOST_BANNER =
  'Stream is RECONNECTING: the ingest cannot be reached. Nothing reaches viewers until it answers; ORVEX is connecting again.';
export const INGEST_LOST_INCIDENT =
  'Ingest cannot be reached: reconnecting → check the network and the RTMP destination.';
export const INGEST_LOST_STEPS = [
  'The ingest cannot be reached — ORVEX is connecting again; the stream goes on by itself once it answers.',
  'Check the network and the RTMP destination (URL and stream key); lowering the quality does not help here.',
];
export const INGEST_LOST_CAUTION = 'The ingest cannot be reached: ORVEX is connecting to it again.';

// What a degraded stream without a fallback is short of: the machine's pace
// (pictures sent below the output rate) or the delivery to the ingest.
export const BEHIND_BANNER = 'Stream is DEGRADED: pictures go out below the output rate. ORVEX is prioritizing continuity over quality.';
export const DELIVERY_BANNER = 'Stream is DEGRADED: the ingest takes fewer pictures than are sent. Check the network and the RTMP destination.';
export const FALLBACK_BANNER = 'Stream is DEGRADED: fallback mode active. ORVEX is prioritizing continuity over quality.';

// A fallback (silent audio, a software codec) that runs now.
export const fallbackActive = (status) => Boolean(status && (status.degraded_silent_audio || status.degraded_software_codec));

// The machine is behind: a live stream whose composition makes its pictures
// at less than 90% of the output rate (`outputRate`, pictures a second; null
// when not known, and then nothing is claimed). The pictures sent (`fps`)
// also fall when the delivery stalls, which is no fault of the machine's:
// they stand in only for a native side that does not tell `composed_fps`.
const rateOf = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : null);

export function machineBehind(status, outputRate) {
  if (!isLive(status) || ingestLost(status) || !(outputRate > 0)) return false;
  const made = rateOf(status.composed_fps) ?? rateOf(status.fps);
  return made !== null && made < 0.9 * outputRate;
}

// The frames a live stream dropped of late, from the polls' running count:
// those of the last `spanMs`, and never one counted before the latest
// reconnect or before the ingest was back (while it is gone every frame is
// the outage's). `drops` is the record of the polls before ({samples:
// [[at, count]], reconnects, floor, recent}); answers the new record, whose
// `recent` is the figure.
export const NO_DROPS = Object.freeze({ samples: [], reconnects: 0, floor: 0, recent: 0 });

export function takeDrops(drops, status, now, spanMs) {
  if (!isLive(status)) return { ...NO_DROPS, samples: [] };
  const count = Math.max(0, Number(status.dropped_frames) || 0);
  const reconnects = Number(status.reconnect_count) || 0;
  const before = drops && Array.isArray(drops.samples) ? drops : NO_DROPS;
  // A count that went down is another stream's.
  const last = before.samples.length ? before.samples[before.samples.length - 1][1] : 0;
  const fresh = count < last || reconnects < before.reconnects;
  const samples = (fresh ? [] : before.samples.filter(([at]) => at >= now - spanMs)).concat([[now, count]]);
  let floor = fresh ? 0 : before.floor;
  if (ingestLost(status) || reconnects > before.reconnects) floor = count;
  const recent = Math.max(0, count - Math.max(floor, samples[0][1]));
  return { samples, reconnects, floor, recent };
}

// The causes of an end that the native side names in "stream:stopped", with
// what the user can do for each. "end_stream" is End Stream itself.
const DESTINATION_ACTION = 'check the destination and network, then Go Live again.';
const END_ACTIONS = {
  ingest_closed: DESTINATION_ACTION,
  ingest_unreachable: DESTINATION_ACTION,
  connection_unstable: DESTINATION_ACTION,
  composition_ended: 'the log holds why the composition stopped; Go Live again.',
};
export const END_BY_USER = 'end_stream';

// The end of a stream while the ingest could not be reached, as a poll sees it.
export const END_WHILE_INGEST_LOST = {
  cause: 'ingest_unreachable', message: 'The stream ended while the ingest could not be reached.',
};

// The {cause, message} of a "stream:stopped" payload, or null when it brings none.
export function endCauseOf(payload) {
  if (!payload || typeof payload !== 'object') return null;
  const cause = typeof payload.cause === 'string' ? payload.cause : '';
  const message = typeof payload.message === 'string' ? payload.message.trim() : '';
  return cause || message ? { cause, message } : null;
}

// The incident (and banner) of a stream that ended without End Stream: with
// the cause's own sentence when one was given. The sentence is cut nowhere:
// an arrow in it would be read as the start of the action; a sentence that
// opens with "The stream ended:" has that said once, by the incident's opening.
export function streamEndedIncident(end) {
  if (!end || !end.message) return STREAM_ENDED_INCIDENT;
  let sentence = end.message.replace(/^the stream (has )?ended\s*[:,-]\s*/i, '').split(' → ').join(' - ');
  if (!sentence) return STREAM_ENDED_INCIDENT;
  if (!/[.!?]$/.test(sentence)) sentence += '.';
  return `Stream ended without End Stream: ${sentence} → ${END_ACTIONS[end.cause] || DESTINATION_ACTION}`;
}

// What the engine draws: captures, web pages and images with a file. Text
// sources are stored but not drawn, and audio inputs are never pictures.
const DRAWN_KINDS = new Set(['screen', 'window', 'game', 'camera', 'browser']);

export function isDrawnSource(source) {
  if (!source) return false;
  if (DRAWN_KINDS.has(source.kind)) return true;
  if (source.kind !== 'image') return false;
  const path = source.config && source.config.path;
  return typeof path === 'string' && path !== '';
}

export const onAir = (source) => source.visible === true && source.on_air_enabled !== false;

export function sceneShowsProgram(scene) {
  return Boolean(scene && Array.isArray(scene.sources) && scene.sources.some((s) => onAir(s) && isDrawnSource(s)));
}

export function healthRank(health) {
  return { healthy: 1, recovering: 2, degraded: 3 }[health] || 0;
}

export const WORKFLOW_STEPS = [
  ['build', 'Build', 'Assemble scenes, sources, and layouts.'],
  ['rehearse', 'Rehearse', 'Preview the stage and dry-run the output.'],
  ['live', 'Live', 'Broadcast confidently once readiness is green.'],
  ['recover', 'Recover', 'Respond calmly if health or connection drops.'],
];

export const WORKFLOW_HINTS = {
  build: 'Start with a usable scene, then add only the inputs you need for this show.',
  rehearse: 'Use preview and dry run to confirm framing, audio, and destination settings.',
  live: 'You are on air. Keep the stage stable and watch health before making changes.',
};
