// The sign-in controls against the real native sign-in: the loopback identity
// provider of the sign-in tests (as a helper program) and the browser stand-in
// registered as the desktop's browser; from the page's button to the badge,
// the stored sign-in at the next start, sign-out, and failures shown to the user.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { logHas, logRows, until, usePages, waitForReady } from './harness.js';
import { endChild } from './services.js';

const binDir = process.env.ORVEX_TEST_BIN_DIR || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/tests');
let provider;
let desktop;
const providerLines = [];

async function startProvider() {
  const child = spawn(path.join(binDir, 'test_helper_oidc_provider'), [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const base = await new Promise((resolve, reject) => {
    lines.on('line', (line) => {
      providerLines.push(line);
      const m = /^listening (\S+)$/.exec(line);
      if (m) resolve(m[1]);
    });
    child.once('exit', (code) => reject(new Error(`the identity provider ended with ${code}`)));
  });
  return { child, base };
}

// The provider takes a script line and confirms it.
async function scriptProvider(line) {
  const seen = providerLines.length;
  provider.child.stdin.write(`${line}\n`);
  for (let end = Date.now() + 5000; Date.now() < end; await new Promise((r) => setTimeout(r, 20))) {
    if (providerLines.slice(seen).includes(`scripted ${line}`)) return;
  }
  throw new Error(`the provider did not take "${line}"`);
}

const pages = usePages(async () => {
  provider = await startProvider();
  // The desktop's default browser for http(s) is the browser stand-in, registered with GIO.
  desktop = mkdtempSync(path.join(tmpdir(), 'orvex-auth-desktop-'));
  mkdirSync(path.join(desktop, 'data', 'applications'), { recursive: true });
  mkdirSync(path.join(desktop, 'config'));
  writeFileSync(path.join(desktop, 'data', 'applications', 'orvex-test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${path.join(binDir, 'test_helper_browser')} %u\n`
    + 'MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n');
  writeFileSync(path.join(desktop, 'config', 'mimeapps.list'), '[Default Applications]\n'
    + 'x-scheme-handler/http=orvex-test-browser.desktop\nx-scheme-handler/https=orvex-test-browser.desktop\n');
  return {
    env: {
      ORVEX_AUTH_BASE_URL: provider.base,
      XDG_DATA_HOME: path.join(desktop, 'data'),
      XDG_CONFIG_HOME: path.join(desktop, 'config'),
      XDG_DATA_DIRS: path.join(desktop, 'none'),
      DBUS_SESSION_BUS_ADDRESS: undefined,
      ORVEX_TEST_BROWSER_OUT: path.join(desktop, 'browser.txt'),
    },
  };
});
after(async () => {
  if (provider) {
    provider.child.stdin.end();
    await endChild(provider.child);
  }
  if (desktop) rmSync(desktop, { recursive: true, force: true });
});

const controls = (page) => page.evaluate(() => {
  const el = (id) => document.getElementById(id);
  const shown = (id) => getComputedStyle(el(id)).display !== 'none' && !el(id).classList.contains('hidden');
  return {
    signIn: shown('btnAuthLogin'), signOut: shown('btnAuthLogout'), badge: shown('authUserBadge') ? el('authUserBadge').textContent : null,
    spinner: shown('authSpinner') ? el('authSpinner').textContent : null,
    enabled: !el('btnAuthLogin').disabled && !el('btnAuthLogout').disabled,
  };
});

async function openReady() {
  const opened = await pages.open();
  const consoleLines = [];
  opened.page.on('console', (m) => consoleLines.push(m.text()));
  await waitForReady(opened.page);
  return { page: opened.page, consoleLines };
}

const SIGNED_OUT = { signIn: true, signOut: false, badge: null, spinner: null, enabled: true };
const SIGNED_IN = { signIn: false, signOut: true, badge: 'ada', spinner: null, enabled: true };

test('sign in from the button to the badge, kept for the next start, and out again', async () => {
  let { page } = await openReady();
  assert.deepEqual(await controls(page), SIGNED_OUT);
  await page.click('#btnAuthLogin');
  await until(page, () => document.getElementById('authUserBadge').textContent === 'ada', null,
    { what: 'the signed-in badge', timeout: 60000 });
  assert.deepEqual(await controls(page), SIGNED_IN);
  assert.ok(await logHas(page, 'Signed in as ada'));
  await pages.closePage();

  // The next start draws the stored sign-in.
  ({ page } = await openReady());
  await until(page, () => document.getElementById('authUserBadge').textContent === 'ada', null, { what: 'the stored sign-in' });
  assert.deepEqual(await controls(page), SIGNED_IN);

  // While the sign-out waits, the spinner says so and both buttons are disabled.
  await pages.host.script({ auth_logout: { delay_ms: 1500 } });
  await page.click('#btnAuthLogout');
  assert.deepEqual(await controls(page), { ...SIGNED_IN, spinner: 'signing out…', enabled: false });
  await until(page, () => !document.getElementById('btnAuthLogin').classList.contains('hidden')
    && getComputedStyle(document.getElementById('btnAuthLogin')).display !== 'none', null, { what: 'signed out' });
  assert.deepEqual(await controls(page), SIGNED_OUT);
  const status = await page.evaluate(async () => (await import('/modules/bridge.js')).invoke('auth_status'));
  assert.deepEqual(status, { logged_in: false, user: null });
});

test('a failed sign-in is shown in the status line and the controls come back', async () => {
  await scriptProvider('token_error');
  try {
    const { page, consoleLines } = await openReady();
    await page.click('#btnAuthLogin');
    await until(page, () => document.getElementById('statusText').classList.contains('status-error'), null,
      { what: 'the error in the status line', timeout: 60000 });
    const line = await page.textContent('#statusText');
    assert.match(line, /^Sign-in failed: token exchange failed: /);
    assert.deepEqual(await controls(page), SIGNED_OUT);
    assert.ok(consoleLines.some((l) => l.startsWith('[auth] login failed:')), consoleLines.join('\n'));
  } finally {
    await scriptProvider('reset');
  }
});

// [the stored user, the badge, the log line]
const USERS = [
  [{ sub: 'u', email: 'e@example.org', name: null, preferred_username: null }, 'e@example.org', 'Signed in as e@example.org'],
  [{ sub: 'u', email: null, name: null, preferred_username: null }, 'signed in', 'Signed in as user'],
  [{ sub: 'u', email: 'e@example.org', name: 'N', preferred_username: '' }, '', 'Signed in as '],
];

test('the badge names the user by the first name there is', async () => {
  for (const [user, badge, logLine] of USERS) {
    await pages.host.script({ auth_status: { result: { logged_in: true, user } } });
    const { page } = await openReady();
    await until(page, () => getComputedStyle(document.getElementById('btnAuthLogout')).display !== 'none', null,
      { what: 'the signed-in look' });
    assert.equal((await controls(page)).badge, badge, JSON.stringify(user));
    const rows = (await logRows(page)).filter((r) => r.text.includes('Signed in as'));
    assert.deepEqual(rows.map((r) => [r.level, r.text.endsWith(`] ${logLine}`)]), [['ok', true]], JSON.stringify(user));
    await pages.closePage();
  }
});
