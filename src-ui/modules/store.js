// The page's state: one record, written only through update(topic, fn). Every
// reader gets it read-only (a write through a read view throws); after an
// update the subscribers of its topics run, in the order they subscribed.
// Topics name what changed ("scenes", "sources", "selection", "routing",
// "inspector", "layout", "devices", "stream", "health", "preview", ...);
// which view redraws on which topic is wired in app.js alone. read() gives
// the live read-only view, snapshot() a copy: the page tests' way in (they
// write only through update).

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
    lastAutoDiagAt: 0,
    noSourceIncidentFired: false,
    // whether the last polled status was live, whether the user asked the
    // stream to end, and whether a stream ended on its own unanswered
    streamWatch: { polledLive: false, stopRequested: false, endedUnexpectedly: false },
    incidentTimeline: [],
    // the stats poll and the profiler
    stats: null,  // {perf, status, scores} of the last poll drawn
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

// Runs fn with the writable state, then the subscribers of the topic (one
// name or a list of names) with the read view. Returns what fn returns.
export function update(topic, fn) {
  const result = fn ? fn(state) : undefined;
  const topics = Array.isArray(topic) ? topic : [topic];
  const due = new Set();
  for (const t of topics) for (const listener of listeners.get(t) || []) due.add(listener);
  const current = read();
  for (const listener of due) listener(current, topics);
  return result;
}

// Calls fn(state, topics) after every update of the topic (or of one of a list).
export function subscribe(topic, fn) {
  for (const t of Array.isArray(topic) ? topic : [topic]) {
    if (!listeners.has(t)) listeners.set(t, []);
    listeners.get(t).push(fn);
  }
}
