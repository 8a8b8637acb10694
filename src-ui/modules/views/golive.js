// Go live view: the platform picker, the destination fields (the shown key
// and address, and the stored label, address and key they carry into), the
// key's shown / hidden state, the address a move while live could not take,
// the output quality panel and the target check's result. While the key is
// hidden, a picture over the address field shows the credentials it carries
// masked (as the native side masks the stored address, where it masks more:
// addressShownMasked), except while the field has focus; the field itself always holds
// the address as typed, and that is what is read.
import { els, show, hide, icon, writeText } from '../ui-kit.js';
import { STREAM_PLATFORMS, platformById, encoderLabel, addressShownMasked } from '../tables/stream.js';

// The fields of the destination, by the name the page state gives each.
const DESTINATION_FIELDS = {
  label: 'rtmpLabel', url: 'rtmpUrl', key: 'streamKey', keyVisible: 'streamKeyVisible', urlVisible: 'streamUrlVisible',
};

// One button per platform; `onSelect(platformId)` is a button's click.
export function initPlatformPicker(onSelect) {
  if (!els.platformGrid) return;
  els.platformGrid.replaceChildren();
  for (const platform of STREAM_PLATFORMS) {
    const button = document.createElement('button');
    button.className = 'platform-btn';
    button.dataset.pid = platform.id;
    button.textContent = platform.label;
    button.addEventListener('click', () => onSelect(platform.id));
    els.platformGrid.append(button);
  }
}

export function renderPlatform(s) {
  const platform = platformById(s.selectedPlatformId);
  if (!platform) return;
  for (const button of els.platformGrid?.querySelectorAll('.platform-btn') || []) {
    button.classList.toggle('active', button.dataset.pid === platform.id);
  }
  show(els.streamDestConfig, 'flex');
  if (platform.customUrl) show(els.streamIngestRow, 'flex');
  else hide(els.streamIngestRow);
  if (platform.keyUrl) {
    els.streamGetKeyLink.href = platform.keyUrl;
    show(els.streamGetKeyLink, 'inline');
  } else {
    hide(els.streamGetKeyLink);
  }
}

// The fields take the page's texts; a field that holds its text already is
// left alone (so that typing in it is not disturbed).
// The address field always holds the address itself, and is a plain text
// field for every press and key. While it has no focus and the key is
// hidden, the picture over it shows the address with its credentials masked
// (presses go through the picture to the field, whose text is the same as
// before, so the browser places the caret and the selection in it as in any
// field); with focus the picture goes and the field's own text shows.
export function renderAddressField(s) {
  const el = els.streamUrlVisible;
  if (!el) return;
  const address = s.destination.urlVisible;
  if (el.value !== address) el.value = address;
  const masked = addressShownMasked(address, s.shownAddress);
  const picture = s.streamKeyHidden && document.activeElement !== el && masked !== address;
  // The picture shows the address from its start: the text under it starts there too.
  if (picture) el.scrollLeft = 0;
  if (els.streamUrlMask) writeText(els.streamUrlMask, picture ? masked : '');
  if (els.streamUrlWrap) els.streamUrlWrap.classList.toggle('masked', picture);
}

export function renderDestination(s) {
  for (const [name, id] of Object.entries(DESTINATION_FIELDS)) {
    const el = els[id];
    if (name === 'urlVisible') renderAddressField(s);
    else if (el && el.value !== s.destination[name]) el.value = s.destination[name];
  }
  if (els.streamKeyNote) {
    els.streamKeyNote.textContent = s.streamKeyNote;
    if (s.streamKeyNote) show(els.streamKeyNote);
    else hide(els.streamKeyNote);
  }
}

// A move while live that failed: the address field is marked as not applied
// and the note under it names the address still in use.
export function renderAddressRefused(s) {
  const refused = s.addressRefused;
  const text = refused ? `Not applied: ${addressShownMasked(refused.url, s.shownAddress)} failed. The stream goes on to `
    + `${refused.inUse || 'the address in use'}.` : '';
  const field = els.streamUrlVisible;
  if (field) {
    field.classList.toggle('not-applied', Boolean(refused));
    if (refused) field.setAttribute('aria-invalid', 'true');
    else field.removeAttribute('aria-invalid');
    if (field.title !== text) field.title = text;
  }
  const note = els.streamUrlNote;
  if (!note) return;
  writeText(note, text);
  if (refused) show(note);
  else hide(note);
}

export function readDestination() {
  const texts = {};
  for (const [name, id] of Object.entries(DESTINATION_FIELDS)) texts[name] = els[id] ? els[id].value : '';
  return texts;
}

// The name of the destination field an element is, or null.
export function destinationFieldOf(el) {
  const entry = Object.entries(DESTINATION_FIELDS).find(([, id]) => els[id] === el);
  return entry ? entry[0] : null;
}

export function renderKeyHidden(s) {
  const hidden = s.streamKeyHidden;
  if (els.streamKeyVisible) els.streamKeyVisible.type = hidden ? 'password' : 'text';
  if (els.btnToggleKeyVis) els.btnToggleKeyVis.replaceChildren(icon(hidden ? 'eye' : 'eye-off'));
  renderAddressField(s);
}

export function renderOutputPanel(s) {
  const preset = s.outputPreset || 'mid';
  for (const button of document.querySelectorAll('.quality-btn[data-q]')) {
    button.classList.toggle('active', button.dataset.q === preset);
  }
  els.outputInfo.textContent = s.detectedEncoder === null ? 'Encoder: detecting…' : `Encoder: ${encoderLabel(s.detectedEncoder)}`;
}

export function renderStreamTest(s) {
  els.streamTestResult.value = s.streamTestResult;
}
