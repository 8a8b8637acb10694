// The incident timeline: incidents added (newest first, at most forty, each
// with an id), revised in place and cleared.
import { log } from '../ui-kit.js';
import { update } from '../store.js';

const INCIDENT_LIMIT = 40;

// Answers the new incident's id.
export function addIncident(level, message) {
  return update('incidents', (s) => {
    s.incidentsAdded += 1;
    s.incidentTimeline.unshift({ id: s.incidentsAdded, level, message: String(message), at: Date.now() });
    if (s.incidentTimeline.length > INCIDENT_LIMIT) s.incidentTimeline.length = INCIDENT_LIMIT;
    return s.incidentsAdded;
  });
}

// A later word on the same event: the incident keeps its place and time.
export function reviseIncident(id, message) {
  update('incidents', (s) => {
    const incident = s.incidentTimeline.find((i) => i.id === id);
    if (incident) incident.message = String(message);
  });
}

export async function clearIncidentTimeline() {
  update('incidents', (s) => { s.incidentTimeline = []; });
  log('Incident timeline cleared', 'ok');
}
