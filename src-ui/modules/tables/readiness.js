// Readiness texts and rules that need no state: which sources the engine
// draws, whether a scene shows a programme, the health ranks and the
// workflow's steps and hints, and the incident texts.

export const MISSING_SOURCE_INCIDENT =
  'No on-air source in active scene → enable a source or switch scenes to send content to viewers.';
export const STREAM_ENDED_INCIDENT =
  'Stream ended without End Stream: nothing is sent to viewers any more → check the destination and network, then Go Live again.';

export const healthOf = (status) => (status && status.health) || 'offline';
export const isLive = (status) => Boolean(status && status.live);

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
