// The scene bar and the source list against the real native side: scenes
// made, switched, renamed, duplicated and deleted; sources of every kind
// added; selection, order, on-air toggle and removal; the stored active scene
// after a restart; outside names shown as text.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import {
  hostCallsWhen, logRowWith, logRows, openPage, startHost, statusText, until, usePages, waitForReady,
} from './harness.js';
import { startStress, startXvfb } from './services.js';

let xvfb;
// A private X server gives the native side one screen and no window.
const pages = usePages(async () => {
  xvfb = await startXvfb();
  return { env: xvfb.env };
});
after(async () => xvfb?.stop());

const native = (page, cmd, args = {}) => page.evaluate(([c, a]) => window.__ORVEX__.core.invoke(c, a), [cmd, args]);
const pageState = (page) => page.evaluate(async () => {
  const state = (await import('/modules/store.js')).snapshot();
  return JSON.parse(JSON.stringify({
    activeSceneId: state.activeSceneId, selectedSourceId: state.selectedSourceId,
    selectedSourceIds: state.selectedSourceIds, selectedSourceName: state.selectedSourceName,
    selectedSourceKind: state.selectedSourceKind,
  }));
});
const refresh = (page) => page.evaluate(async () => (await import('/modules/actions/scenes.js')).refreshScenes());

const chips = (page) => page.$$eval('#sceneBar .scene-chip', (all) => all.map((c) => ({
  id: c.dataset.id,
  key: c.querySelector('.scene-chip-key').textContent,
  name: c.querySelector('.scene-chip-name').textContent,
  active: c.classList.contains('active'),
})));
const cards = (page) => page.$$eval('#sourceList .card', (all) => all.map((c) => ({
  id: c.dataset.srcId,
  name: c.querySelector('.name').textContent,
  label: c.querySelector('.meta').textContent,
  active: c.classList.contains('active'),
  air: c.querySelector('[data-a="airToggle"]').classList.contains('on'),
})));
const logTexts = async (page) => (await logRows(page)).map((r) => `${r.level} ${r.text.replace(/^\[[^\]]*\] /, '')}`);

// Runs `fn`, waits until the log has one more row holding `logLine` (or the
// command named `call` has been dispatched, or 400 ms when neither is expected)
// and gives the commands dispatched meanwhile.
async function during(page, fn, logLine, call = null) {
  const count = async () => (await logTexts(page)).filter((t) => t.includes(logLine)).length;
  const before = logLine ? await count() : 0;
  const since = (await pages.host.calls()).length;
  await fn();
  if (logLine) {
    const end = Date.now() + 10000;
    while ((await count()) <= before) {
      if (Date.now() > end) throw new Error(`no log line "${logLine}": ${(await logTexts(page)).slice(0, 5)}`);
      await new Promise((r) => setTimeout(r, 40));
    }
  } else if (call) {
    await hostCallsWhen(pages.host, since, (calls) => calls.some((c) => c.name === call));
  } else {
    await page.waitForTimeout(400);
  }
  await page.waitForTimeout(60);
  return (await pages.host.calls()).slice(since).filter((c) => !/^get_(perf_metrics|stream_status)$/.test(c.name));
}
const names = (calls) => calls.map((c) => c.name);

// Answers the next prompts in turn: a text accepts, null dismisses.
function answerDialogs(page) {
  const answers = [];
  page.on('dialog', (d) => {
    const a = answers.length ? answers.shift() : null;
    if (a === null) d.dismiss();
    else d.accept(a);
  });
  return answers;
}

async function ready() {
  const opened = await pages.open();
  await waitForReady(opened.page);
  return opened.page;
}

// A scene of its own for a test, made active from its chip, with image sources of these names.
async function sceneWithSources(page, sceneName, sourceNames) {
  const sceneId = await native(page, 'create_scene', { name: sceneName });
  const ids = [];
  for (const name of sourceNames) ids.push(await native(page, 'add_source', { sceneId, kind: 'image', name }));
  await refresh(page);
  await during(page, () => page.click(`.scene-chip[data-id="${sceneId}"]`), `Scene active: ${sceneId}`);
  return { sceneId, ids };
}

test('scenes: made, switched, renamed, duplicated and deleted through the native side', async () => {
  const page = await ready();
  const dialogs = answerDialogs(page);
  const first = (await native(page, 'get_scenes'))[0];
  let made;
  let copy;
  const chip = (id) => `.scene-chip[data-id="${id}"]`;
  // [what, action, log line (null: none expected), check of the commands sent]
  const STEPS = [
    ['"+" makes "Scene <n+1>" and switches to it', () => page.click('#btnNewScene'), 'Scene created:',
      async (calls) => {
        const n = (await native(page, 'get_scenes')).length;
        made = calls[0].args.name === `Scene ${n}` ? (await native(page, 'get_scenes'))[n - 1].id : null;
        assert.ok(made, JSON.stringify(calls));
        assert.deepEqual(names(calls).filter((c) => c !== 'get_active_scene'),
          ['create_scene', 'get_scenes', 'set_active_scene']);
        assert.equal(calls[2].args.sceneId, made);
      }],
    ['a chip click switches', () => page.click(chip(first.id)), `Scene active: ${first.id}`,
      async (calls) => assert.deepEqual(calls.map((c) => [c.name, c.args.sceneId]), [['set_active_scene', first.id]])],
    ['the active chip sends nothing', () => page.click(chip(first.id)), null,
      async (calls) => assert.deepEqual(names(calls), [])],
    ['a double click switches, then renames as typed', () => {
      dialogs.push('  Two words ');
      return page.dblclick(`${chip(made)} .scene-chip-name`);
    }, "Scene renamed to '  Two words '", async (calls) => {
      assert.deepEqual(names(calls), ['set_active_scene', 'rename_scene', 'get_scenes']);
      assert.deepEqual(calls[1].args, { sceneId: made, newName: '  Two words ' });
    }],
    ['a cancelled or empty rename sends nothing', async () => {
      dialogs.push(null, '');
      await page.dblclick(chip(made));
      await page.waitForTimeout(700);  // two double clicks in a row would count as one
      await page.dblclick(chip(made));
    }, null, async (calls) => assert.deepEqual(names(calls), [])],
    ['duplicate copies, switches to the copy and not to the original', () => page.click(`${chip(made)} .scene-chip-dup`),
      'Scene duplicated', async (calls) => {
        assert.deepEqual(names(calls), ['duplicate_scene', 'get_scenes', 'set_active_scene']);
        copy = calls[2].args.sceneId;
        const scene = (await native(page, 'get_scenes')).find((s) => s.id === copy);
        assert.equal(scene.name, '  Two words  Copy');
      }],
    ['delete answered no sends nothing', async () => {
      // The shell's confirmation (the test host's says yes) answered no, as the user would.
      await page.evaluate(() => {
        const shellConfirm = window.confirm;
        window.confirm = (text) => {
          window.confirm = shellConfirm;
          window.__asked = text;
          return Promise.resolve(false);
        };
      });
      await page.click(`${chip(copy)} .scene-chip-del`);
      assert.equal(await page.evaluate(() => window.__asked), 'Delete this scene?');
    }, null, async (calls) => assert.deepEqual(names(calls), [])],
    ['delete answered yes removes the active scene; the page takes the first, as the native side', () => {
      return page.click(`${chip(copy)} .scene-chip-del`);
    }, () => `Scene removed: ${copy}`, async (calls) => {
      assert.deepEqual(names(calls), ['delete_scene', 'get_scenes']);
      assert.equal((await pageState(page)).activeSceneId, await native(page, 'get_active_scene'));
    }],
  ];
  for (const [what, action, logLine, check] of STEPS) {
    const calls = await during(page, action, typeof logLine === 'function' ? logLine() : logLine);
    await check(calls).catch((err) => { err.message = `${what}: ${err.message}`; throw err; });
    const scenes = await native(page, 'get_scenes');
    const { activeSceneId } = await pageState(page);
    assert.deepEqual((await chips(page)).map((c) => [c.id, c.name, c.active]),
      scenes.map((s) => [s.id, s.name, s.id === activeSceneId]), what);
    assert.equal(await page.textContent('#activeScenePill'), scenes.find((s) => s.id === activeSceneId).name, what);
  }

  // Shortcut labels F1 to F12, then none.
  while ((await native(page, 'get_scenes')).length < 13) await native(page, 'create_scene', { name: 'More' });
  await refresh(page);
  const keys = (await chips(page)).map((c) => c.key);
  assert.deepEqual(keys.slice(0, 13), [...Array.from({ length: 12 }, (_, i) => `F${i + 1}`), '']);

  // The last scene cannot go: the native refusal is the error shown.
  for (const s of (await native(page, 'get_scenes')).slice(1)) await native(page, 'delete_scene', { sceneId: s.id });
  await refresh(page);
  const only = (await chips(page))[0].id;
  await during(page, () => page.click(`${chip(only)} .scene-chip-del`), 'Cannot delete the last scene');
  assert.match(await statusText(page), /Error/);
  assert.equal((await chips(page)).length, 1);
  assert.equal(await page.$eval('#emptyStatePrompt', (e) => getComputedStyle(e).display), 'none');
});

test('scene switches: one at a time; the last scene clicked during one is switched to after it; a refused one '
  + 'puts the previous scene back', async () => {
  const page = await ready();
  const { sceneId: a } = await sceneWithSources(page, 'Switch A', ['x']);
  const more = [];
  for (const name of ['Switch B', 'Switch C', 'Switch D']) more.push(await native(page, 'create_scene', { name }));
  await refresh(page);
  const chipOf = { a, b: more[0], c: more[1], d: more[2], unknown: 'no-such-scene' };
  // Every switch is slow. The clicks of a case come in one task, so all after the first come
  // while the first switch runs, whatever the machine's load.
  await pages.host.script({ set_active_scene: { delay_ms: 300 } });
  // [what, scenes clicked in turn, switches sent, the scene the studio ends on, error logged]
  const CASES = [
    ['two more clicks: the first and the last are switched to', ['b', 'c', 'd'], ['b', 'd'], 'd'],
    ['the last click on the scene being switched to sends nothing more', ['a', 'b', 'a'], ['a'], 'a'],
    ['a switch refused: the scene clicked meanwhile still follows', ['unknown', 'c'], ['unknown', 'c'], 'c',
      'Scene not found: no-such-scene'],
  ];
  for (const [what, clicked, sent, end, error] of CASES) {
    const since = (await pages.host.calls()).length;
    const meanwhile = await page.evaluate(async (ids) => {
      const scenes = await import('/modules/actions/scenes.js');
      const { snapshot } = await import('/modules/store.js');
      for (const id of ids) {
        const chip = document.querySelector(`.scene-chip[data-id="${id}"]`);
        if (chip) chip.click();
        else scenes.setActiveScene(id).catch((err) => { window.__refused = String(err?.message ?? err); });
      }
      const active = [...document.querySelectorAll('#sceneBar .scene-chip.active')].map((x) => x.dataset.id);
      return { page: snapshot().activeSceneId, chips: active };
    }, clicked.map((k) => chipOf[k]));
    // Meanwhile only the running switch's scene shows as active.
    assert.equal(meanwhile.page, chipOf[clicked[0]], what);
    assert.deepEqual(meanwhile.chips, chipOf[clicked[0]] === 'no-such-scene' ? [] : [chipOf[clicked[0]]], what);
    await until(page, async (want) => {
      const now = (await import('/modules/store.js')).snapshot();
      return now.activeSceneId === want && !now.switchingScene;
    }, chipOf[end], { what: `${what}: the switches answered` });
    const calls = (await pages.host.calls()).slice(since).filter((x) => x.name === 'set_active_scene');
    assert.deepEqual(calls.map((x) => x.args.sceneId), sent.map((k) => chipOf[k]), what);
    assert.equal(await native(page, 'get_active_scene'), chipOf[end], what);
    assert.deepEqual((await chips(page)).filter((x) => x.active).map((x) => x.id), [chipOf[end]], what);
    if (error) assert.equal(await page.evaluate(() => window.__refused), error, what);
  }

  await pages.host.script({ set_active_scene: { error: 'engine refused the switch' } });
  const since = (await pages.host.calls()).length;
  await page.click(`.scene-chip[data-id="${chipOf.c}"] .scene-chip-name`);  // no-op: already active
  await during(page, () => page.click(`.scene-chip[data-id="${a}"]`), 'engine refused the switch');
  assert.deepEqual((await pages.host.calls()).slice(since).filter((x) => x.name === 'set_active_scene')
    .map((x) => x.args.sceneId), [a]);
  assert.equal((await pageState(page)).activeSceneId, chipOf.c);
  assert.deepEqual((await chips(page)).filter((x) => x.active).map((x) => x.id), [chipOf.c]);
  assert.match(await statusText(page), /Error: engine refused the switch/);
});

// The answer of a change the native side stored before its engine step failed
// (the stored change then goes on air by itself once the machine has room).
const NOT_ON_AIR = 'the next composition gave no picture within 10 s';
const storedThenFailed = { error: NOT_ON_AIR, after_real: true };

test('a change stored before its engine step failed shows as stored (switch, order, flags, renames, removals); one '
  + 'refused before storing puts the previous back',
  async () => {
    const page = await ready();
    const { sceneId: a } = await sceneWithSources(page, 'Kept A', []);
    const { sceneId: b, ids: [x, y] } = await sceneWithSources(page, 'Kept B', ['X', 'Y']);
    const live = { live: true, health: 'healthy', frames_sent: 900, dropped_frames: 0, fps: 30, bitrate_kbps: 2500,
      on_air_note: 'Waiting to go on air: the machine is busy' };
    await pages.host.script({ get_stream_status: { result: live }, set_active_scene: storedThenFailed });
    await during(page, () => page.click(`.scene-chip[data-id="${a}"]`), NOT_ON_AIR);
    assert.equal(await native(page, 'get_active_scene'), a);
    assert.equal((await pageState(page)).activeSceneId, a);
    assert.deepEqual((await chips(page)).filter((c) => c.active).map((c) => c.id), [a]);
    assert.equal((await logRowWith(page, NOT_ON_AIR))?.level, 'error');
    assert.equal(await statusText(page), `Error: ${NOT_ON_AIR}`);
    // Once the error gives way, the status line says the change is not on air yet.
    await page.keyboard.press('Shift');
    await until(page, () => document.getElementById('statusText').textContent
      === 'Live (healthy) · Waiting to go on air: the machine is busy', null, { what: 'the waiting note' });

    // An unknown scene is refused before anything is stored: the previous scene comes back.
    await pages.host.script({});
    const refused = await page.evaluate(async () => {
      try {
        await (await import('/modules/actions/scenes.js')).setActiveScene('no-such-scene');
        return null;
      } catch (err) {
        return String(err?.message ?? err);
      }
    });
    assert.equal(refused, 'Scene not found: no-such-scene');
    assert.equal((await pageState(page)).activeSceneId, a);
    assert.deepEqual((await chips(page)).filter((c) => c.active).map((c) => c.id), [a]);

    // The same for the order and the on-air flag of a source: the page shows what is stored.
    await during(page, () => page.click(`.scene-chip[data-id="${b}"]`), `Scene active: ${b}`);
    const stored = async () => (await native(page, 'get_scenes')).find((sc) => sc.id === b).sources;
    await pages.host.script({ reorder_sources: storedThenFailed, set_source_activation: storedThenFailed });
    await during(page, () => page.click(`.card[data-src-id="${x}"] [data-a="up"]`), NOT_ON_AIR);
    assert.deepEqual((await stored()).map((src) => src.id), [y, x]);
    assert.deepEqual((await cards(page)).map((c) => c.id), [y, x]);
    await during(page, () => page.click(`.card[data-src-id="${y}"] [data-a="airToggle"]`), NOT_ON_AIR);
    await until(page, (id) => !document.querySelector(`.card[data-src-id="${id}"] [data-a="airToggle"]`)
      .classList.contains('on'), y, { what: 'the stored flag on the card' });
    assert.equal((await stored()).find((src) => src.id === y).on_air_enabled, false);

    // Renames and removals the same.
    const dialogs = answerDialogs(page);
    await pages.host.script({ rename_source: storedThenFailed, remove_source: storedThenFailed,
      rename_scene: storedThenFailed, delete_scene: storedThenFailed });
    // [what, action, check of the page against what is stored]
    const KEPT = [
      ['a source renamed', async () => {
        await page.click(`.card[data-src-id="${x}"] .name`);
        await page.fill('#inspectorSrcLabel', 'Kept X');
        await page.press('#inspectorSrcLabel', 'Enter');
      }, async () => {
        assert.equal((await stored()).find((src) => src.id === x).name, 'Kept X');
        assert.equal((await cards(page)).find((card) => card.id === x).name, 'Kept X');
        assert.equal(await page.inputValue('#inspectorSrcLabel'), 'Kept X');
      }],
      ['a source removed', () => page.click(`.card[data-src-id="${y}"] [data-a="remove"]`), async () => {
        assert.deepEqual((await stored()).map((src) => src.id), [x]);
        assert.deepEqual((await cards(page)).map((card) => card.id), [x]);
      }],
      ['the scene renamed', () => {
        dialogs.push('Kept name');
        return page.dblclick(`.scene-chip[data-id="${b}"] .scene-chip-name`);
      }, async () => {
        assert.equal((await native(page, 'get_scenes')).find((sc) => sc.id === b).name, 'Kept name');
        assert.equal((await chips(page)).find((chip) => chip.id === b).name, 'Kept name');
      }],
      ['the active scene deleted', () => page.click(`.scene-chip[data-id="${b}"] .scene-chip-del`), async () => {
        const scenes = await native(page, 'get_scenes');
        const active = await native(page, 'get_active_scene');
        assert.ok(!scenes.some((sc) => sc.id === b));
        assert.equal((await pageState(page)).activeSceneId, active);
        assert.deepEqual((await chips(page)).map((chip) => [chip.id, chip.active]),
          scenes.map((sc) => [sc.id, sc.id === active]));
      }],
    ];
    for (const [what, action, check] of KEPT) {
      await during(page, action, NOT_ON_AIR);
      await check().catch((err) => { err.message = `${what}: ${err.message}`; throw err; });
    }
  });

test('adding sources of every kind', async () => {
  const page = await ready();
  await sceneWithSources(page, 'Adding', []);
  assert.equal(await page.textContent('#sourceList'), 'No sources yet — add one above.');
  const screens = await native(page, 'list_screens');
  assert.ok(screens.length >= 1, 'the X server gives a screen');
  const offscreen = (id) => () => page.evaluate((b) => document.getElementById(b).click(), id);
  const choose = (kind) => async () => {
    await page.selectOption('#sourceKind', kind);
    await page.click('#btnAddSource');
  };
  const noReadiness = { get_capture_readiness: { result: { screen: null, window: null } } };
  // [kind, how, scripted answers, commands after add_source (null: nothing is made), log line, check of the calls]
  const CASES = [
    ['audio_input', choose('audio_input'), {}, [], 'Source added: audio input '],
    ['image', choose('image'), {}, [], 'Source added: image '],
    ['text', choose('text'), {}, [], 'Source added: text '],
    ['browser', offscreen('btnAddBrowserQuick'), {}, ['update_source_config'], 'Source added: browser ',
      (calls) => assert.deepEqual(calls.find((c) => c.name === 'update_source_config').args.config,
        { url: 'https://example.com/', width: 1280, height: 720 })],
    ['screen', offscreen('btnAddScreenQuick'), {}, ['set_source_capture_target'], 'Source added: screen ',
      (calls) => assert.equal(calls.find((c) => c.name === 'set_source_capture_target').args.targetId, screens[0].id)],
    // No window on the X server: its readiness is not ready, which blocks window and game sources.
    ['window', choose('window'), {}, null, 'Devices: '],
    ['game', choose('game'), noReadiness, null, 'error No capturable windows are available right now.'],
    ['screen', choose('screen'), { ...noReadiness, list_screens: { result: [] } }, null,
      'error No capturable screens are available right now.'],
    ['screen', choose('screen'), { get_capture_readiness: { result: { screen: { ready: false }, window: null } } },
      null, 'Devices: '],
  ];
  for (const [kind, how, script, after, logLine, check] of CASES) {
    await pages.host.script(script);
    const before = (await cards(page)).length;
    const calls = await during(page, how, logLine.replace(/^error /, ''));
    const label = `${kind} ${JSON.stringify(script)}`;
    const sent = names(calls).filter((n) => !/^(get_scenes|get_active_scene|list_|get_capture_readiness)/.test(n));
    if (after === null) {
      assert.deepEqual(sent, [], label);
      assert.equal((await cards(page)).length, before, label);
      if (logLine.startsWith('error ')) {
        assert.ok((await logTexts(page))[0].startsWith(logLine), `${label}: ${(await logTexts(page))[0]}`);
      }
      assert.doesNotMatch(await statusText(page), /Error/, label);
      continue;
    }
    assert.deepEqual(sent, ['add_source', ...after], label);
    if (check) check(calls);
    const add = calls.find((c) => c.name === 'add_source').args;
    assert.equal(add.kind, kind, label);
    assert.match(add.name, new RegExp(`^${kind.replace('_', ' ')} ([1-9]|[1-9][0-9])$`), label);
    assert.equal(await page.inputValue('#sourceKind'), kind, `${label}: the choice follows`);
    const now = await cards(page);
    assert.equal(now.length, before + 1, label);
    const added = now[now.length - 1];
    assert.equal(added.name, add.name, label);
    assert.deepEqual(now.filter((c) => c.active).map((c) => c.id), [added.id], `${label}: the new source alone is selected`);
    assert.equal(await page.inputValue('#selectedSourceName'), add.name, label);
  }
  assert.deepEqual((await cards(page)).map((c) => c.label), ['Mic', 'Image', 'Text', 'Browser', 'Screen']);

  // A first capture target the native side refuses takes the new source out again.
  await pages.host.script({ set_source_capture_target: { error: 'Capture target is gone' } });
  const calls = await during(page, offscreen('btnAddScreenQuick'), 'Capture target is gone');
  const sent = names(calls).filter((n) => ['add_source', 'set_source_capture_target', 'remove_source'].includes(n));
  assert.deepEqual(sent, ['add_source', 'set_source_capture_target', 'remove_source']);
  const gone = calls.find((c) => c.name === 'add_source');
  const scene = (await native(page, 'get_scenes')).find((s) => s.id === gone.args.sceneId);
  assert.equal(scene.sources.length, 5, 'the refused source is not kept');
  assert.equal((await cards(page)).length, 5);
  assert.match(await statusText(page), /Error/);
});

test('a new source is scrolled into view at the end of a long list, and the list stays put otherwise', async () => {
  const page = await ready();
  await sceneWithSources(page, 'Long', Array.from({ length: 14 }, (_, i) => `Still ${i + 1}`));
  const inView = (id) => page.evaluate((srcId) => {
    const list = document.getElementById('sourceList').getBoundingClientRect();
    const card = document.querySelector(`#sourceList .card[data-src-id="${srcId}"]`).getBoundingClientRect();
    return card.top >= list.top - 1 && card.bottom <= list.bottom + 1;
  }, id);
  const scrolled = () => page.$eval('#sourceList', (l) => l.scrollTop);
  assert.equal(await scrolled(), 0);
  await page.selectOption('#sourceKind', 'text');
  await during(page, () => page.click('#btnAddSource'), 'Source added: ');
  const added = (await pageState(page)).selectedSourceId;
  assert.equal((await cards(page)).at(-1).id, added, 'the new source is last');
  assert.ok(await scrolled() > 0, 'the list scrolled');
  assert.ok(await inView(added), 'the new source is in view');
  // Scrolled back by the user, the list is not pulled to the selection again by a redraw.
  await page.$eval('#sourceList', (l) => { l.scrollTop = 0; });
  await refresh(page);
  assert.equal(await scrolled(), 0);
});

test('selection: a click, Shift adds, Ctrl toggles', async () => {
  const page = await ready();
  const { ids: [a, b, c] } = await sceneWithSources(page, 'Selecting', ['A', 'B', 'C']);
  const card = (id) => `.card[data-src-id="${id}"] .name`;
  // [card, modifier, selected ids after, primary, shown name]
  const CLICKS = [
    [a, null, [a], a, 'A'],
    [b, 'Shift', [a, b], b, 'B'],
    [a, 'Shift', [a, b], a, 'A'],
    [b, 'Control', [a], a, 'A'],
    [c, 'Control', [a, c], c, 'C'],
    [a, 'Control', [c], c, 'C'],
    [c, 'Control', [], null, 'None'],
    [b, null, [b], b, 'B'],
  ];
  for (const [id, modifier, selected, primary, shown] of CLICKS) {
    await during(page, () => page.click(card(id), { modifiers: modifier ? [modifier] : [] }), `Source selected: ${shown}`);
    const st = await pageState(page);
    const label = `${modifier || 'click'} on ${id}`;
    assert.deepEqual([st.selectedSourceIds, st.selectedSourceId], [selected, primary], label);
    assert.deepEqual((await cards(page)).filter((x) => x.active).map((x) => x.id), selected, label);
    assert.equal(await page.inputValue('#selectedSourceName'), shown, label);
  }
  // A refresh drops ids that left the scene; a switch clears the selection.
  await page.click(card(c), { modifiers: ['Shift'] });
  await native(page, 'remove_source', { sceneId: (await pageState(page)).activeSceneId, sourceId: b });
  await refresh(page);
  assert.deepEqual(((await pageState(page)).selectedSourceIds), [c]);
  assert.equal((await pageState(page)).selectedSourceId, c);
  await sceneWithSources(page, 'Elsewhere', []);
  assert.deepEqual(((await pageState(page)).selectedSourceIds), []);
});

test('look-ups: visual sources, programme content, the kind of a new source', async () => {
  const page = await ready();
  await page.selectOption('#sourceKind', 'text');
  const got = await page.evaluate(async () => {
    const m = { ...(await import('/modules/selectors.js')), ...(await import('/modules/actions/sources.js')) };
    const { chosenKind } = await import('/modules/views/source-list.js');
    const scene = (...sources) => ({ id: 'x', name: 'x', sources });
    return {
      content: [
        scene({ visible: true }), scene({ visible: true, on_air_enabled: false }),
        scene({ visible: false, on_air_enabled: true }), scene(), null,
      ].map(m.sceneHasProgramContent),
      visual: [{ kind: 'audio_input' }, { kind: 'text' }, { kind: 'made_up' }, null].map(m.isVisualSource),
      kinds: ['camera', 'audio_input', 'bogus', undefined].map((k) => m.normalizeSourceKind(k, chosenKind())),
    };
  });
  assert.deepEqual(got, {
    content: [true, false, false, false, false],
    visual: [false, true, true, false],
    kinds: ['camera', 'audio_input', 'text', 'text'],
  });
});

test('order: card buttons and brackets move a source by the native side\'s answer', async () => {
  const page = await ready();
  const { sceneId, ids: [a, b, c] } = await sceneWithSources(page, 'Ordering', ['A', 'B', 'C']);
  const button = (id, action) => () => page.click(`.card[data-src-id="${id}"] [data-a="${action}"]`);
  const key = (id, k) => async () => {
    await page.click(`.card[data-src-id="${id}"] .name`);
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press(k);
  };
  // [what, action, order afterwards, bottom to top (null: no command)]
  const MOVES = [
    ['▲ on the top card', button(c, 'up'), null],
    ['▼ on the bottom card', button(a, 'down'), null],
    ['▲ on A', button(a, 'up'), [b, a, c]],
    ['▼ on C', button(c, 'down'), [b, c, a]],
    ['"]" on C', key(c, ']'), [b, a, c]],
    ['Shift+"]" on B', key(b, 'Shift+BracketRight'), [a, c, b]],
    ['Shift+"]" on B at the top', key(b, 'Shift+BracketRight'), null],
    ['Shift+"[" on B', key(b, 'Shift+BracketLeft'), [b, a, c]],
    ['"[" on B at the bottom', key(b, 'BracketLeft'), null],
  ];
  for (const [what, action, order] of MOVES) {
    const before = (await cards(page)).map((x) => x.id);
    const calls = (await during(page, action, order ? 'Source order updated' : null))
      .filter((x) => x.name === 'reorder_sources');
    if (!order) {
      assert.deepEqual(calls, [], what);
      assert.deepEqual((await cards(page)).map((x) => x.id), before, what);
      continue;
    }
    assert.deepEqual(calls.map((x) => x.args), [{ sceneId, orderedIds: order }], what);
    assert.deepEqual((await cards(page)).map((x) => x.id), order, what);
    const stored = (await native(page, 'get_scenes')).find((s) => s.id === sceneId).sources.map((s) => s.id);
    assert.deepEqual(stored, order, `${what}: the native side holds the same order`);
  }
  await pages.host.script({ reorder_sources: { error: 'order refused' } });
  await during(page, button(b, 'up'), 'order refused');
  assert.deepEqual((await cards(page)).map((x) => x.id), [b, a, c], 'a refused order changes nothing on the page');
});

test('on air: AIR and the digits flip only the on-air flag; a refusal puts it back; ✕ removes', async () => {
  const page = await ready();
  const { sceneId, ids: [a, b] } = await sceneWithSources(page, 'On air', ['A', 'B']);
  await native(page, 'set_source_activation', { sourceId: b, previewEnabled: false, onAirEnabled: true });
  await refresh(page);
  const flags = async (id) => {
    const s = (await native(page, 'get_scenes')).find((x) => x.id === sceneId).sources.find((x) => x.id === id);
    return [s.preview_enabled, s.on_air_enabled];
  };
  const air = (id) => () => page.click(`.card[data-src-id="${id}"] [data-a="airToggle"]`);
  const digit = (d) => async () => {
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press(d);
  };
  // [what, action, source, flags sent and stored afterwards: [preview, on air]]
  const TOGGLES = [
    ['AIR on A', air(a), a, [true, false]],
    ['AIR on A again', air(a), a, [true, true]],
    ['AIR on B keeps its preview off', air(b), b, [false, false]],
    ['digit 2', digit('2'), b, [false, true]],
    ['digit 1', digit('1'), a, [true, false]],
  ];
  for (const [what, action, id, [preview, onAir]] of TOGGLES) {
    const calls = (await during(page, action, null, 'set_source_activation'))
      .filter((x) => x.name === 'set_source_activation');
    assert.deepEqual(calls.map((x) => x.args), [{ sourceId: id, previewEnabled: preview, onAirEnabled: onAir }], what);
    // The call is seen once it is dispatched; it is stored once the engine has
    // shown the change (a new composition can take a moment to go on).
    const end = Date.now() + 15000;
    while (JSON.stringify(await flags(id)) !== JSON.stringify([preview, onAir]) && Date.now() < end) {
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.deepEqual(await flags(id), [preview, onAir], what);
    assert.equal((await cards(page)).find((x) => x.id === id).air, onAir, what);
  }
  await pages.host.script({ set_source_activation: { error: 'activation refused' } });
  await during(page, air(b), 'activation refused');
  assert.equal((await cards(page)).find((x) => x.id === b).air, true, 'the refused flag is put back');
  await pages.host.script({});

  await page.click(`.card[data-src-id="${a}"] .name`);
  const calls = await during(page, () => page.click(`.card[data-src-id="${a}"] [data-a="remove"]`), `Source removed: ${a}`);
  assert.deepEqual(calls.find((x) => x.name === 'remove_source').args, { sceneId, sourceId: a });
  assert.deepEqual((await cards(page)).map((x) => x.id), [b]);
  assert.deepEqual((await native(page, 'get_scenes')).find((x) => x.id === sceneId).sources.map((x) => x.id), [b]);
  const st = await pageState(page);
  assert.deepEqual([st.selectedSourceId, st.selectedSourceIds], [null, []]);
});

test('bursts of quick presses on one source beside a busy machine: the page ends with the flags the native side holds', async (t) => {
  const page = await ready();
  const { sceneId, ids: [a] } = await sceneWithSources(page, 'Burst', ['A', 'B']);
  const stress = startStress(4);
  t.after(() => stress.stop());
  const nativeFlags = async () => {
    const s = (await native(page, 'get_scenes')).find((x) => x.id === sceneId).sources.find((x) => x.id === a);
    return [s.preview_enabled, s.on_air_enabled];
  };
  const pageFlags = () => page.evaluate(async (id) => {
    const scene = (await import('/modules/store.js')).snapshot().scenes.find((x) => x.sources.some((y) => y.id === id));
    const s = scene.sources.find((x) => x.id === id);
    const card = document.querySelector(`.card[data-src-id="${id}"] [data-a="airToggle"]`);
    return { flags: [s.preview_enabled, s.on_air_enabled], card: card.classList.contains('on') };
  }, a);
  for (const presses of [10, 7]) {
    const [preview, onAir] = await nativeFlags();
    const since = (await pages.host.calls()).length;
    await page.evaluate(() => document.activeElement.blur());
    for (let i = 0; i < presses; i += 1) await page.keyboard.press('1');
    // Settled: every press sent, and the scenes asked for again after the last.
    const calls = await hostCallsWhen(pages.host, since, (got) => {
      const last = got.map((c) => c.name).lastIndexOf('set_source_activation');
      return got.filter((c) => c.name === 'set_source_activation').length === presses
        && got.slice(last + 1).some((c) => c.name === 'get_scenes');
    }, { timeout: 90000 });
    const sent = calls.filter((c) => c.name === 'set_source_activation').map((c) => c.args);
    // In the order pressed, each with both flags as it wants them: the native side ends with the last.
    assert.deepEqual(sent, Array.from({ length: presses },
      (_, i) => ({ sourceId: a, previewEnabled: preview, onAirEnabled: i % 2 === 0 ? !onAir : onAir })), `${presses} presses`);
    const expected = [preview, presses % 2 === 1 ? !onAir : onAir];
    assert.deepEqual(await nativeFlags(), expected, `${presses} presses: the native side`);
    await until(page, async ([id, want]) => {
      const s = (await import('/modules/store.js')).snapshot().scenes.flatMap((x) => x.sources).find((x) => x.id === id);
      const card = document.querySelector(`.card[data-src-id="${id}"] [data-a="airToggle"]`);
      return s.preview_enabled === want[0] && s.on_air_enabled === want[1] && card.classList.contains('on') === want[1];
    }, [a, expected], { timeout: 30000, what: `${presses} presses: the page to show the native flags` });
    assert.deepEqual(await pageFlags(), { flags: expected, card: expected[1] });
  }
});

test('after a restart the page marks the stored active scene and leaves the engine on it', async () => {
  // The studio as it was left: the second of two scenes active.
  let page = await ready();
  const first = (await native(page, 'get_scenes'))[0].id;
  const second = await native(page, 'create_scene', { name: 'Left active' });
  await native(page, 'set_active_scene', { sceneId: second });
  const stored = readFileSync(path.join(pages.host.home, 'appdata', 'orvex', 'state.json'), 'utf8');
  assert.equal(JSON.parse(stored).active_scene_id, second);
  await pages.closePage();

  const restarted = await startHost({ appdata: { 'orvex/state.json': stored } });
  const opened = await openPage(pages.browser, restarted);
  try {
    page = opened.page;
    await waitForReady(page);
    await until(page, () => document.getElementById('logs').textContent.includes('Studio ready'));
    await page.waitForTimeout(300);
    assert.deepEqual((await chips(page)).filter((c) => c.active).map((c) => c.id), [second]);
    assert.equal(await page.textContent('#activeScenePill'), 'Left active');
    const calls = await restarted.calls();
    assert.deepEqual(calls.filter((c) => c.name === 'set_active_scene'), [], 'no switch at start-up');
    for (const c of calls.filter((x) => x.name === 'start_preview')) {
      assert.notEqual(c.args.sceneId, first, 'the preview does not move the engine to the first scene');
    }
    assert.equal(await native(page, 'get_active_scene'), second);
  } finally {
    await opened.close();
    await restarted.stop();
  }
});

test('with no scene at all: an empty bar, "No Scene", the prompt; the first source makes "Scene 1"', async () => {
  const page = await ready();
  await native(page, 'create_scene', { name: 'Saved' });  // the state file exists
  const stored = JSON.parse(readFileSync(path.join(pages.host.home, 'appdata', 'orvex', 'state.json'), 'utf8'));
  await pages.closePage();
  const empty = { ...stored, scenes: [], active_scene_id: '', studio_preview_scene_id: null, studio_mode: false };
  const restarted = await startHost({ appdata: { 'orvex/state.json': JSON.stringify(empty) } });
  // Held: a preview start would make the first scene before the empty state could be seen.
  await restarted.script({ create_scene: { hang: true } });
  const opened = await openPage(pages.browser, restarted);
  try {
    const p = opened.page;
    await waitForReady(p);
    const look = () => p.evaluate(() => ({
      chips: document.querySelectorAll('#sceneBar .scene-chip').length,
      pill: document.getElementById('activeScenePill').textContent,
      prompt: getComputedStyle(document.getElementById('emptyStatePrompt')).display,
      list: document.getElementById('sourceList').childElementCount,
    }));
    assert.deepEqual(await look(), { chips: 0, pill: 'No Scene', prompt: 'flex', list: 0 });
    await restarted.script({});
    await p.selectOption('#sourceKind', 'image');
    const since = (await restarted.calls()).length;
    await p.click('#btnAddSource');
    await until(p, () => document.getElementById('logs').textContent.includes('Source added: image'));
    const calls = (await restarted.calls()).slice(since).filter((c) => /create_scene|add_source/.test(c.name));
    assert.equal(calls[0].name, 'create_scene');
    assert.deepEqual(calls[0].args, { name: 'Scene 1' });
    const [scene] = await native(p, 'get_scenes');
    assert.equal(calls[1].args.sceneId, scene.id);
    assert.deepEqual(await look(), { chips: 1, pill: 'Scene 1', prompt: 'none', list: 1 });
    assert.deepEqual((await chips(p)).map((c) => c.active), [true]);
  } finally {
    await opened.close();
    await restarted.stop();
  }
});

test('scene and source names from outside are shown as text, never as markup', async () => {
  const page = await ready();
  const evil = '<img src=x onerror="window.__pwned=1"><b>bold</b>';
  const sceneId = await native(page, 'create_scene', { name: evil });
  await native(page, 'add_source', { sceneId, kind: 'text', name: evil });
  await native(page, 'add_source', { sceneId, kind: 'image', name: '<svg onload="window.__pwned=2"></svg>' });
  await pages.closePage();

  // A fresh page reads the names from the native side.
  const fresh = await ready();
  const dialogs = answerDialogs(fresh);
  await during(fresh, () => fresh.click(`.scene-chip[data-id="${sceneId}"]`), `Scene active: ${sceneId}`);
  await fresh.click('#sourceList .card .name');
  dialogs.push('<iframe src="javascript:window.__pwned=3"></iframe>');
  await during(fresh, () => fresh.dblclick(`.scene-chip[data-id="${sceneId}"]`), 'Scene renamed to');
  await fresh.waitForTimeout(300);
  const seen = await fresh.evaluate(() => ({
    pwned: window.__pwned,
    elements: document.querySelectorAll('#sceneBar img, #sceneBar b, #sceneBar iframe, #sourceList img, #sourceList b, '
      + '#sourceList svg:not(.icon), #sourceList .name *, #activeScenePill *, #sceneBar iframe').length,
    pill: document.getElementById('activeScenePill').textContent,
    selected: document.getElementById('selectedSourceName').value,
  }));
  assert.deepEqual(seen, {
    pwned: undefined, elements: 0, pill: '<iframe src="javascript:window.__pwned=3"></iframe>', selected: evil,
  });
  assert.deepEqual((await cards(fresh)).map((c) => c.name), [evil, '<svg onload="window.__pwned=2"></svg>']);
  assert.ok((await chips(fresh)).some((c) => c.name === '<iframe src="javascript:window.__pwned=3"></iframe>'));
});
