// Filter block view: the filter list of the selected visual source (enable
// box, order buttons, remove) and the editor's parameter panes with the
// texts of their fields.
import { els, show, hide, icon } from '../ui-kit.js';
import { selectedSource } from '../selectors.js';
import { FILTER_KINDS, filterKindOf } from '../tables/filter-kinds.js';

// `intents.onMove(sourceId, filterId, direction)` and
// `intents.onChoose(sourceId, filterId)` are a row's order buttons and click.
export function renderFilters(s, intents) {
  const source = selectedSource(s);
  if (!source || source.kind === 'audio_input') return;
  const filters = Array.isArray(source.filters) ? source.filters : [];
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
  filters.forEach((filter, index) => list.append(filterRow(s, source, filter, index, filters.length, intents)));
}

function filterRow(s, source, filter, index, count, intents) {
  const row = document.createElement('div');
  row.className = filter.id === s.selectedFilterId ? 'filter-item selected' : 'filter-item';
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
    ['up', 'up', 'Apply earlier', index === 0], ['down', 'down', 'Apply later', index === count - 1]]) {
    const move = document.createElement('button');
    move.className = 'filter-move';
    move.append(icon(text));
    move.title = title;
    move.setAttribute('aria-label', title);
    move.disabled = disabled;
    move.dataset.fid = filter.id;
    move.dataset.move = direction;
    move.addEventListener('click', () => intents.onMove(source.id, filter.id, direction));
    row.append(move);
  }
  const remove = document.createElement('button');
  remove.className = 'filter-remove';
  remove.append(icon('close'));
  remove.title = 'Remove filter';
  remove.setAttribute('aria-label', 'Remove filter');
  remove.dataset.fid = filter.id;
  remove.dataset.remove = '1';
  row.append(remove);
  row.addEventListener('click', (e) => {
    if (e.target.closest('label, button')) return;
    intents.onChoose(source.id, filter.id);
  });
  return row;
}

// The editor panel: the pane of the chosen kind, or hidden when none is chosen.
export function renderFilterPane(s) {
  if (s.filterPane === null) {
    hide(els.filterConfigPanel);
    return;
  }
  show(els.filterConfigPanel);
  for (const kind of FILTER_KINDS) {
    if (kind.type === s.filterPane) show(els[kind.pane], 'flex');
    else hide(els[kind.pane]);
  }
}

// The chosen filter's values into its pane's fields, and its kind into the list.
export function fillFilter(s) {
  const filter = s.filterFill;
  const type = filter && filter.kind ? filter.kind.type : null;
  const kind = filterKindOf(type);
  if (!kind) return;
  for (const field of kind.fields) {
    const value = filter.kind[field.key];
    const missing = value === undefined || value === null || (field.parse === 'color' && value === '');
    els[field.control].value = String(missing ? field.fallback : value);
  }
  els.filterKindSelect.value = type;
}

// The editor's kind and the texts of every pane's fields.
export function readFilterFields() {
  const values = {};
  for (const kind of FILTER_KINDS) {
    for (const field of kind.fields) {
      const el = els[field.control];
      values[field.control] = el ? String(el.value ?? '') : '';
    }
  }
  return { type: els.filterKindSelect ? els.filterKindSelect.value : null, values };
}
