// The settings overlay: server cards and their save, the other settings and theirs, the paste box.

import { enqueueConfig, invoke, updateArgs } from './backend.js';
import { addLog } from './log.js';
import { closeMenus, count, duplicateCheck, menuOpen, parseServerJson, pollStatuses, renderList } from './servers.js';
import { $, MARKED, el, errText, hex, markedText, obj, showText, str } from './text.js';
import { toast } from './widgets.js';

const settings = {
  cards: [],          // {entry, base, node}: base is what was last loaded or sent for the card
  knownIds: new Set(), // server ids this working copy has seen configured
  serverTimer: 0,
  serverQueued: false,
  otherTimer: 0,
  otherQueued: false,
  changed: new Set(), // ids of the non-server fields the user changed since they were last saved
};

export function overlayOpen() {
  return !$('settings-overlay').classList.contains('hidden');
}

// Stored tokens never reach the page's working copy: an empty token means "keep the stored one".
function workingEntry(s) {
  const e = obj(s);
  return {
    id: str(e.id),
    name: str(e.name),
    url: str(e.url),
    auth_token: '',
    auto_connect: e.auto_connect !== false,
    enabled: e.enabled !== false,
  };
}

// Marked characters are written as JSON escapes: visible, and read back as the same text.
function cardText(e) {
  return JSON.stringify({
    name: e.name, url: e.url, auth_token: e.auth_token, auto_connect: e.auto_connect, enabled: e.enabled,
  }, null, 2).replace(MARKED, (ch) => `\\u${hex(ch.codePointAt(0), 4)}`);
}

function loadWorkingCopy(cfg) {
  const servers = Array.isArray(cfg.servers) ? cfg.servers : [];
  settings.cards = servers.map((s) => ({ entry: workingEntry(s), base: workingEntry(s), node: null }));
  settings.knownIds = new Set(settings.cards.map((c) => c.entry.id));
}

function renderCards() {
  const box = $('server-cards');
  box.replaceChildren();
  for (const card of settings.cards) {
    card.node = buildCard(card);
    box.appendChild(card.node);
  }
}

function buildCard(card) {
  const e = card.entry; // edited in place: the id a save stores on it must survive later edits
  const node = el('div', 'server-card');
  const head = el('div', 'card-head');
  const title = el('span', 'card-title', e.name || 'Unnamed Server');
  const remove = el('button', 'card-remove', '\u00D7');
  remove.type = 'button';
  remove.title = 'Remove server';
  remove.setAttribute('aria-label', `Remove server ${markedText(e.name || 'Unnamed Server')}`);
  head.append(title, remove);

  const text = el('textarea', 'card-json mono');
  text.rows = 7;
  text.spellcheck = false;
  text.setAttribute('aria-label', `Server settings of ${markedText(e.name || 'Unnamed Server')} (JSON)`);
  text.value = cardText(e);

  const tokenRow = el('div', 'card-token-row');
  const tokenLabel = el('label', 'field-label', 'Auth token');
  const token = el('input', 'card-token mono');
  token.type = 'password';
  token.autocomplete = 'off';
  token.placeholder = 'unchanged';
  token.setAttribute('aria-label', 'Auth token');
  tokenRow.append(tokenLabel, token);

  const error = el('div', 'card-error');

  // The token typed in its own field wins; a token written into the JSON text is taken too.
  let jsonToken = e.auth_token;
  const currentToken = () => token.value || jsonToken;

  text.addEventListener('input', () => {
    let p;
    try {
      p = JSON.parse(text.value);
    } catch (err) {
      showText(error, errText(err));
      text.classList.add('invalid');
      return;
    }
    p = obj(p);
    if (typeof p.url !== 'string') {
      error.textContent = 'Missing "url" field';
      text.classList.add('invalid');
      return;
    }
    error.textContent = '';
    text.classList.remove('invalid');
    jsonToken = typeof p.auth_token === 'string' ? p.auth_token : '';
    e.name = str(p.name);
    e.url = p.url;
    e.auth_token = currentToken();
    e.auto_connect = p.auto_connect !== false;
    e.enabled = p.enabled !== false;
    showText(title, e.name || 'Unnamed Server');
    scheduleServerSave();
  });
  token.addEventListener('input', () => {
    e.auth_token = currentToken();
    scheduleServerSave();
  });
  remove.addEventListener('click', () => {
    settings.cards = settings.cards.filter((c) => c !== card);
    renderCards();
    scheduleServerSave();
  });

  node.append(head, text, tokenRow, error);
  return node;
}

function entryId(card) {
  return card.entry.id;
}

// What the user changed on a card since it was loaded or last sent, as `update_server` keys.
function cardChanges(card) {
  const e = card.entry;
  const b = card.base;
  const changes = {};
  if (e.name.trim() !== b.name.trim()) changes.name = e.name.trim();
  if (e.url.trim() !== b.url.trim()) changes.url = e.url.trim();
  if (e.auth_token.trim() !== '' && e.auth_token.trim() !== b.auth_token.trim()) changes.authToken = e.auth_token.trim();
  if (e.auto_connect !== b.auto_connect) changes.autoConnect = e.auto_connect;
  if (e.enabled !== b.enabled) changes.enabled = e.enabled;
  return changes;
}

async function runServerSave() {
  settings.serverQueued = false;
  try {
    const cfg = obj(await invoke('get_config'));
    const stored = new Map((Array.isArray(cfg.servers) ? cfg.servers : []).map(obj).map((s) => [str(s.id), s]));
    const configured = new Set(stored.keys());
    const onCards = new Set(settings.cards.map(entryId).filter(Boolean));
    // Only servers whose card the user removed go: one added elsewhere since this copy was read stays.
    for (const id of [...settings.knownIds]) {
      if (!configured.has(id) || onCards.has(id)) continue;
      try { await invoke('disconnect_server', { serverId: id }); } catch (_) { /* not connected */ }
      await invoke('remove_server', { serverId: id });
      settings.knownIds.delete(id);
    }
    for (const card of settings.cards) {
      const e = card.entry;
      if (!e.id || !configured.has(e.id)) {
        const url = e.url.trim();
        if (!url) continue;
        const sent = { ...e };
        const name = e.name.trim() || 'Unnamed';
        const id = str(await invoke('add_server', { name, url, authToken: e.auth_token.trim() }));
        e.id = id;
        settings.knownIds.add(id);
        configured.add(id);
        // A new server starts enabled and auto-connecting; flags turned off on its card follow below.
        card.base = { ...sent, id, auto_connect: true, enabled: true };
        stored.set(id, { id, name, url, auto_connect: true, enabled: true });
      }
      const changes = cardChanges(card);
      if (Object.keys(changes).length === 0) continue;
      const sent = { ...e };
      await invoke('update_server', updateArgs(stored.get(e.id), changes));
      card.base = sent;
    }
    pollStatuses();
    toast('Settings saved');
  } catch (e) {
    addLog('error', `Auto-save failed: ${errText(e)}`);
  }
}

function queueServerSave() {
  settings.serverTimer = 0;
  if (settings.serverQueued) return;
  settings.serverQueued = true;
  enqueueConfig(runServerSave);
}

function scheduleServerSave() {
  clearTimeout(settings.serverTimer);
  settings.serverTimer = setTimeout(queueServerSave, 800);
}

function intOr(text, fallback) {
  const n = parseInt(text, 10);
  return Number.isNaN(n) || n === 0 ? fallback : n;
}

// Each field writes only its own part of the configuration, on top of the configuration as it
// is saved when the job runs: a watch set by a server or an update mode chosen meanwhile stays.
const WATCH_FIELDS = {
  'set-watch-enabled': (w) => { w.enabled = $('set-watch-enabled').checked; },
  'set-watch-folder': (w) => { w.project_path = $('set-watch-folder').value.trim(); },
  'set-watch-poll': (w) => { w.poll_interval_secs = intOr($('set-watch-poll').value, 2); },
  'set-watch-debounce': (w) => { w.debounce_secs = intOr($('set-watch-debounce').value, 3); },
};

const SECONDS_FIELDS = ['set-watch-poll', 'set-watch-debounce'];

function secondsProblem(text) {
  const n = parseInt(text, 10);
  if (Number.isNaN(n)) return '';
  if (n < 0) return 'Must not be negative';
  if (!Number.isSafeInteger(n)) return 'Too large';
  return '';
}

// Shows or clears the field's error; true when the value may be saved.
function checkSeconds(id) {
  const field = $(id);
  const problem = secondsProblem(field.value);
  $(`${id}-error`).textContent = problem;
  field.classList.toggle('invalid', problem !== '');
  if (problem) field.setAttribute('aria-invalid', 'true');
  else field.removeAttribute('aria-invalid');
  return problem === '';
}

function applyChanges(cfg, changed) {
  if (changed.has('set-libpaths')) {
    cfg.kicad_library_paths = $('set-libpaths').value.split('\n').map((l) => l.trim()).filter((l) => l !== '');
  }
  if (changed.has('set-receive-dir')) cfg.file_receive_directory = $('set-receive-dir').value;
  const watchChanged = Object.keys(WATCH_FIELDS).filter((id) => changed.has(id));
  if (watchChanged.length > 0) {
    const w = Object.assign({ enabled: false, project_path: '', poll_interval_secs: 2, debounce_secs: 3 },
      cfg.project_watch ? obj(cfg.project_watch) : {});
    for (const id of watchChanged) WATCH_FIELDS[id](w);
    cfg.project_watch = w;
  }
}

async function runSettingsSave() {
  settings.otherQueued = false;
  const changed = new Set(settings.changed);
  settings.changed.clear();
  try {
    if ([...changed].some((id) => id !== 'set-autostart')) {
      const cfg = obj(await invoke('get_config'));
      applyChanges(cfg, changed);
      await invoke('save_settings', { config: cfg });
    }
    if (changed.has('set-autostart')) await invoke('set_autostart', { enabled: $('set-autostart').checked });
    toast('Settings saved');
  } catch (e) {
    for (const id of changed) settings.changed.add(id);
    addLog('error', `Auto-save failed: ${errText(e)}`);
  }
}

function queueSettingsSave() {
  settings.otherTimer = 0;
  if (settings.otherQueued) return;
  settings.otherQueued = true;
  enqueueConfig(runSettingsSave);
}

function scheduleSettingsSave() {
  clearTimeout(settings.otherTimer);
  settings.otherTimer = setTimeout(queueSettingsSave, 800);
}

// A change still waiting for its 800 ms goes into the queue now, so that what follows sees it.
function flushSaves() {
  if (settings.serverTimer) { clearTimeout(settings.serverTimer); queueServerSave(); }
  if (settings.otherTimer) { clearTimeout(settings.otherTimer); queueSettingsSave(); }
}

let opening = null;
export function openSettings() {
  if (!opening) opening = doOpenSettings().finally(() => { opening = null; });
  return opening;
}

async function doOpenSettings() {
  flushSaves();
  let cfg;
  try {
    cfg = obj(await enqueueConfig(() => invoke('get_config')));
  } catch (e) {
    addLog('error', `Failed to load config: ${errText(e)}`);
    return false;
  }
  loadWorkingCopy(cfg);
  $('set-libpaths').value = (Array.isArray(cfg.kicad_library_paths) ? cfg.kicad_library_paths : []).map(str).join('\n');
  $('set-receive-dir').value = str(cfg.file_receive_directory);
  const watch = cfg.project_watch ? obj(cfg.project_watch) : null;
  $('set-watch-enabled').checked = watch ? watch.enabled === true : false;
  $('set-watch-folder').value = watch ? str(watch.project_path) : '';
  $('set-watch-poll').value = String((watch && count(watch.poll_interval_secs)) || 2);
  $('set-watch-debounce').value = String((watch && count(watch.debounce_secs)) || 3);
  if (typeof cfg.update_mode === 'string') $('set-update-mode').value = cfg.update_mode;
  try {
    $('set-autostart').checked = (await invoke('get_autostart')) === true;
  } catch (e) {
    console.error('get_autostart failed:', errText(e));
  }
  try {
    $('config-path').value = str(await invoke('get_config_path'));
  } catch (e) {
    console.error('get_config_path failed:', errText(e));
  }
  settings.changed.clear(); // every field now shows what is saved
  for (const id of SECONDS_FIELDS) checkSeconds(id);
  renderCards();
  $('paste-box').value = '';
  $('paste-preview').classList.add('hidden');
  if (!overlayOpen()) {
    focusBeforeSettings = document.activeElement;
    $('settings-overlay').classList.remove('hidden');
    $('settings-panel').focus({ preventScroll: true });
  }
  return true;
}

let focusBeforeSettings = null;

function closeSettings() {
  $('settings-overlay').classList.add('hidden');
  const back = focusBeforeSettings;
  focusBeforeSettings = null;
  if (back instanceof HTMLElement && back.isConnected) back.focus();
}

export async function editServer(id) {
  if (!(await openSettings())) return;
  const card = settings.cards.find((c) => c.entry.id === id);
  if (!card || !card.node) return;
  card.node.scrollIntoView({ behavior: 'smooth', block: 'center' });
  card.node.classList.add('highlight');
  setTimeout(() => card.node.classList.remove('highlight'), 2000);
  card.node.querySelector('.card-json').focus();
}

function addCard() {
  const card = {
    entry: { id: '', name: 'New Server', url: 'wss://', auth_token: '', auto_connect: true, enabled: true },
    node: null,
  };
  settings.cards.push(card);
  renderCards();
  const text = card.node.querySelector('.card-json');
  card.node.scrollIntoView({ behavior: 'smooth', block: 'center' });
  text.focus();
  text.select();
}

async function pasteBoxAdd() {
  const box = $('paste-box');
  const server = parseServerJson(box.value);
  if (!server) return;
  const button = $('btn-paste-add');
  button.disabled = true;
  try {
    if (!(await duplicateCheck(server))) return;
    flushSaves();
    const cfg = await enqueueConfig(async () => {
      await invoke('add_server', { name: server.name, url: server.url, authToken: server.token });
      return obj(await invoke('get_config'));
    });
    box.value = '';
    $('paste-preview').classList.add('hidden');
    loadWorkingCopy(cfg);
    renderCards();
    pollStatuses();
    toast('Server added');
  } catch (e) {
    addLog('error', `Failed to add server from JSON: ${errText(e)}`);
    toast(`Failed to add server: ${errText(e)}`);
  } finally {
    button.disabled = false;
  }
}

export function setupSettings() {
  const overlay = $('settings-overlay');
  overlay.addEventListener('click', (ev) => { if (ev.target === overlay) closeSettings(); });
  // Escape closes the topmost layer only: the yes/no dialog (as No), then a server menu, then
  // settings. The approval dialog is answered only by its buttons.
  document.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Escape') return;
    if (!$('confirm-overlay').classList.contains('hidden')) {
      ev.preventDefault();
      $('confirm-no').click();
    } else if (menuOpen()) {
      ev.preventDefault();
      const open = document.querySelector('.menu:not(.hidden)');
      const button = open.parentElement && open.parentElement.querySelector('.menu-btn');
      closeMenus();
      renderList();
      const again = button && button.isConnected ? button
        : document.querySelector(`.server-row[data-server-id="${CSS.escape(open.parentElement.dataset.serverId)}"] .menu-btn`);
      if (again) again.focus();
    } else if (overlayOpen()) {
      ev.preventDefault();
      closeSettings();
    }
  });
  $('btn-add-card').addEventListener('click', addCard);
  $('paste-box').addEventListener('input', () => {
    const server = parseServerJson($('paste-box').value);
    $('paste-preview').classList.toggle('hidden', !server);
    showText($('paste-name'), server ? server.name : '');
  });
  $('btn-paste-add').addEventListener('click', pasteBoxAdd);
  $('btn-open-folder').addEventListener('click', () => invoke('open_config_folder').catch((e) => console.error(errText(e))));
  $('btn-open-file').addEventListener('click', () => invoke('open_config_file').catch((e) => console.error(errText(e))));
  for (const id of ['set-autostart', 'set-libpaths', 'set-receive-dir', ...Object.keys(WATCH_FIELDS)]) {
    const changed = () => {
      // A value the agent would refuse stays out of the save (with its error beside the field),
      // so it cannot fail the other changes of the same save.
      if (SECONDS_FIELDS.includes(id) && !checkSeconds(id)) settings.changed.delete(id);
      else settings.changed.add(id);
      scheduleSettingsSave();
    };
    $(id).addEventListener('input', changed);
    $(id).addEventListener('change', changed);
  }
}
