// The page's state: one record, written only through update(topic, fn). Every
// reader gets it read-only (a write through a read view throws); after an
// update the subscribers of its topics run, in the order they subscribed.
// Topics name what changed and are declared once, in TOPICS below: update and
// subscribe refuse any other name, so a misspelt topic fails where it is
// written instead of redrawing nothing. A write that no view shows (a flag an
// action reads back, a count) goes through writeUnshown, which says so where
// it is made. Which view redraws on which topic is wired in app.js alone.
// read() gives the live read-only view, snapshot() a copy: the page tests'
// way in (they write only through update).

// Every topic, with what an update of it changed.
export const TOPICS = Object.freeze({
  scenes: 'the scene list or the active scene',
  sources: 'the sources of a scene',
  selection: 'the selected sources',
  routing: 'the device choices of the selected source',
  inspector: 'the selected source\'s own values',
  layout: 'the canvas layout',
  aiControls: 'the AI buttons of the selected source',
  imagePath: 'the image the file dialog gave',
  filters: 'the selected source\'s video filters',
  filterPane: 'the filter kind whose parameter pane is open',
  filterFill: 'the filter whose values the parameter pane takes',
  devices: 'the device lists and capture readiness',
  readiness: 'the readiness checks',
  experience: 'what the workflow and readiness views derive from several parts',
  stream: 'the polled stream status',
  health: 'the stream health',
  banner: 'the guardrail banner',
  incidents: 'the incident timeline',
  preview: 'the preview and its picture',
  stats: 'the last stats poll',
  diagnostics: 'the diagnostics report',
  diagnosticsOpen: 'the diagnostics dialog opened or closed',
  diagnosticsFiles: 'the list of diagnostics files',
  diagnosticText: 'the diagnostics file shown',
  recording: 'the recording started or stopped',
  recordingClock: 'the recording clock\'s tick',
  studio: 'studio mode and its preview scene',
  hotkeys: 'the hotkey list',
  hotkeyCell: 'one hotkey cell: listening, failed or its key',
  settingsLoaded: 'the settings as loaded, for the fields',
  settings: 'the output settings',
  encoder: 'the detected encoder',
  platform: 'the chosen streaming platform',
  destination: 'the destination fields',
  keyHidden: 'the stream key shown or hidden',
  streamTest: 'the result of a target check or dry run',
  builder: 'the show builder opened or closed',
  companion: 'the companion service panel',
  chat: 'the companion chat',
  companionIds: 'the companion bot and overlay ids',
  auth: 'the sign-in status',
  tab: 'the right-hand tab',
  streamer: 'streamer mode',
});

function initialState() {
  return {
    // scenes and the selection
    scenes: [],
    activeSceneId: null,
    switchingScene: false,
    selectedSourceId: null,
    selectedSourceIds: [],
    selectedSourceName: null,
    selectedSourceKind: null,
    selectedFilterId: null,
    filterPane: null,  // the filter kind whose parameter pane is open, or null (panel hidden)
    filterFill: null,  // the filter whose values the parameter pane takes, once
    pickedImagePath: null,  // the image the file dialog gave, for the image field
    // devices and capture readiness
    screens: [],
    windows: [],
    cameras: [],
    audioInputs: [],
    audioOutputs: [],
    capturePermissionDenied: { screen: false, window: false },
    captureReadiness: { screen: null, window: null },
    captureTargetsScanned: false,
    aiSidecar: { configured: false, available: false, custom_args: false, executable: null },
    // the stream, its health and incidents
    streamLive: false,
    streamStatus: { live: false, health: 'offline' },
    lastHealth: 'offline',
    lastReconnectCount: 0,
    // The dropped frames of late (tables/readiness.js takeDrops), and the
    // output rate the running stream was started with (null until read).
    drops: { samples: [], reconnects: 0, floor: 0, recent: 0 },
    outputRate: null,
    lastAutoDiagAt: 0,
    noSourceIncidentFired: false,
    // The stream as the page knows it: `phase` none (no stream known),
    // started (a start heard, no live poll drawn yet), live (a live poll
    // drawn) or ended (its end seen, by a poll or the event: a live answer
    // then is of the ended stream until a start is heard); whether the user
    // asked it to end; whether it ended on its own unanswered (the banner),
    // with the text and id of that end's one incident; whether the end's
    // "stream:stopped" was heard; and whether the last live poll had lost the ingest.
    streamWatch: {
      phase: 'none', stopRequested: false, endedUnexpectedly: false, endText: null, endIncident: null, endHeard: false,
      ingestLost: false,
    },
    // The stats polls numbered as they are asked, and the newest number that
    // may still draw: a stream's start or end is newer than any poll asked before it.
    polls: { asked: 0, drawable: 0 },
    incidentTimeline: [],
    incidentsAdded: 0,  // the id of the newest incident
    // the stats poll and the profiler
    stats: null,  // {perf, status, scores, fps} of the last poll drawn
    lastDroppedFrames: 0,
    lastStatsAt: Date.now(),
    profiler: { emaFps: 0, emaEncodeMs: 0, emaCpu: 0 },
    diagnostics: { open: false, report: null, failure: null, loading: false, ask: 0 },
    diagnosticsFiles: null,
    diagnosticText: null,
    // preview
    previewOn: false,
    previewStarting: false,
    previewPicture: 'placeholder',  // placeholder | waiting | frames | stopped | failed
    previewFrameCount: 0,
    viewportDrag: null,  // the drag on the canvas under way, or null
    // destination and output settings
    settingsLoaded: null,  // the field values of the last settings load, for the fields
    destination: { label: '', url: '', key: '', keyVisible: '', urlVisible: '' },  // the five field texts
    savedDestination: null,  // { url, key } as the settings hold them: loaded or saved
    shownAddress: null,  // { url, text }: the native side's masked picture of the stored address, where it masks more than the rule
    addressRefused: null,  // { url, inUse }: the address a move while live could not take, and the one still in use
    streamKeyNote: '',  // what the settings say of a stored key that could not be read
    selectedPlatformId: null,
    streamKeyHidden: true,
    streamTestResult: null,
    perfMode: false,
    outputPreset: null,
    detectedEncoder: null,
    chosenPreset: null,
    // show builder
    showBuilder: false,
    builderDismissed: false,
    applyingPreset: false,
    builderTargetScan: 'idle',  // idle | running | done: the capture targets listed for this opening
    // recording, studio mode and hotkeys
    recording: false,
    recordingPath: null,
    recordingStart: null,
    studioMode: false,
    studioPreviewSceneId: null,
    hotkeys: null,
    hotkeyListeningAction: null,
    hotkeyFailedAction: null,
    // companion service
    marlowix: {
      botId: null, overlayId: null, origin: null, alertShowing: false, configShown: true, dot: null,
      chat: { placeholder: null, messages: [], fresh: 0 }, seenChatIds: new Set(),
      alert: { shown: false, type: '', user: '', detail: '' },
    },
    // sign-in: the last status drawn (drawn once one was read), and the wait
    auth: { status: { logged_in: false, user: null }, drawn: false, loading: false, words: '' },
    // page layout
    rightTab: 'output',
    streamerMode: false,
  };
}

const state = initialState();
const listeners = new Map();

// Read views: one proxy per object, so that a view read twice is the same.
const views = new WeakMap();
const refuse = () => {
  throw new TypeError('The page state is written through update()');
};
const readOnly = {
  get(target, key, receiver) {
    return view(Reflect.get(target, key, receiver));
  },
  set: refuse,
  deleteProperty: refuse,
  defineProperty: refuse,
  setPrototypeOf: refuse,
};

// A Set (the chat ids seen) is handed out as it is: it is only ever replaced.
function view(value) {
  if (value === null || typeof value !== 'object' || value instanceof Set) return value;
  let proxy = views.get(value);
  if (!proxy) {
    proxy = new Proxy(value, readOnly);
    views.set(value, proxy);
  }
  return proxy;
}

// The state, read-only.
export function read() {
  return view(state);
}

// A copy of the state that the caller may keep (tests read the page through it).
export function snapshot() {
  return structuredClone(state);
}

function checkTopics(topic, caller) {
  const topics = Array.isArray(topic) ? topic : [topic];
  for (const t of topics) {
    if (!Object.hasOwn(TOPICS, t)) throw new TypeError(`${caller}: "${t}" is no topic of the page state`);
  }
  return topics;
}

// Runs fn with the writable state, then the subscribers of the topic (one
// name or a list of names) with the read view. Returns what fn returns. A
// topic that is not declared is refused before fn runs.
export function update(topic, fn) {
  const topics = checkTopics(topic, 'update');
  const result = fn ? fn(state) : undefined;
  const due = new Set();
  for (const t of topics) for (const listener of listeners.get(t) || []) due.add(listener);
  const current = read();
  for (const listener of due) listener(current, topics);
  return result;
}

// Runs fn with the writable state and tells no one: for what no view shows
// (a flag or count that actions read back). Returns what fn returns.
export function writeUnshown(fn) {
  return fn(state);
}

// Calls fn(state, topics) after every update of the topic (or of one of a
// list); a topic that is not declared is refused.
export function subscribe(topic, fn) {
  for (const t of checkTopics(topic, 'subscribe')) {
    if (!listeners.has(t)) listeners.set(t, []);
    listeners.get(t).push(fn);
  }
}
