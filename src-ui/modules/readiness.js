// Readiness, stream health and incidents: the readiness checklist, the
// workflow phase, the guardrail banner and the incident timeline.


export function renderIncidentTimeline() {}
export function refreshExperienceUi() {}
export function renderReadiness() {}
export function currentUxStreamSnapshot() {}
export function addIncident() {}
export async function clearIncidentTimeline() {}
