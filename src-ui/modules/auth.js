// Sign-in controls of the top bar: the native side does the whole sign-in;
// this module only shows its outcome and starts it.
import { showError, errorText } from './runtime.js';

const SIGNED_OUT = { logged_in: false, user: null };
// Longer than the native side's own five-minute wait for the browser.
const LOGIN_TIMEOUT_MS = 5 * 60 * 1000 + 30 * 1000;

function userLabel(user) {
  if (!user) return 'signed in';
  for (const key of ['preferred_username', 'email', 'name']) {
    if (user[key] !== null && user[key] !== undefined) return String(user[key]);
  }
  return 'signed in';
}

// The name of the log line "Signed in as <name>": as the label, but "user" when there is none.
export function signedInName(user) {
  for (const key of ['preferred_username', 'email']) {
    if (user && user[key] !== null && user[key] !== undefined) return String(user[key]);
  }
  return 'user';
}

export function initAuth({ invoke, onStatusChange } = {}) {
  const container = document.getElementById('authContainer');
  const spinner = document.getElementById('authSpinner');
  const badge = document.getElementById('authUserBadge');
  const loginButton = document.getElementById('btnAuthLogin');
  const logoutButton = document.getElementById('btnAuthLogout');
  let currentStatus = SIGNED_OUT;

  const display = (el, value) => {
    if (!el) return;
    el.classList.remove('hidden');
    el.style.display = value;
  };
  const enable = (on) => {
    if (loginButton) loginButton.disabled = !on;
    if (logoutButton) logoutButton.disabled = !on;
  };

  function render(status) {
    currentStatus = status;
    if (!container) return;
    const signedIn = Boolean(status && status.logged_in);
    display(loginButton, signedIn ? 'none' : 'inline-flex');
    display(logoutButton, signedIn ? 'inline-flex' : 'none');
    display(badge, signedIn ? 'inline-flex' : 'none');
    if (badge) badge.textContent = userLabel(status && status.user);
    display(spinner, 'none');
    enable(true);
    if (onStatusChange) onStatusChange(status);
  }

  // `words` is what the spinner says while it waits.
  function setLoading(loading, words = 'signing in…') {
    enable(!loading);
    if (spinner && loading) spinner.textContent = words;
    display(spinner, loading ? 'inline-block' : 'none');
  }

  async function login() {
    setLoading(true, 'signing in…');
    try {
      render(await invoke('auth_login', {}, LOGIN_TIMEOUT_MS));
    } catch (err) {
      console.error('[auth] login failed:', err);
      showError(`Sign-in failed: ${errorText(err)}`);
      setLoading(false);
    }
  }

  async function logout() {
    setLoading(true, 'signing out…');
    try {
      await invoke('auth_logout', {});
      render(SIGNED_OUT);
    } catch (err) {
      console.error('[auth] logout failed:', err);
      showError(`Sign-out failed: ${errorText(err)}`);
      setLoading(false);
    }
  }

  async function refresh() {
    try {
      const status = await invoke('auth_status', {});
      render(status);
      return status;
    } catch (err) {
      console.error('[auth] status check failed:', err);
      return SIGNED_OUT;
    }
  }

  if (loginButton) loginButton.addEventListener('click', login);
  if (logoutButton) logoutButton.addEventListener('click', logout);
  refresh();
  return { login, logout, refresh, getStatus: () => currentStatus };
}
