// Scene bar view: a chip per scene (its F-key, its name, duplicate and
// delete), the active scene's pill and the empty-state prompt. Names come
// from outside and are written as text.
import { els, show, hide, dataButton } from '../ui-kit.js';
import { activeScene } from '../selectors.js';

const SCENE_KEY_LABELS = 12;


function sceneChip(s, scene, index) {
  const chip = document.createElement('div');
  chip.className = scene.id === s.activeSceneId ? 'scene-chip active' : 'scene-chip';
  chip.dataset.id = scene.id;
  chip.title = 'Click to switch · Double-click to rename';
  const key = document.createElement('span');
  key.className = 'scene-chip-key';
  key.textContent = index < SCENE_KEY_LABELS ? `F${index + 1}` : '';
  const name = document.createElement('span');
  name.className = 'scene-chip-name';
  name.textContent = scene.name;
  chip.append(key, name,
    dataButton('scene-chip-dup', { sceneDup: scene.id }, 'Duplicate scene', '⊕'),
    dataButton('scene-chip-del', { sceneDelete: scene.id }, 'Delete scene', '×'));
  return chip;
}

export function renderScenes(s) {
  els.sceneBar.replaceChildren(...s.scenes.map((scene, index) => sceneChip(s, scene, index)));
  const current = activeScene(s);
  els.activeScenePill.textContent = current ? current.name : 'No Scene';
  if (s.scenes.length) hide(els.emptyStatePrompt);
  else show(els.emptyStatePrompt, 'flex');
}
