// Sign-in view of the top bar: the sign-in and sign-out buttons, the user's
// badge and the spinner while the native side works.
import { els } from '../ui-kit.js';

function userLabel(user) {
  if (!user) return 'signed in';
  for (const key of ['preferred_username', 'email', 'name']) {
    if (user[key] !== null && user[key] !== undefined) return String(user[key]);
  }
  return 'signed in';
}

function display(el, value) {
  if (!el) return;
  el.classList.remove('hidden');
  el.style.display = value;
}

export function renderAuth(s) {
  if (!els.authContainer) return;
  const { status, drawn, loading, words } = s.auth;
  const login = els.btnAuthLogin;
  const logout = els.btnAuthLogout;
  if (drawn && !loading) {
    const signedIn = Boolean(status && status.logged_in);
    display(login, signedIn ? 'none' : 'inline-flex');
    display(logout, signedIn ? 'inline-flex' : 'none');
    display(els.authUserBadge, signedIn ? 'inline-flex' : 'none');
    if (els.authUserBadge) els.authUserBadge.textContent = userLabel(status && status.user);
  }
  if (login) login.disabled = loading;
  if (logout) logout.disabled = loading;
  if (els.authSpinner && loading) els.authSpinner.textContent = words;
  display(els.authSpinner, loading ? 'inline-block' : 'none');
}
