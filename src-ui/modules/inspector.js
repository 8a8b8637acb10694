// Source inspector and device routing: the selected source's name, capture
// target, devices and kind-specific properties.


export function renderRoutingOptions() {}
export function renderInspector() {}
export function onSourceLabelKey() {}
export async function renameSelectedSource() {}
export async function applyScreenTarget() {}
export async function applyWindowTarget() {}
export async function applyCameraDevice() {}
export async function applyAudioDevice() {}
export async function applyCameraConfig() {}
export async function applyBrowserConfig() {}
export async function applyImageConfig() {}
export async function browseImageFile() {}
export async function applyTextConfig() {}
