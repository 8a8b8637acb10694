// Sign-in actions: the native side does the whole sign-in; the page starts
// it, asks for its status and keeps the outcome.
import { invoke } from '../bridge.js';
import { log, showError, errorText } from '../ui-kit.js';
import { update } from '../store.js';

const SIGNED_OUT = { logged_in: false, user: null };
// Longer than the native side's own five-minute wait for the browser.
const LOGIN_TIMEOUT_MS = 5 * 60 * 1000 + 30 * 1000;

// The name of the log line "Signed in as <name>": as the label, but "user" when there is none.
export function signedInName(user) {
  for (const key of ['preferred_username', 'email']) {
    if (user && user[key] !== null && user[key] !== undefined) return String(user[key]);
  }
  return 'user';
}

function took(status) {
  update('auth', (s) => { s.auth = { status, drawn: true, loading: false, words: '' }; });
  if (status && status.logged_in) log(`Signed in as ${signedInName(status.user)}`, 'ok');
}

// `words` is what the spinner says while it waits.
function setLoading(loading, words = 'signing in…') {
  update('auth', (s) => { s.auth = { ...s.auth, loading, words: loading ? words : s.auth.words }; });
}

export async function login() {
  setLoading(true, 'signing in…');
  try {
    took(await invoke('auth_login', {}, LOGIN_TIMEOUT_MS));
  } catch (err) {
    console.error('[auth] login failed:', err);
    showError(`Sign-in failed: ${errorText(err)}`);
    setLoading(false);
  }
}

export async function logout() {
  setLoading(true, 'signing out…');
  try {
    await invoke('auth_logout', {});
    took(SIGNED_OUT);
  } catch (err) {
    console.error('[auth] logout failed:', err);
    showError(`Sign-out failed: ${errorText(err)}`);
    setLoading(false);
  }
}

export async function refreshAuth() {
  try {
    const status = await invoke('auth_status', {});
    took(status);
    return status;
  } catch (err) {
    console.error('[auth] status check failed:', err);
    return SIGNED_OUT;
  }
}
