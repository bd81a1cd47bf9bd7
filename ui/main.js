// Control page of Vorn Desktop, loaded as a module from vorn://app/. Everything reaches the agent
// through the page API object the shell injects (window.__VORN__); the page keeps no storage and
// makes no requests of its own. This module starts the page: it waits for the API object, sets up
// every panel, registers the events and runs the periodic reads while the window can be seen.

import { autoApproveTick, catchUpCountdown, hideApproval, onApprovalRequest, onAutoApproveChanged, runCountdown, setupApproval, setupAutoApprove, setupForceKill } from './approvals.js';
import { getApi, invoke, setApi } from './backend.js';
import { loadBridgeStatuses, onBridgeStatus, onWatchStatus, setWatch, setupBridges } from './bridges.js';
import { addLog, onActivity, onActivityDropped, setupLog } from './log.js';
import { closeMenus, connectAll, disconnectAll, menuOpen, onServerStatus, pollStatuses, renderList, renderStatus, setupQuickAdd } from './servers.js';
import { openSettings, setupSettings } from './settings.js';
import { $, el, errText, obj, showText, str } from './text.js';
import { onUpdateAvailable, refreshUpdater, setupUpdater } from './updates.js';
import { setupTooltips } from './widgets.js';

function setupControls() {
  $('btn-connect-all').addEventListener('click', connectAll);
  $('btn-disconnect-all').addEventListener('click', disconnectAll);
  $('btn-settings').addEventListener('click', () => { openSettings(); });
  document.addEventListener('click', (ev) => {
    const t = ev.target instanceof Element ? ev.target : null;
    if (t && (t.closest('.menu') || t.closest('.menu-btn'))) return;
    if (menuOpen()) {
      closeMenus();
      renderList();
    }
  });
  setupQuickAdd();
  setupSettings();
  setupBridges();
  setupApproval();
  setupAutoApprove();
  setupForceKill();
}

function listen(name, handler) {
  Promise.resolve()
    .then(() => getApi().event.listen(name, (ev) => handler(obj(ev).payload)))
    .catch((e) => console.error(`listen ${name} failed:`, errText(e)));
}

function registerEvents() {
  document.addEventListener('visibilitychange', onVisibilityChange);
  listen('server-status', onServerStatus);
  listen('aggregate-status', () => pollStatuses());
  listen('activity-log', onActivity);
  listen('activity-log-dropped', onActivityDropped);
  listen('tray-connect', () => connectAll());
  listen('tray-disconnect', () => disconnectAll());
  listen('tray-settings', () => openSettings());
  listen('shell-approval-request', onApprovalRequest);
  listen('shell-approval-dismiss', hideApproval);
  listen('auto-approve-changed', onAutoApproveChanged);
  listen('bridge-status', onBridgeStatus);
  listen('project-watch-status', onWatchStatus);
  listen('update-available', onUpdateAvailable);
  listen('updater-status', () => refreshUpdater());
}

async function loadWatchFromConfig() {
  try {
    const cfg = obj(await invoke('get_config'));
    const watch = cfg.project_watch ? obj(cfg.project_watch) : null;
    const path = watch ? str(watch.project_path) : '';
    setWatch(!!watch && watch.enabled === true && path !== '', path);
  } catch (e) {
    addLog('error', `Failed to load config: ${errText(e)}`);
  }
}

function init() {
  if (getApi().app && typeof getApi().app.getVersion === 'function') {
    Promise.resolve()
      .then(() => getApi().app.getVersion())
      .then((v) => { showText($('footer-version'), `v${str(v)}`); })
      .catch((e) => console.error('getVersion failed:', errText(e)));
  }
  refreshUpdater();
  setupUpdater();
  setupTooltips();
  setupLog();
  renderStatus();
  renderList();
  setupControls();
  startTimers();
  registerEvents();
  addLog('message', 'Vorn Desktop started');
  loadWatchFromConfig();
  pollStatuses();
  loadBridgeStatuses();
  autoApproveTick();
}

// The countdown's 1000 ms tick and the 3000 ms poll run only while the page can be seen: a hidden
// window costs the agent no wake-ups. Events keep the page's state current meanwhile; when the
// window is shown again, the countdown is set from the page's clock at once and both reads run
// straight away.
const timers = { visible: false, poll: 0 };

function startTimers() {
  if (document.visibilityState === 'hidden' || timers.visible) return;
  timers.visible = true;
  runCountdown(true);
  timers.poll = setInterval(pollStatuses, 3000);
}

function stopTimers() {
  runCountdown(false);
  clearInterval(timers.poll);
  timers.visible = false;
  timers.poll = 0;
}

function onVisibilityChange() {
  if (document.visibilityState === 'hidden') {
    stopTimers();
    return;
  }
  if (timers.visible) return;
  catchUpCountdown();
  startTimers();
  autoApproveTick();
  pollStatuses();
}

function apiReady() {
  const a = window.__VORN__;
  return a && a.core && typeof a.core.invoke === 'function' && a.event && typeof a.event.listen === 'function' ? a : null;
}

function start() {
  let found = apiReady();
  if (found) { setApi(found); init(); return; }
  const poll = setInterval(() => {
    found = apiReady();
    if (!found) return;
    clearInterval(poll);
    clearTimeout(giveUp);
    setApi(found);
    init();
  }, 50);
  const giveUp = setTimeout(() => {
    clearInterval(poll);
    if (!getApi()) $('log').appendChild(el('div', 'log-error', "Error: the shell's API is not available; the page cannot reach the agent."));
  }, 5000);
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
