// Source list view: a card per source of the active scene (icon and name, the
// whole name as its tooltip; below them the kind, order, on-air and remove
// buttons), the selected source's name, and the add-source kind list. A
// card's name sits on a line of its own, cut with an ellipsis; a newly
// selected source is scrolled into view.
import { els, dataButton, icon } from '../ui-kit.js';
import { activeSources } from '../selectors.js';
import { SOURCE_META } from '../tables/source-kinds.js';

const CARD_BUTTONS = [
  ['up', 'cbtn ord', () => icon('up'), 'Move up (render higher)'],
  ['down', 'cbtn ord', () => icon('down'), 'Move down (render lower)'],
  ['airToggle', 'cbtn air', () => 'AIR', 'Toggle On Air'],
  ['remove', 'cbtn rm', () => icon('close'), 'Remove source'],
];


function sourceCard(s, source) {
  const meta = SOURCE_META[source.kind] || { icon: 'unknown', label: String(source.kind) };
  const card = document.createElement('div');
  card.className = s.selectedSourceIds.includes(source.id) ? 'card active' : 'card';
  card.dataset.srcId = source.id;
  const row = document.createElement('div');
  row.className = 'row';
  const kindIcon = document.createElement('span');
  kindIcon.className = 'src-icon';
  kindIcon.title = meta.label;
  kindIcon.append(icon(meta.icon));
  const name = document.createElement('span');
  name.className = 'name';
  name.textContent = source.name;
  name.title = source.name;
  const right = document.createElement('div');
  right.className = 'card-right';
  const label = document.createElement('span');
  label.className = 'meta';
  label.textContent = meta.label;
  for (const [action, className, content, title] of CARD_BUTTONS) {
    const on = action === 'airToggle' && source.on_air_enabled === true;
    right.append(dataButton(on ? `${className} on` : className, { a: action, id: source.id }, title, content()));
  }
  row.append(kindIcon, name);
  // The kind and the buttons on a line of their own, so that the name has the card's width.
  const sub = document.createElement('div');
  sub.className = 'row card-sub';
  sub.append(label, right);
  card.append(row, sub);
  return card;
}

// The source last brought into view: a newly selected source (a new one
// lands at the end of the list) is scrolled to once, and the list stays where
// the user scrolled it otherwise.
let revealed = null;

function revealSelected(s) {
  if (!s.selectedSourceId || s.selectedSourceId === revealed) return;
  const card = [...els.sourceList.children].find((c) => c.dataset.srcId === s.selectedSourceId);
  if (!card) return;
  revealed = s.selectedSourceId;
  card.scrollIntoView({ block: 'nearest' });
}

export function renderSources(s) {
  const sources = activeSources(s);
  els.sourceList.replaceChildren(...sources.map((source) => sourceCard(s, source)));
  revealSelected(s);
  if (!sources.length && s.activeSceneId) {
    const hint = document.createElement('div');
    hint.className = 'source-empty-hint';
    hint.textContent = 'No sources yet — add one above.';
    els.sourceList.append(hint);
  }
  els.selectedSourceName.value = s.selectedSourceName || 'None';
}

// The kind chosen in the add-source list.
export function chosenKind() {
  return els.sourceKind ? els.sourceKind.value : '';
}

export function chooseKind(kind) {
  if (els.sourceKind) els.sourceKind.value = kind;
}
