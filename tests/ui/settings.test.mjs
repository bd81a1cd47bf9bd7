// Control page: the settings overlay, its server cards, the two 800 ms auto-saves and the paste box.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, srv } from './harness.mjs';

const A = srv('a', 'Alpha', 'wss://alpha.example.com/ws', { auth_token: 'SECRET-ALPHA-TOKEN' });
const B = srv('b', 'Beta', 'wss://beta.example.com/ws', { auth_token: 'SECRET-BETA-TOKEN', enabled: false });

const base = {
  config: {
    servers: [A, B],
    kicad_library_paths: ['/usr/share/kicad/symbols', '/home/user/libs'],
    file_receive_directory: '/home/user/Incoming',
    project_watch: { enabled: true, project_path: '/home/user/boards/amp', poll_interval_secs: 5, debounce_secs: 0 },
    update_mode: 'auto',
  },
  autostart: true,
};

async function open(t, seed = base, opts) {
  const h = await openPage(t, seed, opts);
  await h.page.click('#btn-settings');
  await h.settle();
  return h;
}

const cardText = (h, i) => h.page.locator('.server-card .card-json').nth(i);

async function editCard(h, i, value) {
  await cardText(h, i).fill(typeof value === 'string' ? value : JSON.stringify(value, null, 2));
}

function saveCalls(names) {
  return names.filter((n) => !['get_shell_auto_approve', 'get_all_server_statuses'].includes(n));
}

test('opening settings fills every field; backdrop and Escape close it', async (t) => {
  await t.test('fields and cards', async (t) => {
    const h = await open(t);
    assert.equal(await h.visible('#settings-overlay'), true);
    assert.equal(await h.page.inputValue('#set-libpaths'), '/usr/share/kicad/symbols\n/home/user/libs');
    assert.equal(await h.page.inputValue('#set-receive-dir'), '/home/user/Incoming');
    assert.equal(await h.page.isChecked('#set-watch-enabled'), true);
    assert.equal(await h.page.inputValue('#set-watch-folder'), '/home/user/boards/amp');
    assert.equal(await h.page.inputValue('#set-watch-poll'), '5');
    assert.equal(await h.page.inputValue('#set-watch-debounce'), '3', 'zero shows the default');
    assert.equal(await h.page.isChecked('#set-autostart'), true);
    assert.equal(await h.page.inputValue('#config-path'), '/home/user/.vorn/config.json');
    assert.equal(await h.page.inputValue('#set-update-mode'), 'auto');
    assert.deepEqual(await h.page.locator('.card-title').allTextContents(), ['Alpha', 'Beta']);
    assert.equal(await h.page.locator('.server-card .card-json').first().getAttribute('rows'), '7');
    assert.equal(await cardText(h, 1).inputValue(),
      '{\n  "name": "Beta",\n  "url": "wss://beta.example.com/ws",\n  "auth_token": "",\n  "auto_connect": true,\n  "enabled": false\n}');
    assert.deepEqual(await h.page.locator('#set-update-mode option').allTextContents(), [
      'Prompt \u2014 show a banner when an update is available (default)',
      'Auto \u2014 download & install silently as soon as detected',
      'Off \u2014 never check for updates',
    ]);
  });

  await t.test('no watch section: defaults', async (t) => {
    const h = await open(t, { config: { servers: [], project_watch: null } });
    assert.equal(await h.page.isChecked('#set-watch-enabled'), false);
    assert.equal(await h.page.inputValue('#set-watch-folder'), '');
    assert.equal(await h.page.inputValue('#set-watch-poll'), '2');
    assert.equal(await h.page.inputValue('#set-watch-debounce'), '3');
  });

  await t.test('stored tokens never reach the page', async (t) => {
    const h = await open(t);
    const tokens = await h.page.locator('.card-token').evaluateAll((ns) => ns.map((n) => [n.value, n.placeholder, n.type]));
    assert.deepEqual(tokens, [['', 'unchanged', 'password'], ['', 'unchanged', 'password']]);
    const everything = await h.page.evaluate(() => document.documentElement.outerHTML
      + [...document.querySelectorAll('input, textarea')].map((n) => n.value).join('\n'));
    assert.ok(!everything.includes('SECRET-'), 'no stored token in the document or any field');
  });

  await t.test('panel size: 580 px, at most 90 % of the width and 85 % of the height', async (t) => {
    for (const [viewport, width, maxHeight] of [[{ width: 900, height: 650 }, 580, 552.5], [{ width: 600, height: 400 }, 540, 340]]) {
      const h = await open(t, base, { viewport });
      const box = await h.page.locator('.settings-panel').boundingBox();
      assert.ok(Math.abs(box.width - width) <= 1, `width ${box.width} at ${viewport.width}`);
      assert.ok(box.height <= maxHeight + 1, `height ${box.height} at ${viewport.height}`);
    }
  });

  await t.test('backdrop click and Escape close; a click inside the panel does not', async (t) => {
    const h = await open(t);
    await h.page.click('.settings-panel h3 >> nth=0');
    assert.equal(await h.visible('#settings-overlay'), true);
    await h.page.mouse.click(5, 5);
    assert.equal(await h.visible('#settings-overlay'), false);
    await h.emit('tray-settings', null);
    await h.settle();
    assert.equal(await h.visible('#settings-overlay'), true, 'tray-settings opens it');
    await h.page.keyboard.press('Escape');
    assert.equal(await h.visible('#settings-overlay'), false);
  });

  await t.test('Open Folder and Open File', async (t) => {
    const h = await open(t);
    await h.page.click('#btn-open-folder');
    await h.page.click('#btn-open-file');
    await h.settle();
    assert.deepEqual((await h.names()).filter((n) => n.startsWith('open_')), ['open_config_folder', 'open_config_file']);
  });

  await t.test('Edit Server opens settings on that card, highlighted for 2000 ms', async (t) => {
    const h = await openPage(t, base);
    await h.page.locator('.server-row[data-server-id="b"] .menu-btn').click();
    await h.page.locator('.server-row[data-server-id="b"] .menu-item', { hasText: 'Edit Server' }).click();
    await h.settle();
    assert.equal(await h.visible('#settings-overlay'), true);
    const card = h.page.locator('.server-card').nth(1);
    assert.equal(await card.evaluate((n) => n.classList.contains('highlight')), true);
    assert.equal(await cardText(h, 1).evaluate((n) => document.activeElement === n), true);
    await h.tick(1999);
    assert.equal(await card.evaluate((n) => n.classList.contains('highlight')), true);
    await h.tick(1);
    assert.equal(await card.evaluate((n) => n.classList.contains('highlight')), false);
  });
});

test('server cards save 800 ms after the last edit', async (t) => {
  await t.test('each edit restarts the wait; one save reads the configuration, then updates', async (t) => {
    const h = await open(t);
    await h.clearCalls();
    await editCard(h, 0, { name: ' Alpha Two ', url: ' wss://alpha2.example.com/ws ', auth_token: '', auto_connect: false, enabled: true });
    assert.equal(await h.text('.card-title'), ' Alpha Two ');
    await h.tick(500);
    await editCard(h, 0, { name: ' Alpha Three ', url: ' wss://alpha2.example.com/ws ', auth_token: '', auto_connect: false, enabled: true });
    await h.tick(799);
    assert.deepEqual(saveCalls(await h.names()), [], 'nothing before 800 ms after the last edit');
    await h.tick(1);
    assert.deepEqual(saveCalls(await h.names()), ['get_config', 'update_server'], 'only the card the user changed is sent');
    assert.deepEqual(await h.calls('update_server'), [
      { serverId: 'a', name: 'Alpha Three', url: 'wss://alpha2.example.com/ws', authToken: '', autoConnect: false, enabled: true },
    ]);
    const stored = (await h.state()).config.servers;
    assert.equal(stored[0].auth_token, 'SECRET-ALPHA-TOKEN', 'an empty token keeps the stored one');
    assert.deepEqual(await h.toasts(), ['Settings saved']);
  });

  await t.test('a token typed into the token field is sent trimmed', async (t) => {
    const h = await open(t);
    await h.page.locator('.card-token').first().fill('  new-token  ');
    await h.tick(800);
    assert.equal((await h.calls('update_server'))[0].authToken, 'new-token');
    assert.equal((await h.state()).config.servers[0].auth_token, 'new-token');
  });

  await t.test('invalid text: error line, no save', async (t) => {
    const h = await open(t);
    await h.clearCalls();
    await editCard(h, 0, '{"name": "Alpha"}');
    assert.equal(await h.text('.server-card .card-error'), 'Missing "url" field');
    await editCard(h, 0, '{"name": "Alpha",');
    assert.notEqual(await h.text('.server-card .card-error'), '');
    assert.equal(await cardText(h, 0).evaluate((n) => n.classList.contains('invalid')), true);
    await h.tick(2000);
    assert.deepEqual(saveCalls(await h.names()), []);
    await editCard(h, 0, '{"name": "Alpha", "url": "wss://alpha.example.com/ws"}');
    assert.equal(await h.text('.server-card .card-error'), '');
    assert.equal(await cardText(h, 0).evaluate((n) => n.classList.contains('invalid')), false);
  });

  await t.test('a new card is added once; later saves update it', async (t) => {
    const h = await open(t);
    await h.page.click('#btn-add-card');
    assert.equal(await h.page.locator('.server-card').count(), 3);
    const fresh = JSON.parse(await cardText(h, 2).inputValue());
    assert.deepEqual(fresh, { name: 'New Server', url: 'wss://', auth_token: '', auto_connect: true, enabled: true });
    assert.equal(await cardText(h, 2).evaluate((n) => document.activeElement === n
      && n.selectionStart === 0 && n.selectionEnd === n.value.length), true, 'its text is selected');
    await editCard(h, 2, { name: ' Delta ', url: ' wss://delta.example.com ', auth_token: ' tok ', auto_connect: true, enabled: true });
    await h.tick(800);
    assert.deepEqual(await h.calls('add_server'), [{ name: 'Delta', url: 'wss://delta.example.com', authToken: 'tok' }]);
    // Editing another card saves again: the new server is updated, not added a second time.
    await editCard(h, 0, { name: 'Alpha', url: 'wss://alpha.example.com/ws', auth_token: '', auto_connect: true, enabled: false });
    await h.tick(800);
    assert.equal((await h.calls('add_server')).length, 1);
    assert.deepEqual(await h.calls('update_server'),
      [{ serverId: 'a', name: 'Alpha', url: 'wss://alpha.example.com/ws', authToken: '', autoConnect: true, enabled: false }]);
    assert.equal((await h.state()).config.servers.length, 3);
    // Touching the new card again updates it, not adds it.
    await editCard(h, 2, { name: 'Delta 2', url: 'wss://delta.example.com', auth_token: ' tok ', auto_connect: true, enabled: true });
    await h.tick(800);
    assert.equal((await h.calls('add_server')).length, 1);
    assert.deepEqual((await h.calls('update_server')).at(-1),
      { serverId: 'srv-1', name: 'Delta 2', url: 'wss://delta.example.com', authToken: '', autoConnect: true, enabled: true });
  });

  await t.test('a new card with its flags off is added, then given its flags', async (t) => {
    const h = await open(t, { config: { servers: [] } });
    await h.page.click('#btn-add-card');
    await editCard(h, 0, { name: 'Off', url: 'wss://off.example', auth_token: '', auto_connect: false, enabled: false });
    await h.tick(800);
    assert.deepEqual(saveCalls(await h.names()).slice(-3), ['get_config', 'add_server', 'update_server']);
    const [stored] = (await h.state()).config.servers;
    assert.deepEqual([stored.name, stored.auto_connect, stored.enabled], ['Off', false, false]);
  });

  await t.test('a card with an empty url is not added; an unnamed one is added as "Unnamed"', async (t) => {
    const h = await open(t, { config: { servers: [] } });
    await h.page.click('#btn-add-card');
    await h.page.click('#btn-add-card');
    await editCard(h, 0, { name: 'X', url: '   ' });
    await editCard(h, 1, { name: '  ', url: 'wss://u.example' });
    await h.tick(800);
    assert.deepEqual(await h.calls('add_server'), [{ name: 'Unnamed', url: 'wss://u.example', authToken: '' }]);
  });

  await t.test('× removes the card and the server: disconnect (failure ignored), then remove', async (t) => {
    const h = await open(t);
    await h.clearCalls();
    await h.page.locator('.server-card .card-remove').first().click();
    assert.deepEqual(await h.page.locator('.card-title').allTextContents(), ['Beta']);
    assert.equal(await h.page.locator('.card-remove').first().getAttribute('title'), 'Remove server');
    await h.tick(800);
    assert.deepEqual(saveCalls(await h.names()), ['get_config', 'disconnect_server', 'remove_server'], 'the untouched card is not sent');
    assert.deepEqual(await h.calls('remove_server'), [{ serverId: 'a' }]);
  });

  await t.test('a server added elsewhere after the copy was read is not removed', async (t) => {
    const h = await open(t);
    await h.page.evaluate(() => window.__stub.state.config.servers.push(
      { id: 'late', name: 'Late', url: 'wss://late.example', auth_token: 't', auto_connect: true, enabled: true }));
    await editCard(h, 0, { name: 'Alpha!', url: 'wss://alpha.example.com/ws' });
    await h.tick(800);
    assert.deepEqual(await h.calls('remove_server'), []);
    assert.deepEqual((await h.state()).config.servers.map((s) => s.id), ['a', 'b', 'late']);
  });

  await t.test('a failing step stops the save and is logged', async (t) => {
    const h = await open(t);
    await h.fail('update_server', 'Server not found: a');
    await editCard(h, 1, { name: 'Beta', url: 'wss://beta.example.com/ws' });
    await h.tick(800);
    assert.equal((await h.calls('update_server')).length, 1, 'stops at the first failure');
    assert.deepEqual((await h.log()).at(-1), { kind: 'error', detail: 'Auto-save failed: Server not found: a', server: null });
    assert.deepEqual(await h.toasts(), []);
  });
});

test('the other settings save 800 ms after the last change', async (t) => {
  await t.test('what is saved, then autostart', async (t) => {
    const h = await open(t);
    await h.clearCalls();
    await h.page.fill('#set-libpaths', '  /a/lib  \n\n   \n/b/lib\n');
    await h.page.fill('#set-receive-dir', ' /tmp/in ');
    await h.page.fill('#set-watch-folder', '  /home/user/boards/psu  ');
    await h.page.fill('#set-watch-poll', '0');
    await h.page.fill('#set-watch-debounce', '');
    await h.page.uncheck('#set-autostart');
    await h.tick(799);
    assert.deepEqual(saveCalls(await h.names()), []);
    await h.tick(1);
    assert.deepEqual(saveCalls(await h.names()), ['get_config', 'save_settings', 'set_autostart']);
    const [{ config }] = await h.calls('save_settings');
    assert.deepEqual(config.kicad_library_paths, ['/a/lib', '/b/lib']);
    assert.equal(config.file_receive_directory, ' /tmp/in ', 'the receive folder is saved as typed');
    assert.deepEqual(config.project_watch, { enabled: true, project_path: '/home/user/boards/psu', poll_interval_secs: 2, debounce_secs: 3 });
    assert.equal(config.update_mode, 'auto');
    assert.deepEqual(config.servers.map((s) => s.auth_token), ['SECRET-ALPHA-TOKEN', 'SECRET-BETA-TOKEN'], 'the whole configuration goes back');
    assert.deepEqual(await h.calls('set_autostart'), [{ enabled: false }]);
    assert.deepEqual(await h.toasts(), ['Settings saved']);
  });

  const numbers = [['7', 7], ['abc', 2], ['0', 2], ['', 2], ['99', 99]];
  await t.test('poll interval values', async (t) => {
    const h = await open(t);
    for (const [typed, saved] of numbers) {
      await h.page.evaluate((v) => {
        const n = document.getElementById('set-watch-poll');
        n.type = 'text'; // lets the test type what a number field would refuse
        n.value = v;
        n.dispatchEvent(new Event('input', { bubbles: true }));
      }, typed);
      await h.tick(800);
      assert.equal((await h.calls('save_settings')).at(-1).config.project_watch.poll_interval_secs, saved, `typed ${JSON.stringify(typed)}`);
    }
  });

  for (const field of ['poll', 'debounce']) {
    await t.test(`a negative ${field} value shows an error beside the field and does not fail Launch on boot`, async (t) => {
      const h = await open(t);
      await h.clearCalls();
      await h.page.fill(`#set-watch-${field}`, '-3');
      await h.page.uncheck('#set-autostart');
      await h.tick(800);
      assert.equal(await h.text(`#set-watch-${field}-error`), 'Must not be negative');
      assert.equal(await h.page.getAttribute(`#set-watch-${field}`, 'aria-invalid'), 'true');
      assert.deepEqual(await h.calls('set_autostart'), [{ enabled: false }], 'Launch on boot is saved');
      assert.equal((await h.state()).autostart, false);
      assert.deepEqual(await h.calls('save_settings'), [], 'the refused value is not sent');
      assert.equal((await h.log()).filter((e) => e.kind === 'error').length, 0);
      await h.page.fill(`#set-watch-${field}`, '4');
      await h.tick(800);
      assert.equal(await h.text(`#set-watch-${field}-error`), '');
      assert.equal(await h.page.getAttribute(`#set-watch-${field}`, 'aria-invalid'), null);
      assert.equal((await h.state()).config.project_watch[`${field === 'poll' ? 'poll_interval' : 'debounce'}_secs`], 4);
    });
  }

  await t.test('Launch on boot alone is saved', async (t) => {
    const h = await open(t);
    for (const want of [false, true]) {
      await h.page.setChecked('#set-autostart', want);
      await h.tick(800);
      assert.equal((await h.state()).autostart, want);
      assert.deepEqual((await h.calls('set_autostart')).at(-1), { enabled: want });
    }
  });

  await t.test('failure is logged', async (t) => {
    const h = await open(t);
    await h.fail('save_settings', 'disk full');
    await h.page.check('#set-watch-enabled');
    await h.page.uncheck('#set-watch-enabled');
    await h.tick(800);
    assert.deepEqual((await h.log()).at(-1), { kind: 'error', detail: 'Auto-save failed: disk full', server: null });
    assert.deepEqual(await h.calls('set_autostart'), []);
  });
});

test('the two saves run one at a time and the settings save re-reads the configuration', async (t) => {
  const h = await open(t);
  await h.clearCalls();
  await h.page.click('#btn-add-card');
  await editCard(h, 2, { name: 'Delta', url: 'wss://delta.example.com' });
  await h.tick(400);
  await h.page.fill('#set-receive-dir', '/tmp/other');
  // The server save starts first and is held inside its add_server call.
  await h.hold('add_server');
  await h.tick(400);
  assert.deepEqual(await h.held(), ['add_server']);
  await h.tick(400);
  const during = saveCalls(await h.names());
  assert.equal(during.filter((n) => n === 'get_config').length, 1, 'only the server save has read the configuration');
  assert.deepEqual(await h.calls('save_settings'), [], 'the settings save waits for the server save');
  await h.release('add_server');
  await h.settle();
  await h.tick(0);
  const [{ config }] = await h.calls('save_settings');
  assert.deepEqual(config.servers.map((s) => s.name), ['Alpha', 'Beta', 'Delta'], 'the just-added server is in what is saved');
  assert.deepEqual((await h.state()).config.servers.map((s) => s.name), ['Alpha', 'Beta', 'Delta']);
  assert.equal((await h.state()).config.file_receive_directory, '/tmp/other');
});

test('every settings save reads the configuration afresh', async (t) => {
  const h = await open(t);
  await h.page.fill('#set-receive-dir', '/tmp/first');
  await h.tick(800);
  await h.page.click('#btn-add-card');
  await editCard(h, 2, { name: 'Delta', url: 'wss://delta.example.com' });
  await h.tick(800);
  await h.page.fill('#set-receive-dir', '/tmp/second');
  await h.tick(800);
  const { config } = await h.state();
  assert.deepEqual(config.servers.map((s) => s.name), ['Alpha', 'Beta', 'Delta'], 'the server added between two saves stays');
  assert.equal(config.file_receive_directory, '/tmp/second');
});

test('a quick add while the settings save is on its way is not undone', async (t) => {
  const h = await openPage(t, base);
  await h.page.click('#btn-settings');
  await h.settle();
  await h.page.fill('#set-receive-dir', '/tmp/x');
  await h.hold('get_config');
  await h.tick(800);
  await h.page.keyboard.press('Escape');
  await h.page.fill('#quick-add', JSON.stringify({ name: 'Quick', url: 'wss://quick.example' }));
  await h.page.press('#quick-add', 'Enter');
  await h.settle();
  // The duplicate check's read runs at once; the add waits behind the held settings save.
  await h.release('get_config');
  await h.settle();
  await h.tick(0);
  assert.deepEqual((await h.state()).config.servers.map((s) => s.name), ['Alpha', 'Beta', 'Quick']);
});

test('the settings paste box', async (t) => {
  await t.test('preview while the text qualifies; Add Server adds and reloads the cards', async (t) => {
    const h = await open(t);
    await h.page.fill('#paste-box', '{"name": "Pasted"');
    assert.equal(await h.visible('#paste-preview'), false);
    await h.page.fill('#paste-box', JSON.stringify({ name: '<b>Pasted</b>', url: 'wss://pasted.example', auth_token: 'pt' }));
    assert.equal(await h.visible('#paste-preview'), true);
    assert.equal(await h.text('#paste-preview .ok'), '\u2713');
    assert.equal(await h.text('#paste-name'), '<b>Pasted</b>');
    await h.clearCalls();
    await h.page.click('#btn-paste-add');
    await h.settle();
    assert.deepEqual(saveCalls(await h.names()), ['get_config', 'add_server', 'get_config']);
    assert.deepEqual(await h.calls('add_server'), [{ name: '<b>Pasted</b>', url: 'wss://pasted.example', authToken: 'pt' }]);
    assert.equal(await h.page.inputValue('#paste-box'), '');
    assert.equal(await h.visible('#paste-preview'), false);
    assert.deepEqual(await h.page.locator('.card-title').allTextContents(), ['Alpha', 'Beta', '<b>Pasted</b>']);
    assert.deepEqual(await h.toasts(), ['Server added']);
    assert.ok(!(await h.page.content()).includes('"pt"'), 'the new token is not shown either');
  });

  await t.test('a duplicate asks first', async (t) => {
    const h = await open(t);
    await h.page.fill('#paste-box', JSON.stringify({ name: 'Again', url: 'wss://ALPHA.example.com/ws/' }));
    await h.page.click('#btn-paste-add');
    await h.settle();
    assert.equal(await h.visible('#confirm-overlay'), true);
    await h.page.click('#confirm-no');
    await h.settle();
    assert.deepEqual(await h.calls('add_server'), []);
    assert.equal(await h.visible('#settings-overlay'), true, 'answering the question leaves settings open');
  });

  await t.test('failure is logged and toasted', async (t) => {
    const h = await open(t);
    await h.fail('add_server', 'config locked');
    await h.page.fill('#paste-box', JSON.stringify({ name: 'P', url: 'wss://p.example' }));
    await h.page.click('#btn-paste-add');
    await h.settle();
    assert.deepEqual((await h.log()).at(-1), { kind: 'error', detail: 'Failed to add server from JSON: config locked', server: null });
    assert.deepEqual(await h.toasts(), ['Failed to add server: config locked']);
  });

  await t.test('an edit still waiting is saved before the cards reload', async (t) => {
    const h = await open(t);
    await editCard(h, 0, { name: 'Alpha Edited', url: 'wss://alpha.example.com/ws' });
    await h.page.fill('#paste-box', JSON.stringify({ name: 'P', url: 'wss://p.example' }));
    await h.page.click('#btn-paste-add');
    await h.settle();
    assert.deepEqual(await h.page.locator('.card-title').allTextContents(), ['Alpha Edited', 'Beta', 'P']);
  });
});

test('toasts sit 48 px above the bottom, fade at 3000 ms and go at 3300 ms', async (t) => {
  const h = await open(t);
  await h.page.locator('.card-token').first().fill('x');
  await h.tick(800);
  const toast = h.page.locator('#toasts .toast');
  const box = await h.page.locator('#toasts').boundingBox();
  assert.ok(Math.abs(650 - (box.y + box.height) - 48) <= 1);
  await h.tick(2999);
  assert.equal(await toast.evaluate((n) => n.classList.contains('fade')), false);
  await h.tick(1);
  assert.equal(await toast.evaluate((n) => n.classList.contains('fade')), true);
  await h.tick(299);
  assert.equal(await toast.count(), 1);
  await h.tick(1);
  assert.equal(await toast.count(), 0);
});

// Each change sends only what the user changed, on top of what is saved when it runs in the queue.
test('saves never send stale copies', async (t) => {
  const menuItem = (h, id, text) => h.page.locator(`.server-row[data-server-id="${id}"] .menu-item`, { hasText: text });
  const openMenu = (h, id) => h.page.locator(`.server-row[data-server-id="${id}"] .menu-btn`).click();
  const stored = async (h, id) => (await h.state()).config.servers.find((s) => s.id === id);

  await t.test('a card save does not undo a list toggle made while it waited', async (t) => {
    const h = await open(t);
    await editCard(h, 0, { name: 'Alpha Two', url: 'wss://alpha.example.com/ws', auth_token: '', auto_connect: true, enabled: true });
    await h.page.keyboard.press('Escape');
    await openMenu(h, 'b');
    await menuItem(h, 'b', 'Enabled').click();
    await h.settle();
    assert.equal((await stored(h, 'b')).enabled, true, 'the toggle is saved');
    await h.tick(800);
    assert.equal((await stored(h, 'a')).name, 'Alpha Two');
    assert.equal((await stored(h, 'b')).enabled, true, 'the card save left Beta alone');
  });

  await t.test('a toggle right after a card save keeps the url just saved', async (t) => {
    const h = await open(t);
    await editCard(h, 0, { name: 'Alpha', url: 'wss://alpha-new.example.com/ws', auth_token: '', auto_connect: true, enabled: true });
    await h.hold('get_all_server_statuses', 5); // the list has not seen the save yet
    await h.tick(800);
    await h.page.keyboard.press('Escape');
    await openMenu(h, 'a');
    await menuItem(h, 'a', 'Auto-connect').click();
    await h.settle();
    assert.deepEqual(await h.calls('update_server'), [
      { serverId: 'a', name: 'Alpha', url: 'wss://alpha-new.example.com/ws', authToken: '', autoConnect: true, enabled: true },
      { serverId: 'a', name: 'Alpha', url: 'wss://alpha-new.example.com/ws', authToken: '', autoConnect: false, enabled: true },
    ]);
    assert.equal((await stored(h, 'a')).url, 'wss://alpha-new.example.com/ws');
  });

  await t.test('a rename queued behind a card save is built when it runs', async (t) => {
    const h = await open(t);
    await editCard(h, 0, { name: 'Alpha', url: 'wss://alpha-new.example.com/ws', auth_token: '', auto_connect: true, enabled: true });
    await h.hold('update_server');
    await h.tick(800);
    assert.deepEqual(await h.held(), ['update_server']);
    await h.page.keyboard.press('Escape');
    await openMenu(h, 'a');
    await menuItem(h, 'a', 'Edit Name').click();
    await h.page.locator('.server-name-input').fill('Renamed');
    await h.page.keyboard.press('Enter');
    await h.release('update_server');
    await h.settle();
    await h.tick(0);
    const a = await stored(h, 'a');
    assert.deepEqual([a.name, a.url], ['Renamed', 'wss://alpha-new.example.com/ws']);
  });

  await t.test('the settings save keeps a watch set by a server meanwhile', async (t) => {
    const h = await open(t);
    await h.page.fill('#set-receive-dir', '/tmp/in');
    const fromServer = { enabled: true, project_path: '/home/user/boards/other', poll_interval_secs: 4, debounce_secs: 6 };
    await h.page.evaluate((w) => { window.__stub.state.config.project_watch = w; }, fromServer);
    await h.tick(800);
    const { config } = await h.state();
    assert.equal(config.file_receive_directory, '/tmp/in');
    assert.deepEqual(config.project_watch, fromServer);
  });

  await t.test('the settings save changes only the watch field the user changed', async (t) => {
    const h = await open(t);
    await h.page.evaluate(() => { window.__stub.state.config.project_watch.project_path = '/home/user/boards/other'; });
    await h.page.fill('#set-watch-poll', '9');
    await h.tick(800);
    assert.deepEqual((await h.state()).config.project_watch,
      { enabled: true, project_path: '/home/user/boards/other', poll_interval_secs: 9, debounce_secs: 0 });
  });

  await t.test('an update mode chosen while a settings save is on its way stays', async (t) => {
    const h = await open(t);
    await h.page.fill('#set-receive-dir', '/tmp/in');
    await h.hold('save_settings'); // it has read the configuration and is writing it back
    await h.tick(800);
    assert.deepEqual(await h.held(), ['save_settings']);
    await h.page.selectOption('#set-update-mode', 'off');
    await h.release('save_settings');
    await h.settle();
    await h.tick(0);
    const { config } = await h.state();
    assert.deepEqual([config.file_receive_directory, config.update_mode], ['/tmp/in', 'off']);
  });

  await t.test('an edit still waiting is saved before settings opens again', async (t) => {
    const h = await open(t);
    await editCard(h, 0, { name: 'Alpha Two', url: 'wss://alpha.example.com/ws', auth_token: '', auto_connect: true, enabled: true });
    await h.page.keyboard.press('Escape');
    await h.page.click('#btn-settings');
    await h.settle();
    await h.tick(0);
    assert.equal((await stored(h, 'a')).name, 'Alpha Two');
    assert.deepEqual(await h.page.locator('.card-title').allTextContents(), ['Alpha Two', 'Beta'], 'the reopened cards show it');
    await h.tick(1000);
    assert.equal((await stored(h, 'a')).name, 'Alpha Two');
  });
});
