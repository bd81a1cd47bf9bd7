// The bridge panel and the KiCad Watch item.

import { invoke } from './backend.js';
import { addLog } from './log.js';
import { $, errText, markedText, obj, showText, str } from './text.js';

const BRIDGE_STATUSES = ['running', 'stopped', 'error'];

function bridgeItem(name) {
  for (const item of document.querySelectorAll('.bridge-item[data-bridge]')) {
    if (item.dataset.bridge === name) return item;
  }
  return null;
}

function setBridgeDot(name, status) {
  const item = bridgeItem(name);
  if (!item || item.classList.contains('disabled')) return;
  const s = str(status);
  const dot = item.querySelector('.dot');
  dot.className = BRIDGE_STATUSES.includes(s) ? `dot ${s}` : 'dot';
  // The state in words too, not by colour alone.
  dot.setAttribute('role', 'img');
  dot.setAttribute('aria-label', markedText(s) || 'unknown');
  dot.title = markedText(s);
}

export function onBridgeStatus(payload) {
  const p = obj(payload);
  const name = str(p.name);
  setBridgeDot(name, p.status);
  if (Object.prototype.hasOwnProperty.call(p, 'addin')) {
    const item = bridgeItem(name);
    const addin = item && item.querySelector('.addin');
    if (addin) {
      const state = str(p.addin);
      addin.classList.toggle('connected', state === 'connected');
      addin.dataset.state = state;
      addin.title = state === 'connected' ? 'Add-In: connected (port 8774)' : 'Add-In: not connected';
    }
  }
}

export async function loadBridgeStatuses() {
  try {
    const all = await invoke('get_bridge_statuses');
    for (const b of Array.isArray(all) ? all : []) setBridgeDot(str(obj(b).name), obj(b).status);
  } catch (e) {
    console.error('get_bridge_statuses failed:', errText(e));
  }
}

export function setupBridges() {
  for (const item of document.querySelectorAll('.bridge-item[data-bridge]')) {
    const button = item.querySelector('.bridge-restart');
    if (!button || item.classList.contains('disabled')) continue;
    const bridgeName = item.dataset.bridge;
    button.addEventListener('click', async () => {
      button.disabled = true;
      button.textContent = '...';
      addLog('command', `Restarting ${bridgeName} bridge...`);
      try {
        await invoke('restart_bridge', { name: bridgeName });
      } catch (e) {
        addLog('error', `Failed to restart ${bridgeName} bridge: ${errText(e)}`);
      }
      button.textContent = '\u21BB';
      button.disabled = false;
    });
  }
  const trigger = $('watch-trigger');
  trigger.addEventListener('click', async () => {
    trigger.disabled = true;
    trigger.textContent = '...';
    addLog('command', 'Triggering KiCad project sync...');
    try {
      await invoke('trigger_project_watch');
    } catch (e) {
      addLog('error', `Watch trigger failed: ${errText(e)}`);
    }
    trigger.textContent = '\u21BB';
    trigger.disabled = false;
  });
}

export function setWatch(active, path) {
  const item = $('watch-item');
  const label = $('watch-label');
  if (active) {
    const full = str(path);
    const parts = full.split(/[\\/]/);
    showText(label, parts[parts.length - 1] || full);
    item.title = markedText(full);
    $('watch-dot').className = 'dot running';
    $('watch-trigger').classList.remove('hidden');
  } else {
    label.textContent = 'off';
    item.removeAttribute('title');
    $('watch-dot').className = 'dot stopped';
    $('watch-trigger').classList.add('hidden');
  }
}

export function onWatchStatus(payload) {
  const p = obj(payload);
  setWatch(p.enabled === true, p.project_path);
}
