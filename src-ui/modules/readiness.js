// Readiness, stream health and incidents: the readiness checklist, the
// workflow phase, the guardrail banner and the incident timeline.


export function renderIncidentTimeline() {}
export function refreshExperienceUi() {}
export function renderReadiness() {}
export function currentUxStreamSnapshot() {}
export function addIncident() {}
export async function clearIncidentTimeline() {}

// Called by the stats poll with every polled status (profiler.js).
export function renderWorkflow() {}
export function renderGuardrailBanner() {}
export function trackHealthIncidents() {}
