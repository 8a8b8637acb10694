// The incident timeline: incidents added (newest first, at most forty) and cleared.
import { log } from '../ui-kit.js';
import { update } from '../store.js';

const INCIDENT_LIMIT = 40;

export function addIncident(level, message) {
  update('incidents', (s) => {
    s.incidentTimeline.unshift({ level, message: String(message), at: Date.now() });
    if (s.incidentTimeline.length > INCIDENT_LIMIT) s.incidentTimeline.length = INCIDENT_LIMIT;
  });
}

export async function clearIncidentTimeline() {
  update('incidents', (s) => { s.incidentTimeline = []; });
  log('Incident timeline cleared', 'ok');
}
