// Shell approvals, auto-approval and its countdown, Force Kill All.

import { invoke } from './backend.js';
import { addLog } from './log.js';
import { $, el, errText, obj, showText, str } from './text.js';

let pendingApproval = null;

export function onApprovalRequest(payload) {
  const p = obj(payload);
  pendingApproval = str(p.id);
  const command = str(p.command);
  showText($('approval-command'), command);
  $('approval-command').scrollTop = 0;
  showText($('approval-cwd'), p.cwd ? `Working directory: ${str(p.cwd)}` : '');
  showText($('approval-server'), p.serverName ? `Server: ${str(p.serverName)}` : '');
  $('approval').classList.remove('hidden');
  addLog('shell', `Approval requested: ${command}`, p.serverName);
}

export function hideApproval() {
  $('approval').classList.add('hidden');
  pendingApproval = null;
}

async function answerApproval(id, approved) {
  if (!id) return;
  try {
    await invoke('approve_shell_command', { id, approved });
  } catch (e) {
    console.error('approve_shell_command failed:', errText(e));
    addLog('error', approved
      ? 'Approval not delivered \u2014 the request had expired and was denied'
      : 'Denial not delivered \u2014 the request had expired and was denied');
    return;
  }
  addLog('shell', approved ? 'Command APPROVED by user' : 'Command DENIED by user');
}

async function approveAll(secs, line) {
  const id = pendingApproval;
  hideApproval();
  try {
    await invoke('set_shell_auto_approve', { durationSecs: secs });
    addLog('shell', line);
    setAutoRemaining(secs);
  } catch (e) {
    console.error('set_shell_auto_approve failed:', errText(e));
  }
  await answerApproval(id, true);
}

export function setupApproval() {
  const answer = (approved) => () => {
    const id = pendingApproval;
    hideApproval();
    answerApproval(id, approved);
  };
  $('btn-approve').addEventListener('click', answer(true));
  $('btn-deny').addEventListener('click', answer(false));
  $('btn-approve-1h').addEventListener('click', () => approveAll(3600, 'Auto-approve enabled for 1 hour'));
  $('btn-approve-24h').addEventListener('click', () => approveAll(86400, 'Auto-approve enabled for 24 hours'));
}


export let autoRemaining = 0;
const EXPIRED_LINE = 'Auto-approve expired \u2014 commands now require individual approval';

function formatCountdown(secs) {
  const s = Math.floor(secs);
  if (!(s > 0)) return '0s';
  if (s >= 60) return `${Math.floor(s / 60)}m ${String(s % 60).padStart(2, '0')}s`;
  return `${s}s`;
}

// When the remaining seconds run out, by the page's clock. The back end tells the page of every
// change (an "auto-approve-changed" event), so between two changes the countdown runs on this
// deadline alone: the page asks the back end again only when the deadline is reached (the back
// end's clock decides whether it has run out) and when the window is shown again.
export let autoDeadline = 0;
let shownCountdown = null;
let countdownTimer = 0;
let countdownWanted = false;

function showCountdown() {
  const banner = $('auto-banner');
  if (autoRemaining > 0) {
    const text = formatCountdown(autoRemaining);
    if (text !== shownCountdown) {
      $('auto-text').replaceChildren(
        document.createTextNode('Auto-approving shell commands \u2014 '),
        el('strong', '', text),
        document.createTextNode(' remaining'),
      );
      shownCountdown = text;
    }
    banner.classList.remove('hidden');
  } else {
    shownCountdown = null;
    banner.classList.add('hidden');
  }
}

export function setAutoRemaining(secs) {
  autoRemaining = typeof secs === 'number' && Number.isFinite(secs) ? secs : 0;
  autoDeadline = Date.now() + autoRemaining * 1000;
  showCountdown();
  syncCountdownTimer();
}

// The 1000 ms tick runs only while a countdown is on show and the window can be seen.
function syncCountdownTimer() {
  const run = countdownWanted && autoRemaining > 0;
  if (run && !countdownTimer) countdownTimer = setInterval(countdownTick, 1000);
  if (!run && countdownTimer) {
    clearInterval(countdownTimer);
    countdownTimer = 0;
  }
}

// Started and stopped with the window's visibility.
export function runCountdown(wanted) {
  countdownWanted = wanted;
  syncCountdownTimer();
}

// The seconds left by the page's clock, as the back end counts them (whole seconds, rounded down).
function remainingByClock() {
  return Math.max(0, Math.floor((autoDeadline - Date.now()) / 1000));
}

let asking = false;

function countdownTick() {
  if (!(autoRemaining > 0)) return;
  const left = remainingByClock();
  if (left > 0) {
    autoRemaining = left;
    showCountdown();
    return;
  }
  if (asking) return;
  asking = true;
  autoApproveTick().finally(() => { asking = false; });
}

// Brings the countdown up to the page's clock at once (the window is shown again). A countdown
// run out by that clock stays on show until the back end's answer, which logs the expiry.
export function catchUpCountdown() {
  const left = remainingByClock();
  if (autoRemaining > 0 && left > 0) {
    autoRemaining = left;
    showCountdown();
  }
}

// Reads the remaining seconds from the back end; a drop to 0 logs the expiry.
export async function autoApproveTick() {
  let n = 0;
  try {
    n = await invoke('get_shell_auto_approve');
  } catch (e) {
    console.error('get_shell_auto_approve failed:', errText(e));
    n = 0;
  }
  const before = autoRemaining;
  setAutoRemaining(n);
  if (before > 0 && !(autoRemaining > 0)) addLog('shell', EXPIRED_LINE);
}

export function onAutoApproveChanged(payload) {
  const p = obj(payload);
  setAutoRemaining(p.remaining === undefined ? 0 : p.remaining);
  if (p.reason === 'expired') addLog('shell', EXPIRED_LINE);
}

export function setupAutoApprove() {
  const set = (secs, line) => async () => {
    try {
      await invoke('set_shell_auto_approve', { durationSecs: secs });
    } catch (e) {
      console.error('set_shell_auto_approve failed:', errText(e));
      return;
    }
    setAutoRemaining(secs);
    addLog('shell', line);
  };
  $('btn-auto-1h').addEventListener('click', set(3600, 'Auto-approve reset to 1 hour'));
  $('btn-auto-24h').addEventListener('click', set(86400, 'Auto-approve extended to 24 hours'));
  $('btn-auto-revoke').addEventListener('click', set(0, 'Auto-approve revoked'));
}


export function setupForceKill() {
  const button = $('btn-force-kill');
  button.addEventListener('click', async () => {
    button.disabled = true;
    button.textContent = 'Killing...';
    try {
      const report = obj(await invoke('force_kill_all'));
      addLog('shell', `Force Kill: ${report.summary ? str(report.summary) : 'done'}`);
    } catch (e) {
      addLog('error', `Force kill failed: ${errText(e)}`);
    }
    button.textContent = 'Force Kill All';
    button.disabled = false;
  });
}
