// Scene actions and the selection: the page's copy of the scenes read from
// the native side, switching, adding, renaming, deleting and duplicating
// scenes, and selecting sources. The native side holds the only real scenes;
// the page reads the whole list again after any change to them (get_scenes),
// also after a failed one, and at start-up or after a failed switch or delete
// marks the stored active scene (get_active_scene). Switches go one at a time;
// the scene clicked last while one runs is switched to after it.
import { invoke, invokeOutlasting, DEFAULT_TIMEOUT_MS } from '../bridge.js';
import { log, errorText } from '../ui-kit.js';
import { read, update, writeUnshown } from '../store.js';
import { activeSources } from '../selectors.js';

export function clearSelection(s) {
  s.selectedSourceId = null;
  s.selectedSourceIds = [];
  s.selectedSourceName = null;
  s.selectedSourceKind = null;
}

// Selects the source (by id, of the active scene) alone; the name and kind
// come from the page's copy, else the given fallbacks.
export function selectOnly(s, sourceId, fallbackName = null, fallbackKind = null) {
  const source = activeSources(s).find((x) => x.id === sourceId) || null;
  s.selectedSourceId = sourceId;
  s.selectedSourceIds = sourceId ? [sourceId] : [];
  s.selectedSourceName = source ? source.name : fallbackName;
  s.selectedSourceKind = source ? source.kind : fallbackKind;
}

// The scene the native side stores as active; null when it names none or
// cannot be read (the page then takes the first scene).
async function storedActiveSceneId() {
  try {
    const id = await invoke('get_active_scene');
    return typeof id === 'string' ? id : null;
  } catch (err) {
    log(`Active scene unknown, taking the first: ${errorText(err)}`, 'warn');
    return null;
  }
}

// `takeStored` marks the scene the native side stores as active whatever the
// page marks (and fails when that cannot be read).
export async function refreshScenes({ takeStored = false } = {}) {
  // A page without an active scene (at start-up) marks the one the native
  // side is on, not simply the first.
  const askStored = read().activeSceneId === null;
  const [scenes, stored] = await Promise.all([invoke('get_scenes'),
    takeStored ? invoke('get_active_scene') : (askStored ? storedActiveSceneId() : null)]);
  update(['scenes', 'selection'], (s) => {
    s.scenes = Array.isArray(scenes) ? scenes : [];
    const held = takeStored && typeof stored === 'string' && s.scenes.find((scene) => scene.id === stored);
    if (held && held.id !== s.activeSceneId) {
      s.activeSceneId = held.id;
      clearSelection(s);
    } else if (!s.scenes.some((scene) => scene.id === s.activeSceneId)) {
      const storedScene = stored !== null && s.scenes.find((scene) => scene.id === stored);
      s.activeSceneId = storedScene ? storedScene.id : (s.scenes[0] ? s.scenes[0].id : null);
    }
    const ids = new Set(activeSources(s).map((source) => source.id));
    s.selectedSourceIds = s.selectedSourceIds.filter((id) => ids.has(id));
    if (!ids.has(s.selectedSourceId)) s.selectedSourceId = s.selectedSourceIds[0] || null;
    // The selected source's name and kind as read (a rename the page did not take may be stored).
    const selected = activeSources(s).find((source) => source.id === s.selectedSourceId);
    if (selected) {
      s.selectedSourceName = selected.name;
      s.selectedSourceKind = selected.kind;
    }
  });
}

// A change whose call failed: the native side may have stored it before the
// step that failed (its save, or the engine's, which then keeps the change and
// puts it on air by itself later), or refused it before storing anything. The
// page shows what the native side now holds, read back (`activeScene`: with the
// active scene it stores); only when that cannot be read does `undo(s)` put the
// page's own state before the change back. The failure goes on to the caller.
export async function readBackAfterFailure(change, { activeScene = false, undo = null } = {}) {
  try {
    return await change();
  } catch (failure) {
    try {
      await refreshScenes({ takeStored: activeScene });
    } catch (err) {
      log(`Scenes not read back: ${errorText(err)}`, 'warn');
      if (undo) update(['scenes', 'selection'], undo);
    }
    throw failure;
  }
}

// A change to the scenes (an add, a source's new configuration or capture
// target) whose answer is late: the page says it still waits and reads the
// scenes back meanwhile, so that what the native side has made shows; the
// answer is still taken when it comes.
export function invokeChangingScenes(cmd, args, what) {
  return invokeOutlasting(cmd, args, DEFAULT_TIMEOUT_MS, async () => {
    log(`${what}: no answer yet; still waiting for it`, 'warn');
    try {
      await refreshScenes();
    } catch (err) {
      // the answer, when it comes, reads them again
    }
  });
}

// ---------------------------------------------------------------------------
// Selection

export function selectSource(sourceId, { additive = false, toggle = false } = {}) {
  if (!activeSources(read()).some((source) => source.id === sourceId)) return;
  const name = update('selection', (s) => {
    let primary = sourceId;
    if (toggle) {
      if (s.selectedSourceIds.includes(sourceId)) {
        s.selectedSourceIds = s.selectedSourceIds.filter((id) => id !== sourceId);
        primary = s.selectedSourceIds[0] || null;
      } else {
        s.selectedSourceIds = [...s.selectedSourceIds, sourceId];
      }
    } else if (additive) {
      if (!s.selectedSourceIds.includes(sourceId)) s.selectedSourceIds = [...s.selectedSourceIds, sourceId];
    } else {
      s.selectedSourceIds = [sourceId];
    }
    s.selectedSourceId = primary;
    const source = activeSources(s).find((x) => x.id === primary) || null;
    s.selectedSourceName = source ? source.name : 'None';
    s.selectedSourceKind = source ? source.kind : null;
    return s.selectedSourceName;
  });
  log(`Source selected: ${name}`, 'ok');
}

// ---------------------------------------------------------------------------
// Scenes

// The scene clicked while a switch runs, with the promise its click waits on:
// only the latest is kept (an earlier one is settled as overtaken), and it is
// switched to once the running switch has been answered.
let queuedSwitch = null;

// One switch in flight at a time. A click while one runs is not dropped: the
// last scene clicked is the one the studio ends on. The chip of the running
// switch shows as active meanwhile; a waiting one shows nothing until its own
// switch starts.
export function setActiveScene(sceneId) {
  if (read().switchingScene) {
    if (queuedSwitch) queuedSwitch.resolve();
    return new Promise((resolve, reject) => {
      queuedSwitch = { sceneId, resolve, reject };
    });
  }
  writeUnshown((s) => { s.switchingScene = true; });
  return startSwitch(sceneId);
}

// Runs one switch; once it is answered, the next is taken.
function startSwitch(sceneId) {
  const running = switchOnce(sceneId);
  running.finally(takeQueuedSwitch).catch(() => {});
  return running;
}

// After an answer: the scene clicked meanwhile, if any, else the switching ends.
function takeQueuedSwitch() {
  const next = queuedSwitch;
  queuedSwitch = null;
  if (!next) {
    writeUnshown((s) => { s.switchingScene = false; });
    return;
  }
  startSwitch(next.sceneId).then(next.resolve, next.reject);
}

// A switch to the scene, unless the page already shows it active (also after
// a read-back of the one before).
async function switchOnce(sceneId) {
  const previous = read().activeSceneId;
  if (sceneId === previous) return;
  update(['scenes', 'selection'], (s) => {
    s.activeSceneId = sceneId;
    clearSelection(s);
  });
  await readBackAfterFailure(() => invoke('set_active_scene', { sceneId }), {
    activeScene: true, undo: (s) => { s.activeSceneId = previous; },
  });
  log(`Scene active: ${sceneId}`, 'ok');
}

export async function addScene() {
  const id = await invoke('create_scene', { name: `Scene ${read().scenes.length + 1}` });
  await refreshScenes();
  await setActiveScene(id);
  log(`Scene created: ${id}`, 'ok');
}

export async function ensureScene() {
  const current = read().activeSceneId;
  if (current) return current;
  const id = await invoke('create_scene', { name: 'Scene 1' });
  // The scenes are read next, and drawn then.
  writeUnshown((s) => { s.activeSceneId = id; });
  await refreshScenes();
  return id;
}

// `ask` puts the question to the user (the window's prompt by default).
export async function renameScene(sceneId, ask = (question, value) => window.prompt(question, value)) {
  const scene = read().scenes.find((x) => x.id === sceneId);
  const answer = ask('Scene name', scene ? scene.name : 'Scene');
  if (!answer) return;
  await readBackAfterFailure(() => invoke('rename_scene', { sceneId, newName: answer }));
  await refreshScenes();
  log(`Scene renamed to '${answer}'`, 'ok');
}

export async function deleteScene(sceneId) {
  if (!(await window.confirm('Delete this scene?'))) return;
  await readBackAfterFailure(() => invoke('delete_scene', { sceneId }), { activeScene: true });
  await refreshScenes();
  log(`Scene removed: ${sceneId}`, 'ok');
}

export async function duplicateScene(sceneId) {
  const copyId = await invoke('duplicate_scene', { sceneId });
  await refreshScenes();
  await setActiveScene(copyId);
  log('Scene duplicated', 'ok');
}
