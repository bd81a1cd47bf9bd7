// Control page of Vorn Desktop. Everything reaches the agent through the page API object the shell
// injects (window.__VORN__); the page keeps no storage and makes no requests of its own.
// Every text that comes from a server or the back end is inserted with textContent, never as HTML.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);

  let api = null;

  // ---------------------------------------------------------------- helpers

  function errText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function obj(v) {
    return v !== null && typeof v === 'object' && !Array.isArray(v) ? v : {};
  }

  // Payloads are JSON from outside: an object (even one with its own "toString" member) becomes
  // its JSON text instead of throwing.
  function str(v) {
    if (v === undefined || v === null) return '';
    if (typeof v === 'string') return v;
    if (typeof v === 'object') {
      try { return JSON.stringify(v); } catch (_) { return ''; }
    }
    return String(v);
  }

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function invoke(command, args) {
    return api.core.invoke(command, args === undefined ? {} : args);
  }

  // Every page call that changes the configuration runs through this one queue. A `save_settings`
  // writes the whole configuration it read, so anything that changes the server list between its
  // read and its write would be undone; one at a time, nothing can slip in between.
  let configQueue = Promise.resolve();
  function enqueueConfig(job) {
    const run = configQueue.then(job);
    configQueue = run.catch(() => {});
    return run;
  }

  // ---------------------------------------------------------------- tooltips

  const tooltip = { box: null, target: null, showTimer: 0, hideTimer: 0 };

  function placeTooltip(target) {
    const box = tooltip.box;
    const r = target.getBoundingClientRect();
    const w = box.offsetWidth;
    const h = box.offsetHeight;
    const margin = 8;
    let top = r.top - h - 6;
    if (target.dataset.tipPos === 'below' || top < margin) top = r.bottom + 6;
    let left = r.left + r.width / 2 - w / 2;
    left = Math.max(margin, Math.min(left, window.innerWidth - w - margin));
    top = Math.max(margin, Math.min(top, window.innerHeight - h - margin));
    box.style.left = `${Math.round(left)}px`;
    box.style.top = `${Math.round(top)}px`;
  }

  function setupTooltips() {
    tooltip.box = $('tooltip');
    document.addEventListener('mouseover', (ev) => {
      const target = ev.target instanceof Element ? ev.target.closest('[data-tip]') : null;
      if (!target || target === tooltip.target) return;
      clearTimeout(tooltip.showTimer);
      clearTimeout(tooltip.hideTimer);
      tooltip.target = target;
      tooltip.showTimer = setTimeout(() => {
        if (!target.isConnected) return;
        tooltip.box.textContent = target.dataset.tip;
        tooltip.box.classList.remove('hidden');
        placeTooltip(target);
      }, 400);
    });
    document.addEventListener('mouseout', (ev) => {
      if (!tooltip.target) return;
      const to = ev.relatedTarget instanceof Element ? ev.relatedTarget.closest('[data-tip]') : null;
      if (to === tooltip.target) return;
      clearTimeout(tooltip.showTimer);
      tooltip.target = null;
      tooltip.hideTimer = setTimeout(() => tooltip.box.classList.add('hidden'), 80);
    });
  }

  // ---------------------------------------------------------------- toasts

  function toast(text) {
    const node = el('div', 'toast', text);
    $('toasts').appendChild(node);
    setTimeout(() => node.classList.add('fade'), 3000);
    setTimeout(() => node.remove(), 3300);
  }

  // ---------------------------------------------------------------- activity log

  const LOG_LIMIT = 500;

  function addLog(kind, detail, server, timestamp) {
    const log = $('log');
    const kindText = str(kind) || 'info';
    let when = timestamp ? new Date(timestamp) : new Date();
    if (Number.isNaN(when.getTime())) when = new Date();

    const entry = el('div', 'log-entry');
    if (kindText === 'ping' || kindText === 'pong') entry.classList.add('pingpong');
    entry.appendChild(el('span', 'log-time', when.toLocaleTimeString()));
    if (server) entry.appendChild(el('span', 'log-server', str(server)));
    const tag = el('span', 'log-kind', kindText);
    tag.dataset.kind = kindText;
    entry.appendChild(tag);
    entry.appendChild(el('span', 'log-detail', str(detail)));
    log.appendChild(entry);
    while (log.children.length > LOG_LIMIT) log.firstElementChild.remove();
    log.scrollTop = log.scrollHeight;
  }

  function setupLog() {
    $('pingpong-toggle').addEventListener('change', (ev) => {
      $('log').classList.toggle('show-pingpong', ev.target.checked);
    });
  }

  function onActivity(payload) {
    const p = obj(payload);
    let detail = '';
    if (p.detail !== undefined && p.detail !== null) detail = p.detail;
    else if (p.title !== undefined && p.title !== null) detail = p.title;
    else if (p.body !== undefined && p.body !== null) detail = p.body;
    addLog(p.event, detail, p.server, p.timestamp);
  }

  // The back end dropped older lines of a burst the log would not have kept anyway.
  function onActivityDropped(payload) {
    const n = Number(obj(payload).count) || 0;
    if (n > 0) addLog('dropped', `${n} older ${n === 1 ? 'entry' : 'entries'} not shown`);
  }

  // ---------------------------------------------------------------- server status

  const statuses = new Map(); // server id -> status record
  const STATUS_CLASSES = ['connected', 'disconnected', 'reconnecting'];

  function statusClass(status) {
    return STATUS_CLASSES.includes(status) ? status : 'disconnected';
  }

  function renderStatus() {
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
    $('status-dot').className = `dot ${dot}`;
    $('status-text').textContent = text;

    const sent = all.reduce((n, s) => n + s.sent, 0);
    const received = all.reduce((n, s) => n + s.received, 0);
    $('footer-servers').textContent = `Servers: ${connected}/${total}`;
    $('footer-sent').textContent = `Sent: ${sent}`;
    $('footer-received').textContent = `Received: ${received}`;
  }

  function refreshServers() {
    renderStatus();
    renderList();
  }

  function count(v) {
    return typeof v === 'number' && Number.isFinite(v) ? v : 0;
  }

  async function pollStatuses() {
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
      });
    }
    refreshServers();
  }

  function onServerStatus(payload) {
    const p = obj(payload);
    const id = str(p.serverId);
    const known = statuses.get(id);
    if (known) {
      known.status = str(p.status);
      if (p.serverName !== undefined && p.serverName !== null) known.name = str(p.serverName);
    } else {
      statuses.set(id, {
        id, name: str(p.serverName), status: str(p.status), sent: 0, received: 0,
        url: '', autoConnect: true, enabled: true,
      });
    }
    refreshServers();
  }

  // ---------------------------------------------------------------- connection list

  const list = { fingerprint: null, renaming: false };

  function menuOpen() {
    return document.querySelector('.menu:not(.hidden)') !== null;
  }

  function closeMenus() {
    for (const m of document.querySelectorAll('.menu')) m.classList.add('hidden');
  }

  function renderList() {
    if (list.renaming || menuOpen()) return;
    const all = [...statuses.values()];
    const fingerprint = JSON.stringify(all.map((s) => [s.id, s.status, s.name, s.enabled, s.autoConnect, s.sent, s.received]));
    if (fingerprint === list.fingerprint) return;
    list.fingerprint = fingerprint;

    const box = $('server-list');
    box.replaceChildren();
    if (all.length === 0) {
      box.appendChild(el('div', 'server-empty', 'No servers configured. Open Settings to add one.'));
      return;
    }
    for (const s of all) box.appendChild(buildRow(s));
  }

  // A row can outlive several polls (its url is not in the fingerprint): take the latest record,
  // or an edit made in settings would be sent back with the old url.
  function serverUpdateArgs(s, changes) {
    const cur = statuses.get(s.id) || s;
    return Object.assign({
      serverId: cur.id, name: cur.name, url: cur.url, authToken: '', autoConnect: cur.autoConnect, enabled: cur.enabled,
    }, changes);
  }

  function buildRow(s) {
    const row = el('div', 'server-row');
    row.dataset.serverId = s.id;
    const dot = el('span', `dot ${statusClass(s.status)}`);
    const name = el('span', 'server-name', s.name);
    const live = s.status === 'connected' || s.status === 'reconnecting';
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
    const menu = buildMenu(s, row, name);
    menuBtn.addEventListener('click', () => {
      const wasOpen = !menu.classList.contains('hidden');
      closeMenus();
      if (!wasOpen) openMenu(menu, menuBtn);
    });
    row.append(dot, name, action, menuBtn, menu);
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
      enqueueConfig(() => invoke('update_server', serverUpdateArgs(s, { enabled })))
        .then(() => { toast(enabled ? 'Server enabled' : 'Server disabled'); pollStatuses(); },
          (e) => addLog('error', `Toggle enabled failed: ${errText(e)}`));
    }));
    menu.appendChild(menuItem(s.autoConnect ? '\u2713 Auto-connect' : 'Auto-connect', () => {
      closeMenus();
      const autoConnect = !s.autoConnect;
      enqueueConfig(() => invoke('update_server', serverUpdateArgs(s, { autoConnect })))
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
    const oldName = nameNode.textContent;
    const input = el('input', 'server-name-input');
    input.type = 'text';
    input.value = oldName;
    list.renaming = true;
    let done = false;
    const finish = (commit) => {
      if (done) return;
      done = true;
      const newName = commit ? (input.value.trim() || oldName) : oldName;
      nameNode.textContent = newName;
      input.replaceWith(nameNode);
      list.renaming = false;
      if (!commit) return;
      const args = serverUpdateArgs(s, { name: newName });
      const cur = statuses.get(s.id);
      if (cur) cur.name = newName;
      enqueueConfig(() => invoke('update_server', args))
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

  // ---------------------------------------------------------------- adding from pasted JSON

  function parseServerJson(text) {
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
      $('confirm-message').textContent = message;
      overlay.classList.remove('hidden');
      const answer = (yes) => {
        overlay.classList.add('hidden');
        $('confirm-yes').removeEventListener('click', onYes);
        $('confirm-no').removeEventListener('click', onNo);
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
  async function duplicateCheck(server) {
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

  function setupQuickAdd() {
    const input = $('quick-add');
    input.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') { ev.preventDefault(); quickAdd(); }
    });
    input.addEventListener('input', (ev) => {
      if (ev.inputType === 'insertFromPaste' || ev.inputType === 'insertFromDrop') quickAdd();
    });
  }

  // ---------------------------------------------------------------- settings overlay

  const settings = {
    cards: [],          // {entry, node}
    knownIds: new Set(), // server ids this working copy has seen configured
    serverTimer: 0,
    serverQueued: false,
    otherTimer: 0,
    otherQueued: false,
  };

  function overlayOpen() {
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

  function cardText(e) {
    return JSON.stringify({
      name: e.name, url: e.url, auth_token: e.auth_token, auto_connect: e.auto_connect, enabled: e.enabled,
    }, null, 2);
  }

  function loadWorkingCopy(cfg) {
    const servers = Array.isArray(cfg.servers) ? cfg.servers : [];
    settings.cards = servers.map((s) => ({ entry: workingEntry(s), node: null }));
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
    head.append(title, remove);

    const text = el('textarea', 'card-json mono');
    text.rows = 7;
    text.spellcheck = false;
    text.value = cardText(e);

    const tokenRow = el('div', 'card-token-row');
    const tokenLabel = el('label', 'field-label', 'Auth token');
    const token = el('input', 'card-token mono');
    token.type = 'password';
    token.autocomplete = 'off';
    token.placeholder = 'unchanged';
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
        error.textContent = errText(err);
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
      title.textContent = e.name || 'Unnamed Server';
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

  async function runServerSave() {
    settings.serverQueued = false;
    try {
      const cfg = obj(await invoke('get_config'));
      const configured = new Set((Array.isArray(cfg.servers) ? cfg.servers : []).map((s) => str(obj(s).id)));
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
          const id = str(await invoke('add_server', { name: e.name.trim() || 'Unnamed', url, authToken: e.auth_token.trim() }));
          e.id = id;
          settings.knownIds.add(id);
          configured.add(id);
        } else {
          await invoke('update_server', {
            serverId: e.id,
            name: e.name.trim(),
            url: e.url.trim(),
            authToken: e.auth_token.trim(),
            autoConnect: e.auto_connect,
            enabled: e.enabled,
          });
        }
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

  async function runSettingsSave() {
    settings.otherQueued = false;
    try {
      const cfg = obj(await invoke('get_config'));
      cfg.kicad_library_paths = $('set-libpaths').value.split('\n').map((l) => l.trim()).filter((l) => l !== '');
      cfg.file_receive_directory = $('set-receive-dir').value;
      cfg.project_watch = {
        enabled: $('set-watch-enabled').checked,
        project_path: $('set-watch-folder').value.trim(),
        poll_interval_secs: intOr($('set-watch-poll').value, 2),
        debounce_secs: intOr($('set-watch-debounce').value, 3),
      };
      await invoke('save_settings', { config: cfg });
      await invoke('set_autostart', { enabled: $('set-autostart').checked });
      toast('Settings saved');
    } catch (e) {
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
  function openSettings() {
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
    renderCards();
    $('paste-box').value = '';
    $('paste-preview').classList.add('hidden');
    $('settings-overlay').classList.remove('hidden');
    return true;
  }

  function closeSettings() {
    $('settings-overlay').classList.add('hidden');
  }

  async function editServer(id) {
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

  function setupSettings() {
    const overlay = $('settings-overlay');
    overlay.addEventListener('click', (ev) => { if (ev.target === overlay) closeSettings(); });
    document.addEventListener('keydown', (ev) => {
      if (ev.key === 'Escape' && overlayOpen() && $('confirm-overlay').classList.contains('hidden')) closeSettings();
    });
    $('btn-add-card').addEventListener('click', addCard);
    $('paste-box').addEventListener('input', () => {
      const server = parseServerJson($('paste-box').value);
      $('paste-preview').classList.toggle('hidden', !server);
      $('paste-name').textContent = server ? server.name : '';
    });
    $('btn-paste-add').addEventListener('click', pasteBoxAdd);
    $('btn-open-folder').addEventListener('click', () => invoke('open_config_folder').catch((e) => console.error(errText(e))));
    $('btn-open-file').addEventListener('click', () => invoke('open_config_file').catch((e) => console.error(errText(e))));
    for (const id of ['set-autostart', 'set-libpaths', 'set-receive-dir', 'set-watch-enabled', 'set-watch-folder', 'set-watch-poll', 'set-watch-debounce']) {
      $(id).addEventListener('input', scheduleSettingsSave);
      $(id).addEventListener('change', scheduleSettingsSave);
    }
  }

  // ---------------------------------------------------------------- connect / disconnect all

  async function connectAll() {
    try {
      await invoke('connect_all_enabled');
      addLog('connecting', 'Connecting all enabled servers...');
    } catch (e) {
      addLog('error', `Connect all failed: ${errText(e)}`);
    }
  }

  async function disconnectAll() {
    try {
      await invoke('disconnect_all');
      addLog('disconnected', 'Disconnecting all servers...');
    } catch (e) {
      addLog('error', `Disconnect all failed: ${errText(e)}`);
    }
  }

  // ---------------------------------------------------------------- bridges and KiCad Watch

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
    item.querySelector('.dot').className = BRIDGE_STATUSES.includes(s) ? `dot ${s}` : 'dot';
  }

  function onBridgeStatus(payload) {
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

  async function loadBridgeStatuses() {
    try {
      const all = await invoke('get_bridge_statuses');
      for (const b of Array.isArray(all) ? all : []) setBridgeDot(str(obj(b).name), obj(b).status);
    } catch (e) {
      console.error('get_bridge_statuses failed:', errText(e));
    }
  }

  function setupBridges() {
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

  function setWatch(active, path) {
    const item = $('watch-item');
    const label = $('watch-label');
    if (active) {
      const full = str(path);
      const parts = full.split(/[\\/]/);
      label.textContent = parts[parts.length - 1] || full;
      item.title = full;
      $('watch-dot').className = 'dot running';
      $('watch-trigger').classList.remove('hidden');
    } else {
      label.textContent = 'off';
      item.removeAttribute('title');
      $('watch-dot').className = 'dot stopped';
      $('watch-trigger').classList.add('hidden');
    }
  }

  function onWatchStatus(payload) {
    const p = obj(payload);
    setWatch(p.enabled === true, p.project_path);
  }

  // ---------------------------------------------------------------- shell approval

  let pendingApproval = null;

  // Shows a command exactly as it will run: control characters and invisible or direction-changing
  // characters become visible, marked escapes (\x1B, <U+202E>) in any font, so no part of the
  // command can hide in the dialog. Line breaks and tabs stay as they are.
  function hex(c, width) {
    return c.toString(16).toUpperCase().padStart(width, '0');
  }

  function showCommand(node, command) {
    node.replaceChildren();
    let plain = '';
    const flush = () => { if (plain) { node.appendChild(document.createTextNode(plain)); plain = ''; } };
    for (const ch of command) {
      const c = ch.codePointAt(0);
      let mark = null;
      if (ch === '\n' || ch === '\t') mark = null;
      else if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) mark = `\\x${hex(c, 2)}`;
      else if (c === 0xad || c === 0x061c || (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e)
        || (c >= 0x2060 && c <= 0x2069) || c === 0xfeff) {
        mark = `<U+${hex(c, 4)}>`;
      }
      if (mark === null) { plain += ch; continue; }
      flush();
      node.appendChild(el('span', 'ctl', mark));
    }
    flush();
  }

  function onApprovalRequest(payload) {
    const p = obj(payload);
    pendingApproval = str(p.id);
    const command = str(p.command);
    showCommand($('approval-command'), command);
    $('approval-command').scrollTop = 0;
    $('approval-cwd').textContent = p.cwd ? `Working directory: ${str(p.cwd)}` : '';
    $('approval-server').textContent = p.serverName ? `Server: ${str(p.serverName)}` : '';
    $('approval').classList.remove('hidden');
    addLog('shell', `Approval requested: ${command}`, p.serverName);
  }

  function hideApproval() {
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

  function setupApproval() {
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

  // ---------------------------------------------------------------- auto-approval

  let autoRemaining = 0;
  const EXPIRED_LINE = 'Auto-approve expired \u2014 commands now require individual approval';

  function formatCountdown(secs) {
    const s = Math.floor(secs);
    if (!(s > 0)) return '0s';
    if (s >= 60) return `${Math.floor(s / 60)}m ${String(s % 60).padStart(2, '0')}s`;
    return `${s}s`;
  }

  function setAutoRemaining(secs) {
    autoRemaining = typeof secs === 'number' && Number.isFinite(secs) ? secs : 0;
    const banner = $('auto-banner');
    if (autoRemaining > 0) {
      const text = $('auto-text');
      text.replaceChildren(
        document.createTextNode('Auto-approving shell commands \u2014 '),
        el('strong', '', formatCountdown(autoRemaining)),
        document.createTextNode(' remaining'),
      );
      banner.classList.remove('hidden');
    } else {
      banner.classList.add('hidden');
    }
  }

  async function autoApproveTick() {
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

  function onAutoApproveChanged(payload) {
    const p = obj(payload);
    setAutoRemaining(p.remaining === undefined ? 0 : p.remaining);
    if (p.reason === 'expired') addLog('shell', EXPIRED_LINE);
  }

  function setupAutoApprove() {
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

  // ---------------------------------------------------------------- force kill

  function setupForceKill() {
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

  // ---------------------------------------------------------------- updates

  function showUpdateBanner(current, latest) {
    $('update-text').textContent = `Update available: v${current} \u2192 v${latest}`;
    $('update-banner').classList.remove('hidden');
  }

  async function refreshUpdater() {
    try {
      const s = obj(await invoke('updater_get_status'));
      const line = $('update-status-line');
      if (s.update_available === true && s.latest_version) {
        showUpdateBanner(str(s.current_version), str(s.latest_version));
        line.textContent = `Update v${str(s.latest_version)} ready to install.`;
      } else {
        $('update-banner').classList.add('hidden');
        const when = s.last_check_at ? new Date(str(s.last_check_at)) : null;
        line.textContent = when && !Number.isNaN(when.getTime())
          ? `Up to date (v${str(s.current_version)}, last checked ${when.toLocaleString()}).`
          : '';
      }
      const cfg = obj(await invoke('get_config'));
      if (typeof cfg.update_mode === 'string') $('set-update-mode').value = cfg.update_mode;
    } catch (_) {
      // The updater display simply stays as it was.
    }
  }

  function onUpdateAvailable(payload) {
    const p = obj(payload);
    if (!p.current || !p.latest) return;
    showUpdateBanner(str(p.current), str(p.latest));
    addLog('info', `Update available: v${str(p.current)} \u2192 v${str(p.latest)}`);
  }

  function setupUpdater() {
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
        await invoke('updater_set_mode', { mode: value });
        toast(`Update mode: ${value}`);
      } catch (e) {
        toast(`Failed to set update mode: ${errText(e)}`);
      }
    });
  }

  // ---------------------------------------------------------------- start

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
      .then(() => api.event.listen(name, (ev) => handler(obj(ev).payload)))
      .catch((e) => console.error(`listen ${name} failed:`, errText(e)));
  }

  function registerEvents() {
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
    if (api.app && typeof api.app.getVersion === 'function') {
      Promise.resolve()
        .then(() => api.app.getVersion())
        .then((v) => { $('footer-version').textContent = `v${str(v)}`; })
        .catch((e) => console.error('getVersion failed:', errText(e)));
    }
    refreshUpdater();
    setupUpdater();
    setupTooltips();
    setupLog();
    renderStatus();
    renderList();
    setupControls();
    setInterval(autoApproveTick, 1000);
    registerEvents();
    addLog('message', 'Vorn Desktop started');
    loadWatchFromConfig();
    pollStatuses();
    loadBridgeStatuses();
    setInterval(pollStatuses, 3000);
    autoApproveTick();
  }

  function apiReady() {
    const a = window.__VORN__;
    return a && a.core && typeof a.core.invoke === 'function' && a.event && typeof a.event.listen === 'function' ? a : null;
  }

  function start() {
    let found = apiReady();
    if (found) { api = found; init(); return; }
    const poll = setInterval(() => {
      found = apiReady();
      if (!found) return;
      clearInterval(poll);
      clearTimeout(giveUp);
      api = found;
      init();
    }, 50);
    const giveUp = setTimeout(() => {
      clearInterval(poll);
      if (!api) $('log').appendChild(el('div', 'log-error', "Error: the shell's API is not available; the page cannot reach the agent."));
    }, 5000);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
