// Show builder view: the "Quick Start" dialog, shown when asked for or while
// no scene has picture content, each preset card with what it stores only
// and what it will miss on this machine.
import { els } from '../ui-kit.js';
import { builderShown, presetReadiness } from '../selectors.js';
import { storedOnlyLayers, storedOnlyNote } from '../tables/show-plans.js';

// Replaces (or removes) the card's child list of the given class.
function setCardList(card, className, items) {
  let list = card.querySelector(`:scope > .${className}`);
  if (!items.length) {
    if (list) list.remove();
    return;
  }
  if (!list) {
    list = document.createElement('ul');
    list.className = className;
  }
  list.replaceChildren(...items.map((item) => {
    const li = document.createElement('li');
    li.textContent = item;
    return li;
  }));
  card.append(list);
}

export function renderShowBuilder(s) {
  const overlay = els.showBuilder;
  if (!overlay) return;
  const shown = builderShown(s);
  overlay.classList.toggle('hidden', !shown);
  if (els.btnQuickStart) els.btnQuickStart.textContent = shown ? 'Hide Builder' : 'Quick Start';
  if (!shown) return;
  for (const card of overlay.querySelectorAll('.preset-card[data-preset]')) {
    const id = card.dataset.preset;
    const warnings = presetReadiness(s, id);
    card.disabled = s.applyingPreset;
    card.classList.toggle('preset-last-used', id === s.chosenPreset);
    card.classList.toggle('preset-warn', warnings.length > 0);
    const stored = storedOnlyLayers(s, id);
    setCardList(card, 'preset-stored', stored.length ? [storedOnlyNote(stored)] : []);
    setCardList(card, 'preset-hint', warnings);  // the warnings stay the card's last child
  }
}
