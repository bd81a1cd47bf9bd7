// Servers: the status map, the bar and footer, the connection list with its menus, adding from
// pasted JSON with the duplicate question, Connect All and Disconnect All.

import { enqueueConfig, invoke, updateStored } from './backend.js';
import { addLog } from './log.js';
import { editServer, overlayOpen } from './settings.js';
import { $, el, errText, markedText, obj, showText, str } from './text.js';
import { toast } from './widgets.js';

const statuses = new Map(); // server id -> status record
const STATUS_CLASSES = ['connected', 'disconnected', 'reconnecting'];

function statusClass(status) {
  return STATUS_CLASSES.includes(status) ? status : 'disconnected';
}

export function renderStatus() {
  const all = [...statuses.values()];
  const total = all.length;
  const connected = all.filter((s) => s.status === 'connected').length;
  const reconnecting = all.filter((s) => s.status === 'reconnecting').length;
  let dot;
  let text;
  if (total === 0) {
    dot = 'disconnected';
    text = 'No Servers';
  } else if (connected === total) {
    dot = 'connected';
    text = `All Connected (${connected}/${total})`;
  } else if (connected > 0 || reconnecting > 0) {
    dot = 'reconnecting';
    text = `${connected}/${total} Connected`;
  } else {
    dot = 'disconnected';
    text = `Disconnected (0/${total})`;
  }
  // Written only when they change: a poll that finds nothing new draws nothing.
  setClass($('status-dot'), `dot ${dot}`);
  setText($('status-text'), text);

  const sent = all.reduce((n, s) => n + s.sent, 0);
  const received = all.reduce((n, s) => n + s.received, 0);
  setText($('footer-servers'), `Servers: ${connected}/${total}`);
  setText($('footer-sent'), `Sent: ${sent}`);
  setText($('footer-received'), `Received: ${received}`);
}

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function setClass(node, name) {
  if (node.className !== name) node.className = name;
}

function refreshServers() {
  renderStatus();
  renderList();
}

// Events come in batches (a hundred servers connecting at once make one batch): the bar and the
// list are drawn once, after the batch, not once per event.
let refreshQueued = false;
function refreshSoon() {
  if (refreshQueued) return;
  refreshQueued = true;
  queueMicrotask(() => {
    refreshQueued = false;
    refreshServers();
  });
}

export function count(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

export async function pollStatuses() {
  let list;
  try {
    list = await invoke('get_all_server_statuses');
  } catch (e) {
    console.error('Status poll failed:', errText(e));
    return;
  }
  statuses.clear();
  for (const raw of Array.isArray(list) ? list : []) {
    const s = obj(raw);
    const stats = obj(s.stats);
    statuses.set(str(s.id), {
      id: str(s.id),
      name: str(s.name),
      status: str(s.status),
      sent: count(stats.messages_sent),
      received: count(stats.messages_received),
      url: str(s.url),
      autoConnect: s.autoConnect !== false,
      enabled: s.enabled !== false,
      // Statistics exist while the server's connection loop runs, also between two attempts
      // (status "disconnected"): such a server can be disconnected, not connected.
      loop: s.stats !== null && typeof s.stats === 'object',
    });
  }
  refreshServers();
}

export function onServerStatus(payload) {
  const p = obj(payload);
  const id = str(p.serverId);
  const known = statuses.get(id);
  if (known) {
    known.status = str(p.status);
    if (known.status === 'connected' || known.status === 'reconnecting') known.loop = true;
    if (p.serverName !== undefined && p.serverName !== null) known.name = str(p.serverName);
  } else {
    statuses.set(id, {
      id, name: str(p.serverName), status: str(p.status), sent: 0, received: 0,
      url: '', autoConnect: true, enabled: true, loop: p.status === 'connected' || p.status === 'reconnecting',
    });
  }
  refreshSoon();
}


const list = { fingerprint: null, renaming: false, rows: new Map() }; // rows: server id -> {print, node}

export function menuOpen() {
  return document.querySelector('.menu:not(.hidden)') !== null;
}

export function closeMenus() {
  for (const m of document.querySelectorAll('.menu')) m.classList.add('hidden');
}

export function renderList() {
  if (list.renaming || menuOpen()) return;
  const all = [...statuses.values()];
  // Only what a row shows: message counts change all the time and are shown in the footer only.
  const rowPrint = (s) => JSON.stringify([s.status, s.loop, s.name, s.enabled, s.autoConnect]);
  const fingerprint = JSON.stringify(all.map((s) => [s.id, rowPrint(s)]));
  if (fingerprint === list.fingerprint) return;
  list.fingerprint = fingerprint;

  const box = $('server-list');
  // A re-render must not take the keyboard focus away: the same control of the same row gets it back.
  const focused = document.activeElement instanceof Element ? document.activeElement : null;
  const focusRow = focused && box.contains(focused) ? focused.closest('.server-row') : null;
  const focusPart = focusRow ? ['row-action', 'menu-btn'].find((c) => focused.classList.contains(c)) : null;
  if (all.length === 0) {
    list.rows.clear();
    box.replaceChildren(el('div', 'server-empty', 'No servers configured. Open Settings to add one.'));
    return;
  }
  // A row whose shown state is unchanged is kept as it is: with many servers an event for one of
  // them rebuilds one row, not all of them.
  const rows = new Map();
  for (const s of all) {
    const print = rowPrint(s);
    const kept = list.rows.get(s.id);
    rows.set(s.id, kept && kept.print === print ? kept : { print, node: buildRow(s) });
  }
  list.rows = rows;
  const nodes = [...rows.values()].map((r) => r.node);
  if (nodes.length !== box.children.length || nodes.some((n, i) => box.children[i] !== n)) box.replaceChildren(...nodes);
  if (focusPart && !box.contains(focused)) {
    const row = rows.get(focusRow.dataset.serverId);
    const target = row && row.node.querySelector(`.${focusPart}`);
    if (target) target.focus();
  }
}

const STATUS_WORDS = { connected: 'Connected', reconnecting: 'Reconnecting', disconnected: 'Disconnected' };

// The row's state in words, so that it does not rest on the dot's colour alone.
function stateText(s) {
  let text = STATUS_WORDS[statusClass(s.status)];
  if (s.loop && statusClass(s.status) === 'disconnected') text = 'Retrying';
  if (!s.enabled) text += ' \u00B7 Disabled';
  else if (!s.autoConnect) text += ' \u00B7 Manual';
  return text;
}

function buildRow(s) {
  const row = el('div', 'server-row');
  row.dataset.serverId = s.id;
  if (!s.enabled) row.classList.add('disabled');
  const dot = el('span', `dot ${statusClass(s.status)}`);
  dot.setAttribute('aria-hidden', 'true');
  const name = el('span', 'server-name', s.name);
  const state = el('span', 'server-state', stateText(s));
  const live = s.loop || s.status === 'connected' || s.status === 'reconnecting';
  const word = live ? 'Disconnect' : 'Connect';
  const action = el('button', live ? 'row-action danger' : 'row-action', word);
  action.type = 'button';
  action.addEventListener('click', async () => {
    action.disabled = true;
    try {
      await invoke(live ? 'disconnect_server' : 'connect_server', { serverId: s.id });
    } catch (e) {
      addLog('error', `${word} failed: ${errText(e)}`);
    }
    action.disabled = false;
    pollStatuses();
  });
  const menuBtn = el('button', 'menu-btn', '\u22EE');
  menuBtn.type = 'button';
  menuBtn.title = 'Server options';
  menuBtn.setAttribute('aria-label', `Server options for ${markedText(s.name)}`);
  menuBtn.setAttribute('aria-haspopup', 'menu');
  const menu = buildMenu(s, row, name);
  menuBtn.addEventListener('click', () => {
    const wasOpen = !menu.classList.contains('hidden');
    closeMenus();
    if (!wasOpen) openMenu(menu, menuBtn);
  });
  row.append(dot, name, state, action, menuBtn, menu);
  return row;
}

function openMenu(menu, button) {
  menu.classList.remove('hidden');
  const b = button.getBoundingClientRect();
  const h = menu.offsetHeight;
  const w = menu.offsetWidth;
  let top = b.bottom + 4;
  if (top + h > window.innerHeight - 8) top = b.top - 4 - h;
  menu.style.top = `${Math.round(top)}px`;
  menu.style.left = `${Math.round(b.right - w)}px`;
  const first = menu.querySelector('.menu-item');
  if (first) first.focus({ preventScroll: true });
}

function menuItem(text, onClick) {
  const item = el('button', 'menu-item', text);
  item.type = 'button';
  item.addEventListener('click', onClick);
  return item;
}

function buildMenu(s, row, nameNode) {
  const menu = el('div', 'menu hidden');
  menu.appendChild(menuItem('Edit Name', () => { closeMenus(); startRename(s, row, nameNode); }));
  menu.appendChild(menuItem('Edit Server', () => { closeMenus(); editServer(s.id); }));
  menu.appendChild(menuItem(s.enabled ? '\u2713 Enabled' : 'Enabled', () => {
    closeMenus();
    const enabled = !s.enabled;
    updateStored(s.id, { enabled })
      .then(() => { toast(enabled ? 'Server enabled' : 'Server disabled'); pollStatuses(); },
        (e) => addLog('error', `Toggle enabled failed: ${errText(e)}`));
  }));
  menu.appendChild(menuItem(s.autoConnect ? '\u2713 Auto-connect' : 'Auto-connect', () => {
    closeMenus();
    const autoConnect = !s.autoConnect;
    updateStored(s.id, { autoConnect })
      .then(() => { toast(autoConnect ? 'Auto-connect on' : 'Auto-connect off'); pollStatuses(); },
        (e) => addLog('error', `Toggle auto-connect failed: ${errText(e)}`));
  }));
  const del = menuItem('Delete', async () => {
    if (!del.classList.contains('armed')) {
      del.classList.add('armed');
      del.textContent = 'Confirm Delete';
      return;
    }
    closeMenus();
    try {
      await enqueueConfig(async () => {
        try { await invoke('disconnect_server', { serverId: s.id }); } catch (_) { /* not connected */ }
        await invoke('remove_server', { serverId: s.id });
      });
      pollStatuses();
      toast('Server deleted');
    } catch (e) {
      addLog('error', `Delete failed: ${errText(e)}`);
    }
  });
  del.classList.add('danger');
  menu.appendChild(del);
  return menu;
}

function startRename(s, row, nameNode) {
  const oldName = (statuses.get(s.id) || s).name; // the text itself, not its marked form
  const input = el('input', 'server-name-input');
  input.type = 'text';
  input.value = oldName;
  list.renaming = true;
  let done = false;
  const finish = (commit) => {
    if (done) return;
    done = true;
    const newName = commit ? (input.value.trim() || oldName) : oldName;
    showText(nameNode, newName);
    input.replaceWith(nameNode);
    list.renaming = false;
    if (!commit) return;
    const cur = statuses.get(s.id);
    if (cur) cur.name = newName;
    updateStored(s.id, { name: newName })
      .then(() => { pollStatuses(); toast('Server renamed'); },
        (e) => { addLog('error', `Rename failed: ${errText(e)}`); pollStatuses(); });
  };
  input.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') { ev.preventDefault(); finish(true); }
    else if (ev.key === 'Escape') { ev.preventDefault(); ev.stopPropagation(); finish(false); }
  });
  input.addEventListener('blur', () => finish(true));
  nameNode.replaceWith(input);
  input.focus();
  input.select();
}


export function parseServerJson(text) {
  let p;
  try { p = JSON.parse(text); } catch (_) { return null; }
  if (p === null || typeof p !== 'object' || Array.isArray(p)) return null;
  if (typeof p.name !== 'string' || p.name === '' || typeof p.url !== 'string' || p.url === '') return null;
  let token = '';
  if (typeof p.auth_token === 'string' && p.auth_token !== '') token = p.auth_token;
  else if (typeof p.authToken === 'string') token = p.authToken;
  return { name: p.name, url: p.url, token };
}

function normaliseUrl(u) {
  try {
    const url = new URL(u);
    const path = url.pathname.replace(/\/+$/, '');
    return `${url.protocol.toLowerCase()}//${url.host.toLowerCase()}${path}${url.search}`;
  } catch (_) {
    return String(u).trim().toLowerCase().replace(/\/+$/, '');
  }
}

function askYesNo(message) {
  return new Promise((resolve) => {
    const overlay = $('confirm-overlay');
    const before = document.activeElement;
    showText($('confirm-message'), message);
    overlay.classList.remove('hidden');
    const answer = (yes) => {
      overlay.classList.add('hidden');
      $('confirm-yes').removeEventListener('click', onYes);
      $('confirm-no').removeEventListener('click', onNo);
      if (before instanceof HTMLElement && before.isConnected && !before.disabled) before.focus();
      else if (overlayOpen()) $('settings-panel').focus();
      resolve(yes);
    };
    const onYes = () => answer(true);
    const onNo = () => answer(false);
    $('confirm-yes').addEventListener('click', onYes);
    $('confirm-no').addEventListener('click', onNo);
    $('confirm-no').focus();
  });
}

// Resolves true when the add may go ahead; false when the user kept the existing connection.
export async function duplicateCheck(server) {
  const cfg = obj(await invoke('get_config'));
  const wanted = normaliseUrl(server.url);
  const servers = Array.isArray(cfg.servers) ? cfg.servers : [];
  const existing = servers.map(obj).find((s) => normaliseUrl(str(s.url)) === wanted);
  if (!existing) return true;
  const existingName = str(existing.name);
  const message = `You already connect to this Vorn Docker via "${existingName}".\n\n`
    + 'One connection lets Claude do EVERYTHING in parallel \u2014 open multiple Chrome (pup) windows, '
    + 'multiple KiCad and Fusion 360 instances, recordings, file transfers, shell commands. '
    + "Adding a second connection to the same Docker won't unlock any extra capability.\n\n"
    + `Add "${server.name}" anyway?`;
  if (await askYesNo(message)) return true;
  toast(`Add canceled \u2014 already connected via "${existingName}"`);
  return false;
}

let quickAddBusy = false;
async function quickAdd() {
  const input = $('quick-add');
  const server = parseServerJson(input.value);
  if (!server || quickAddBusy) return;
  quickAddBusy = true;
  try {
    if (!(await duplicateCheck(server))) return;
    const id = await enqueueConfig(() => invoke('add_server', { name: server.name, url: server.url, authToken: server.token }));
    input.value = '';
    pollStatuses();
    toast('Server added \u2014 connecting...');
    await invoke('connect_server', { serverId: str(id) });
    pollStatuses();
  } catch (e) {
    addLog('error', `Failed to add server: ${errText(e)}`);
    toast(`Failed to add server: ${errText(e)}`);
  } finally {
    quickAddBusy = false;
  }
}

export function setupQuickAdd() {
  const input = $('quick-add');
  input.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') { ev.preventDefault(); quickAdd(); }
  });
  input.addEventListener('input', (ev) => {
    if (ev.inputType === 'insertFromPaste' || ev.inputType === 'insertFromDrop') quickAdd();
  });
}



export async function connectAll() {
  try {
    await invoke('connect_all_enabled');
    addLog('connecting', 'Connecting all enabled servers...');
  } catch (e) {
    addLog('error', `Connect all failed: ${errText(e)}`);
  }
}

export async function disconnectAll() {
  try {
    await invoke('disconnect_all');
    addLog('disconnected', 'Disconnecting all servers...');
  } catch (e) {
    addLog('error', `Disconnect all failed: ${errText(e)}`);
  }
}
