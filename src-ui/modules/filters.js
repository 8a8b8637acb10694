// Video filter editor: the filter list of the selected visual source, the
// parameter panes of the four kinds, and adding, editing, switching,
// reordering and removing filters.
import { state, els, invoke, log, show, hide, guarded } from './runtime.js';
import { activeScene, refreshScenes } from './scenes.js';

// The four kinds in the order of the kind choice: the label (also a new
// filter's name), the pane and each field with its control and default.
export const FILTER_KINDS = [
  {
    type: 'chroma_key', label: 'Chroma Key', pane: 'chromaKeyConfig', fields: [
      { key: 'color', control: 'fChromaColor', parse: 'color', fallback: '#00ff00' },
      { key: 'tolerance', control: 'fChromaTol', parse: 'number', fallback: 0.4 },
      { key: 'feather', control: 'fChromaFeather', parse: 'number', fallback: 0.1 },
    ],
  },
  {
    type: 'color_correction', label: 'Color Correction', pane: 'colorCorrConfig', fields: [
      { key: 'brightness', control: 'fBrightness', parse: 'number', fallback: 0 },
      { key: 'contrast', control: 'fContrast', parse: 'number', fallback: 1 },
      { key: 'saturation', control: 'fSaturation', parse: 'number', fallback: 1 },
      { key: 'hue_shift', control: 'fHueShift', parse: 'number', fallback: 0 },
    ],
  },
  {
    type: 'sharpen', label: 'Sharpen', pane: 'sharpenConfig', fields: [
      { key: 'strength', control: 'fSharpenStr', parse: 'number', fallback: 1 },
    ],
  },
  {
    type: 'blur', label: 'Blur', pane: 'blurConfig', fields: [
      { key: 'radius', control: 'fBlurRadius', parse: 'whole', fallback: 4 },
    ],
  },
];

const kindOf = (type) => FILTER_KINDS.find((k) => k.type === type) || null;

function selectedSourceOfScene() {
  const scene = activeScene();
  return (scene && (scene.sources || []).find((s) => s.id === state.selectedSourceId)) || null;
}

function sourceOfScene(sourceId) {
  const scene = activeScene();
  return (scene && (scene.sources || []).find((s) => s.id === sourceId)) || null;
}

// ---------------------------------------------------------------------------
// The list (the inspector calls renderFilters with the source it draws)

export function renderFilters(source) {
  const filters = (source && Array.isArray(source.filters)) ? source.filters : [];
  const list = els.filterList;
  list.replaceChildren();
  if (!filters.length) {
    const empty = document.createElement('div');
    empty.className = 'filter-empty';
    empty.style.fontSize = '12px';
    empty.textContent = 'No filters';
    list.append(empty);
    hide(els.filterConfigPanel);
    return;
  }
  filters.forEach((filter, index) => list.append(filterRow(source, filter, index, filters.length)));
}

export { renderFilters as renderFilterList };

function filterRow(source, filter, index, count) {
  const row = document.createElement('div');
  row.className = filter.id === state.selectedFilterId ? 'filter-item selected' : 'filter-item';
  row.dataset.id = filter.id;
  const label = document.createElement('label');
  const box = document.createElement('input');
  box.type = 'checkbox';
  box.checked = filter.enabled === true;
  box.dataset.fid = filter.id;
  box.dataset.enable = '1';
  label.append(box);
  const name = document.createElement('span');
  name.className = 'filter-name';
  name.textContent = filter.name || (filter.kind && filter.kind.type) || 'unknown';
  row.append(label, name);
  for (const [direction, text, title, disabled] of [
    ['up', '▲', 'Apply earlier', index === 0], ['down', '▼', 'Apply later', index === count - 1]]) {
    const move = document.createElement('button');
    move.className = 'filter-move';
    move.textContent = text;
    move.title = title;
    move.disabled = disabled;
    move.dataset.fid = filter.id;
    move.dataset.move = direction;
    move.addEventListener('click', () => guarded(moveFilter)(source.id, filter.id, direction));
    row.append(move);
  }
  const remove = document.createElement('button');
  remove.className = 'filter-remove';
  remove.textContent = '✕';
  remove.dataset.fid = filter.id;
  remove.dataset.remove = '1';
  row.append(remove);
  row.addEventListener('click', (e) => {
    if (e.target.closest('label, button')) return;
    state.selectedFilterId = filter.id;
    showFilterConfig(filter);
    renderFilters(source);
  });
  return row;
}

// ---------------------------------------------------------------------------
// The editor panel

function showOnlyPane(type) {
  show(els.filterConfigPanel);
  for (const kind of FILTER_KINDS) {
    if (kind.type === type) show(els[kind.pane], 'flex');
    else hide(els[kind.pane]);
  }
}

export function showFilterConfig(filter) {
  const type = filter && filter.kind ? filter.kind.type : null;
  showOnlyPane(type);
  const kind = kindOf(type);
  if (!kind) return;
  for (const field of kind.fields) {
    const value = filter.kind[field.key];
    const missing = value === undefined || value === null || (field.parse === 'color' && value === '');
    els[field.control].value = String(missing ? field.fallback : value);
  }
  els.filterKindSelect.value = type;
}

export function onFilterKindChange() {
  showOnlyPane(els.filterKindSelect.value);
}

function fieldValue(field) {
  const el = els[field.control];
  const text = el ? String(el.value ?? '').trim() : '';
  if (text === '') return field.fallback;
  if (field.parse === 'color') return text;
  if (field.parse === 'whole') return Number.parseInt(text, 10);
  return Number.parseFloat(text);
}

export function buildFilterKind() {
  const kind = kindOf(els.filterKindSelect ? els.filterKindSelect.value : null);
  if (!kind) return { type: 'blur', radius: 4 };
  const built = { type: kind.type };
  for (const field of kind.fields) built[field.key] = fieldValue(field);
  return built;
}

// ---------------------------------------------------------------------------
// Actions

async function refreshAndRender(sourceId) {
  await refreshScenes();
  renderFilters(sourceOfScene(sourceId));
}

export async function addSourceFilter() {
  if (!state.selectedSourceId) {
    log('Select a source first', 'warn');
    return;
  }
  if (!activeScene()) return;
  const sourceId = state.selectedSourceId;
  const type = els.filterKindSelect.value || 'blur';
  const name = kindOf(type) ? kindOf(type).label : type;
  const id = await invoke('add_source_filter', {
    sceneId: state.activeSceneId, sourceId, name, kind: buildFilterKind(),
  });
  log(`Filter added: ${id}`, 'ok');
  await refreshAndRender(sourceId);
}

export async function applyFilterEdit() {
  if (!state.selectedSourceId || !state.selectedFilterId) {
    log('Select a filter to edit', 'warn');
    return;
  }
  const source = selectedSourceOfScene();
  const filter = source && (source.filters || []).find((f) => f.id === state.selectedFilterId);
  if (!filter) return;
  await invoke('update_source_filter', {
    sceneId: state.activeSceneId, sourceId: source.id, filter: { ...filter, kind: buildFilterKind() },
  });
  log('Filter updated', 'ok');
  await refreshAndRender(source.id);
}

export async function removeFilter(sourceId, filterId) {
  await invoke('remove_source_filter', { sceneId: state.activeSceneId, sourceId, filterId });
  if (filterId === state.selectedFilterId) {
    state.selectedFilterId = null;
    hide(els.filterConfigPanel);
  }
  log('Filter removed', 'ok');
  await refreshAndRender(sourceId);
}

// The enable box of a row: the whole filter goes back with the new state.
export async function setFilterEnabled(sourceId, filterId, enabled) {
  const source = selectedSourceOfScene();
  const filter = source && source.id === sourceId && (source.filters || []).find((f) => f.id === filterId);
  if (!filter) return;
  await invoke('update_source_filter', {
    sceneId: state.activeSceneId, sourceId, filter: { ...filter, enabled: Boolean(enabled) },
  });
  await refreshAndRender(sourceId);
}

// Moves a filter one place earlier ("up") or later ("down") in the order in
// which the pipeline applies them; the running output takes the new order at
// its next rebuild.
export async function moveFilter(sourceId, filterId, direction) {
  const source = sourceOfScene(sourceId);
  const ids = ((source && source.filters) || []).map((f) => f.id);
  const from = ids.indexOf(filterId);
  const to = direction === 'up' ? from - 1 : from + 1;
  if (from < 0 || to < 0 || to >= ids.length) return;
  [ids[from], ids[to]] = [ids[to], ids[from]];
  await invoke('reorder_source_filters', { sceneId: state.activeSceneId, sourceId, filterIds: ids });
  log('Filter order changed', 'ok');
  await refreshAndRender(sourceId);
}
