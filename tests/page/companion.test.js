// The companion service panel against a loopback stand-in of the service
// (routed in the browser) at the origin the stored settings name: connecting,
// chat polling and its dedupe, cap and colours, literal texts, and the alert
// popover's timings on a fake clock.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { logRows, until, usePages, waitForReady } from './harness.js';

const ORIGIN = 'http://127.0.0.1:5999';
const STATE = {
  scenes: [{ id: 's1', name: 'Main', sources: [] }],
  active_scene_id: 's1',
  settings: {
    output: { width: 1280, height: 720, fps: 30, video_bitrate: 2500, audio_bitrate: 128, encoder: 'libx264' },
    rtmp_targets: [], performance_mode: false, theme: '', marlowix_origin: ORIGIN,
  },
};
const pages = usePages({ appdata: { 'orvex/state.json': JSON.stringify(STATE) } });

// The stand-in: every request is recorded; `chat` and `alert` give the next answers
// (a function of the request, or [status, body]); `ack` may hold the acknowledgement.
function standIn() {
  const service = {
    requests: [],
    chat: () => [200, { messages: [] }],
    alert: () => [200, { event: null }],
    ack: () => [204, ''],
  };
  const cors = { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Methods': 'GET, PATCH',
    'Access-Control-Allow-Headers': 'Content-Type' };
  service.install = (page) => page.route(`${ORIGIN}/**`, async (route) => {
    const req = route.request();
    if (req.method() === 'OPTIONS') return route.fulfill({ status: 204, headers: cors });
    const url = new URL(req.url());
    const entry = { method: req.method(), path: url.pathname, query: url.search, body: req.postData(),
      headers: req.headers() };
    service.requests.push(entry);
    const handler = entry.method === 'PATCH' ? service.ack
      : url.pathname === '/api/overlay/chat-messages' ? service.chat : service.alert;
    const answer = await handler(entry);
    if (answer === 'fail') return route.abort();
    const [status, body] = answer;
    return route.fulfill({ status, headers: { ...cors, 'Content-Type': 'application/json' },
      body: typeof body === 'string' ? body : JSON.stringify(body) });
  });
  service.count = (path, method = 'GET') => service.requests.filter((r) => r.path === path && r.method === method).length;
  return service;
}
const CHAT = '/api/overlay/chat-messages';
const ALERT = '/api/overlay/alert-events';

async function openWith(service) {
  const opened = await pages.open({
    beforeLoad: async (page) => {
      await page.clock.install();
      await service.install(page);
    },
  });
  const { page } = opened;
  await waitForReady(page);
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  return page;
}

async function connect(page, bot, overlay) {
  if (await page.locator('#marlowixConfig').evaluate((el) => el.classList.contains('hidden'))) {
    await page.click('#btnMarlowixConfig');
  }
  await page.fill('#marlowixBotId', bot);
  await page.fill('#marlowixOverlayId', overlay);
  await page.click('#btnMarlowixConnect');
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function eventually(fn, what) {
  for (let end = Date.now() + 10000; Date.now() < end; await sleep(25)) if (fn()) return;
  throw new Error(`timed out waiting for ${what}`);
}
// Lets answers already under way reach the page (the page's clock stands still meanwhile).
const settle = () => sleep(300);
// Moves the page's clock on in small steps until the condition holds in the page.
async function advanceUntil(page, fn, what) {
  for (let i = 0; i < 40; i += 1) {
    if (await page.evaluate(fn)) return;
    await page.clock.runFor(250);
    await settle();
  }
  throw new Error(`the page never reached ${what}`);
}
const alertShown = () => document.getElementById('marlowixAlertPopover').classList.contains('show');

const dot = (page) => page.locator('#marlowixStatusDot').getAttribute('class');
const chatNames = (page) => page.$$eval('#marlowixChatList .marlowix-chat-name', (l) => l.map((e) => e.textContent));
const msg = (id, extra = {}) => ({ id, username: `user${id}`, message: `text ${id}`, color: '#0f0', ...extra });

test('connect with a bot id: chat polled at once and every second, deduped, capped, coloured and literal', async () => {
  const service = standIn();
  let answers = [[200, { messages: [1, 2, 3].map((i) => msg(i)) }], [200, { messages: [2, 3, 4].map((i) => msg(i)) }]];
  service.chat = () => answers.shift() || [200, { messages: [] }];
  const page = await openWith(service);
  // The settings button after a start without stored ids hides the panel on its first press.
  await page.click('#btnMarlowixConfig');
  assert.equal(await page.locator('#marlowixConfig').evaluate((el) => el.classList.contains('hidden')), true);
  const since = (await pages.host.calls()).length;
  await connect(page, '  bot 1/x ', '');
  await until(page, () => document.querySelectorAll('#marlowixChatList .marlowix-chat-msg').length === 3, null,
    { what: 'the first chat answer' });
  const saved = (await pages.host.calls()).slice(since).find((c) => c.name === 'save_settings');
  assert.equal(saved.args.settings.marlowix_bot_id, 'bot 1/x');
  assert.equal(saved.args.settings.marlowix_overlay_id, null);
  assert.equal(saved.args.settings.marlowix_origin, ORIGIN, 'the origin setting is kept');
  assert.equal(service.requests[0].query, '?botId=bot%201%2Fx&limit=50');
  assert.equal(service.requests[0].headers.cookie, undefined);
  assert.equal(await dot(page), 'marlowix-dot connected');
  assert.equal(await page.locator('#marlowixConfig').evaluate((el) => el.classList.contains('hidden')), true);
  assert.equal((await logRows(page)).find((r) => r.text.endsWith('Marlowix connected')).level, 'ok');

  await page.clock.runFor(1000);
  await until(page, () => document.querySelectorAll('#marlowixChatList .marlowix-chat-msg').length === 4);
  assert.deepEqual(await chatNames(page), ['user1', 'user2', 'user3', 'user4'], '2 and 3 are not shown twice');
  await page.clock.runFor(2000);
  await eventually(() => service.count(CHAT) === 4, 'four chat polls');
  await settle(page);
  assert.equal(service.count(CHAT), 4, 'one poll at once, then one a second');
  assert.equal(service.count(ALERT), 0, 'no alert polls without an overlay id');

  // Colours, and markup shown as text.
  answers = [[200, { messages: [
    msg(10, { color: '#f0a', username: '<b>x</b>', message: '<img src=x onerror=alert(1)>&amp;' }),
    msg(11, { color: 'red' }), msg(12, { color: '#12345678' }), msg(13, { color: undefined })] }]];
  await page.clock.runFor(1000);
  await until(page, () => document.querySelectorAll('#marlowixChatList .marlowix-chat-msg').length === 8);
  const look = await page.$$eval('#marlowixChatList .marlowix-chat-msg', (rows) => rows.slice(4).map((r) => ({
    name: r.querySelector('.marlowix-chat-name').textContent,
    text: r.querySelector('.marlowix-chat-text').textContent,
    color: getComputedStyle(r.querySelector('.marlowix-chat-name')).color,
    markup: r.querySelectorAll('b, img').length,
  })));
  const mint = await page.evaluate(() => {
    const probe = document.createElement('span');
    probe.style.color = 'var(--mint)';
    document.body.append(probe);
    const c = getComputedStyle(probe).color;
    probe.remove();
    return c;
  });
  assert.deepEqual(look[0], { name: '<b>x</b>', text: '<img src=x onerror=alert(1)>&amp;', color: 'rgb(255, 0, 170)', markup: 0 });
  assert.deepEqual(look.slice(1).map((l) => l.color), [mint, mint, mint]);

  // A failing poll turns the dot red; the next good one back.
  answers = [[500, 'down'], 'fail', [200, 'not json'], [200, { other: 1 }]];
  service.chat = () => answers.shift() || [200, { messages: [] }];
  for (const expected of ['error', 'error', 'error', 'connected']) {
    await page.clock.runFor(1000);
    await until(page, (e) => document.getElementById('marlowixStatusDot').className === `marlowix-dot ${e}`, expected,
      { what: `the dot ${expected}` });
  }

  // 130 new messages: the newest 100 stay; an id seen before does not come back even after leaving the list.
  service.chat = () => [200, { messages: Array.from({ length: 130 }, (_, i) => msg(100 + i)) }];
  await page.clock.runFor(1000);
  await until(page, () => document.querySelector('#marlowixChatList').lastElementChild?.textContent.startsWith('user229'));
  let names = await chatNames(page);
  assert.equal(names.length, 100);
  assert.deepEqual([names[0], names.at(-1)], ['user130', 'user229']);
  service.chat = () => [200, { messages: [msg(1), msg(100), msg(300)] }];
  await page.clock.runFor(1000);
  await until(page, () => document.querySelector('#marlowixChatList').lastElementChild?.textContent.startsWith('user300'));
  names = await chatNames(page);
  assert.deepEqual([names.length, names.filter((n) => n === 'user1' || n === 'user100').length], [100, 0]);

  // The seen ids are bounded: the oldest are forgotten beyond the bound.
  const seen = await page.evaluate(async () => {
    const companion = await import('/modules/actions/companion.js');
    const { snapshot } = await import('/modules/store.js');
    companion.takeChatMessages(Array.from({ length: 3000 }, (_, i) => ({ id: `bulk-${i}`, username: 'u', message: 'm' })));
    const seenIds = snapshot().marlowix.seenChatIds;
    return [seenIds.size, companion.SEEN_CHAT_IDS_MAX, seenIds.has('bulk-2999'),
      document.querySelectorAll('#marlowixChatList .marlowix-chat-msg').length];
  });
  assert.deepEqual(seen, [seen[1], seen[1], true, 100]);
});

test('connect with both fields blank saves both as null and polls nothing', async () => {
  const service = standIn();
  const page = await openWith(service);
  const since = (await pages.host.calls()).length;
  // The start-up polls for ids an earlier test stored; from the blank connect on, nothing is polled.
  await connect(page, '   ', '');
  await until(page, () => document.getElementById('logs').textContent.includes('Marlowix disconnected'));
  const requestsAtConnect = service.requests.length;
  const saved = (await pages.host.calls()).slice(since).find((c) => c.name === 'save_settings');
  assert.deepEqual([saved.args.settings.marlowix_bot_id, saved.args.settings.marlowix_overlay_id], [null, null]);
  assert.equal((await logRows(page)).find((r) => r.text.endsWith('Marlowix disconnected')).level, 'warn');
  await page.clock.runFor(3000);
  assert.equal(service.requests.length, requestsAtConnect);
  assert.equal(await dot(page), 'marlowix-dot');
  assert.equal(await page.innerHTML('#marlowixChatList'),
    '<div class="marlowix-chat-empty">Configure Marlowix<br>to see live chat here</div>');
  assert.equal(await page.locator('#marlowixConfig').evaluate((el) => el.classList.contains('hidden')), false);
});

const popover = (page) => page.evaluate(() => ({
  shown: document.getElementById('marlowixAlertPopover').classList.contains('show'),
  lines: ['Type', 'User', 'Detail'].map((k) => document.getElementById(`marlowixAlert${k}`).textContent),
}));

test('alerts: shown one at a time, acknowledged, dismissed after their time or a click, never held by a hung acknowledgement', async () => {
  const service = standIn();
  const events = [];
  service.alert = () => [200, { event: events.shift() ?? null }];
  let releaseAck = null;
  service.ack = () => new Promise((resolve) => { releaseAck = () => resolve([204, '']); });
  const page = await openWith(service);
  events.push({ id: 'ev-1', event_type: 'raid', username: '<i>raider</i>', amount: 0, message: '', duration: 3000 });
  await connect(page, '', 'ov 1');
  await until(page, () => document.getElementById('marlowixAlertPopover').classList.contains('show'), null,
    { what: 'the first alert' });
  assert.deepEqual(await popover(page), { shown: true, lines: ['Raid', '<i>raider</i>', ''] });
  assert.equal(service.requests[0].query, '?overlayId=ov%201');
  const ack = service.requests.find((r) => r.method === 'PATCH');
  assert.deepEqual([ack.path, JSON.parse(ack.body), ack.headers['content-type']], [ALERT, { id: 'ev-1' }, 'application/json']);
  assert.equal(await dot(page), 'marlowix-dot connected');

  // Held until the acknowledgement settles, then 3 s more; no alert poll while it is up.
  await page.clock.runFor(3000);
  assert.equal((await popover(page)).shown, true, 'still waiting for the acknowledgement');
  releaseAck();
  await settle();
  await page.clock.runFor(2990);
  assert.equal((await popover(page)).shown, true);
  await page.clock.runFor(20);
  assert.equal((await popover(page)).shown, false, 'gone 3 s after the acknowledgement');
  assert.equal(service.count(ALERT), 1, 'no poll while the alert was up');
  await page.clock.runFor(300);
  assert.equal(service.count(ALERT), 1, 'nor within 360 ms of its dismissal');

  // The next alert: no label of its own; the amount and message joined. A hung acknowledgement
  // gives up after its time limit, and the alert goes its own time later.
  events.push({ id: 'ev-2', event_type: 'bits', username: 'bitsy', amount: 5, message: 'M', duration: 0 });
  service.ack = () => new Promise(() => {});
  const limit = await page.evaluate(async () => (await import('/modules/actions/companion.js')).ALERT_ACK_TIMEOUT_MS);
  await advanceUntil(page, alertShown, 'the second alert');
  assert.deepEqual((await popover(page)).lines, ['bits', 'bitsy', '$5 · M']);
  await page.clock.runFor(limit);
  await settle();
  await page.clock.runFor(4990);
  assert.equal((await popover(page)).shown, true, 'a missing duration is 5 s after the acknowledgement gave up');
  await page.clock.runFor(20);
  assert.equal((await popover(page)).shown, false);

  // A click dismisses at once and cancels that alert's own dismissal: the next alert keeps its full time.
  service.ack = () => [204, ''];
  events.push({ id: 'ev-3', event_type: 'follow', username: 'a', duration: 3000 },
    { id: 'ev-4', event_type: 'donation', username: 'b', amount: '2.50', duration: 4000 });
  await advanceUntil(page, alertShown, 'the third alert');
  assert.equal((await popover(page)).lines[1], 'a');
  await settle();
  await page.clock.runFor(1000);
  await page.click('#marlowixAlertPopover');
  assert.equal((await popover(page)).shown, false, 'a click dismisses at once');
  await advanceUntil(page, alertShown, 'the fourth alert');
  await settle();
  assert.deepEqual((await popover(page)).lines, ['Donation', 'b', '$2.50']);
  await page.clock.runFor(3000);  // past the third alert's own end
  assert.equal((await popover(page)).shown, true, 'the third alert\'s dismissal was cancelled by the click');
  await page.clock.runFor(1100);
  assert.equal((await popover(page)).shown, false);
});
