// Companion service panel: live chat and alerts of the companion service.


export function toggleMarlowixConfig() {}
export function dismissAlertPopover() {}
export async function marlowixConnect() {}

export function startMarlowixPolling() {}
