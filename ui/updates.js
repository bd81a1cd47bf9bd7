// The update banner, the footer version and the settings section Updates.

import { enqueueConfig, invoke } from './backend.js';
import { addLog } from './log.js';
import { $, errText, obj, showText, str } from './text.js';
import { toast } from './widgets.js';

function showUpdateBanner(current, latest) {
  showText($('update-text'), `Update available: v${current} \u2192 v${latest}`);
  $('update-banner').classList.remove('hidden');
}

export async function refreshUpdater() {
  try {
    const s = obj(await invoke('updater_get_status'));
    const line = $('update-status-line');
    if (s.update_available === true && s.latest_version) {
      showUpdateBanner(str(s.current_version), str(s.latest_version));
      showText(line, `Update v${str(s.latest_version)} ready to install.`);
    } else {
      $('update-banner').classList.add('hidden');
      const when = s.last_check_at ? new Date(str(s.last_check_at)) : null;
      showText(line, when && !Number.isNaN(when.getTime())
        ? `Up to date (v${str(s.current_version)}, last checked ${when.toLocaleString()}).`
        : '');
    }
    const cfg = obj(await invoke('get_config'));
    if (typeof cfg.update_mode === 'string') $('set-update-mode').value = cfg.update_mode;
  } catch (_) {
    // The updater display simply stays as it was.
  }
}

export function onUpdateAvailable(payload) {
  const p = obj(payload);
  if (!p.current || !p.latest) return;
  showUpdateBanner(str(p.current), str(p.latest));
  addLog('info', `Update available: v${str(p.current)} \u2192 v${str(p.latest)}`);
}

export function setupUpdater() {
  const install = $('btn-install');
  install.addEventListener('click', async () => {
    install.disabled = true;
    install.textContent = 'Installing...';
    try {
      await invoke('updater_install');
      addLog('info', 'Installer started \u2014 app will exit so files can be replaced.');
    } catch (e) {
      addLog('error', `Install failed: ${errText(e)}`);
      toast(`Install failed: ${errText(e)}`);
      install.textContent = 'Install now';
      install.disabled = false;
    }
  });
  $('btn-later').addEventListener('click', () => $('update-banner').classList.add('hidden'));

  const version = $('footer-version');
  let checking = false;
  version.addEventListener('click', async () => {
    if (checking) return;
    checking = true;
    version.classList.add('dim');
    try {
      await invoke('updater_check_now');
      await refreshUpdater();
      toast('Update check complete');
    } catch (e) {
      toast(`Update check failed: ${errText(e)}`);
    }
    version.classList.remove('dim');
    checking = false;
  });

  const check = $('btn-check-updates');
  check.addEventListener('click', async () => {
    check.disabled = true;
    check.textContent = 'Checking...';
    try {
      await invoke('updater_check_now');
      await refreshUpdater();
    } catch (e) {
      toast(`Check failed: ${errText(e)}`);
    }
    check.textContent = 'Check for updates now';
    check.disabled = false;
  });

  const mode = $('set-update-mode');
  mode.addEventListener('change', async () => {
    const value = mode.value;
    try {
      // In the queue: a settings save on its way must not write the old mode back.
      await enqueueConfig(() => invoke('updater_set_mode', { mode: value }));
      toast(`Update mode: ${value}`);
    } catch (e) {
      toast(`Failed to set update mode: ${errText(e)}`);
    }
  });
}
