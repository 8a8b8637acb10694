// Video filter actions of the selected visual source: adding, editing,
// switching, reordering and removing filters, and the filter chosen for the
// editor. The kind and its values come from the editor's fields. After each
// change, also a failed one, the scenes are read back.
import { invoke } from '../bridge.js';
import { log, showError } from '../ui-kit.js';
import { read, update } from '../store.js';
import { activeScene } from '../selectors.js';
import { filterKindOf } from '../tables/filter-kinds.js';
import { readBackAfterFailure, refreshScenes } from './scenes.js';

function sourceOfScene(s, sourceId) {
  const scene = activeScene(s);
  return (scene && (scene.sources || []).find((x) => x.id === sourceId)) || null;
}

// The filter kind of the editor's fields: {type, values: {control id: text}}.
export function buildFilterKind(fields) {
  const kind = filterKindOf(fields ? fields.type : null);
  if (!kind) return { type: 'blur', radius: 4 };
  const built = { type: kind.type };
  for (const field of kind.fields) {
    const text = String((fields.values || {})[field.control] ?? '').trim();
    if (text === '') built[field.key] = field.fallback;
    else if (field.parse === 'color') built[field.key] = text;
    else if (field.parse === 'whole') built[field.key] = Number.parseInt(text, 10);
    else built[field.key] = Number.parseFloat(text);
  }
  return built;
}

// A row clicked: the editor opens on the filter's values.
export function chooseFilter(sourceId, filterId) {
  update(['filters', 'filterFill'], (s) => {
    const source = sourceOfScene(s, sourceId);
    const filter = source && (source.filters || []).find((f) => f.id === filterId);
    s.selectedFilterId = filterId;
    s.filterFill = filter || null;
    s.filterPane = filter && filter.kind ? filter.kind.type : null;
  });
}

// The kind list changed: its pane is shown.
export function chooseFilterKind(type) {
  update('filterPane', (s) => { s.filterPane = type; });
}

export async function addSourceFilter(fields) {
  const now = read();
  if (!now.selectedSourceId) {
    log('Select a source first', 'warn');
    showError('No filter added: choose a source in the list first');
    return;
  }
  if (!activeScene(now)) return;
  const sourceId = now.selectedSourceId;
  const type = fields.type || 'blur';
  const name = filterKindOf(type) ? filterKindOf(type).label : type;
  const id = await readBackAfterFailure(() => invoke('add_source_filter', {
    sceneId: now.activeSceneId, sourceId, name, kind: buildFilterKind(fields),
  }));
  log(`Filter added: ${id}`, 'ok');
  await refreshScenes();
}

// Apply changes the filter chosen in the list; without one it says so where the user looks.
const NO_FILTER_CHOSEN = 'Nothing to apply: choose a filter in the list first';

export async function applyFilterEdit(fields) {
  const now = read();
  if (!now.selectedSourceId || !now.selectedFilterId) {
    log('Select a filter to edit', 'warn');
    showError(NO_FILTER_CHOSEN);
    return;
  }
  const source = sourceOfScene(now, now.selectedSourceId);
  const filter = source && (source.filters || []).find((f) => f.id === now.selectedFilterId);
  if (!filter) {
    showError(NO_FILTER_CHOSEN);
    return;
  }
  await readBackAfterFailure(() => invoke('update_source_filter', {
    sceneId: now.activeSceneId, sourceId: source.id, filter: { ...filter, kind: buildFilterKind(fields) },
  }));
  log('Filter updated', 'ok');
  await refreshScenes();
}

export async function removeFilter(sourceId, filterId) {
  const sceneId = read().activeSceneId;
  await readBackAfterFailure(() => invoke('remove_source_filter', { sceneId, sourceId, filterId }));
  if (filterId === read().selectedFilterId) {
    update('filterPane', (s) => {
      s.selectedFilterId = null;
      s.filterPane = null;
    });
  }
  log('Filter removed', 'ok');
  await refreshScenes();
}

// The enable box of a row: the whole filter goes back with the new state.
export async function setFilterEnabled(sourceId, filterId, enabled) {
  const now = read();
  const source = sourceOfScene(now, now.selectedSourceId);
  const filter = source && source.id === sourceId && (source.filters || []).find((f) => f.id === filterId);
  if (!filter) return;
  await readBackAfterFailure(() => invoke('update_source_filter', {
    sceneId: now.activeSceneId, sourceId, filter: { ...filter, enabled: Boolean(enabled) },
  }));
  await refreshScenes();
}

// Moves a filter one place earlier ("up") or later ("down") in the order in
// which the pipeline applies them; the running output takes the new order at
// its next rebuild.
export async function moveFilter(sourceId, filterId, direction) {
  const now = read();
  const source = sourceOfScene(now, sourceId);
  const ids = ((source && source.filters) || []).map((f) => f.id);
  const from = ids.indexOf(filterId);
  const to = direction === 'up' ? from - 1 : from + 1;
  if (from < 0 || to < 0 || to >= ids.length) return;
  [ids[from], ids[to]] = [ids[to], ids[from]];
  await readBackAfterFailure(() => invoke('reorder_source_filters',
    { sceneId: now.activeSceneId, sourceId, filterIds: ids }));
  log('Filter order changed', 'ok');
  await refreshScenes();
}
