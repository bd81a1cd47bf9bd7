// Control page: start, status bar and footer, connection list and its menu, adding from pasted JSON.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, srv } from './harness.mjs';

const A = srv('a', 'Alpha', 'wss://alpha.example.com/ws');
const B = srv('b', 'Beta', 'wss://beta.example.com/ws');
const C = srv('c', 'Gamma', 'ws://127.0.0.1:9000/agent');

test('start: version, first log line, first reads, and the shell API check', async (t) => {
  await t.test('with the API object present', async (t) => {
    const h = await openPage(t, { version: '9.8.7', config: { servers: [A] } });
    assert.equal(await h.text('#footer-version'), 'v9.8.7');
    assert.deepEqual(await h.log(), [{ kind: 'message', detail: 'Vorn Desktop started', server: null }]);
    const names = await h.names();
    for (const c of ['updater_get_status', 'get_config', 'get_all_server_statuses', 'get_bridge_statuses', 'get_shell_auto_approve']) {
      assert.ok(names.includes(c), `${c} is called at start`);
    }
    // The 3000 ms poll; with no countdown on show the auto-approval is not read again.
    await h.clearCalls();
    await h.tick(3000);
    const later = await h.names();
    assert.equal(later.filter((n) => n === 'get_all_server_statuses').length, 1);
    assert.equal(later.filter((n) => n === 'get_shell_auto_approve').length, 0);
  });

  await t.test('API object arriving late is picked up by the 50 ms check', async (t) => {
    const h = await openPage(t, { apiDelayMs: 400 });
    assert.equal(await h.text('#footer-version'), 'v...');
    await h.tick(500);
    assert.equal(await h.text('#footer-version'), 'v1.7.1');
    assert.equal((await h.logDetails())[0], 'Vorn Desktop started');
  });

  await t.test('no API object: one error line after 5000 ms', async (t) => {
    const h = await openPage(t, { noApi: true });
    await h.tick(4900);
    assert.equal(await h.page.locator('#log .log-error').count(), 0);
    await h.tick(200);
    assert.match(await h.text('#log .log-error'), /shell's API is not available/);
  });

  await t.test('a config read failure at start is logged', async (t) => {
    const h = await openPage(t, { failAtStart: { get_config: 'config locked' } });
    assert.deepEqual((await h.log()).find((e) => e.detail.startsWith('Failed to load config')),
      { kind: 'error', detail: 'Failed to load config: config locked', server: null });
  });
});

test('status bar and footer follow the status map', async (t) => {
  const cases = [
    { name: 'no servers', servers: [], links: {}, dot: 'disconnected', text: 'No Servers', footer: 'Servers: 0/0' },
    { name: 'all connected', servers: [A, B], links: { a: { status: 'connected' }, b: { status: 'connected' } }, dot: 'connected', text: 'All Connected (2/2)', footer: 'Servers: 2/2' },
    { name: 'one connected, one reconnecting', servers: [A, B], links: { a: { status: 'connected' }, b: { status: 'reconnecting' } }, dot: 'reconnecting', text: '1/2 Connected', footer: 'Servers: 1/2' },
    { name: 'only reconnecting', servers: [A, B], links: { b: { status: 'reconnecting' } }, dot: 'reconnecting', text: '0/2 Connected', footer: 'Servers: 0/2' },
    { name: 'all disconnected', servers: [A, B, C], links: {}, dot: 'disconnected', text: 'Disconnected (0/3)', footer: 'Servers: 0/3' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const h = await openPage(t, { config: { servers: c.servers }, links: c.links });
      assert.equal(await h.text('#status-text'), c.text);
      assert.equal(await h.page.getAttribute('#status-dot', 'class'), `dot ${c.dot}`);
      assert.equal(await h.text('#footer-servers'), c.footer);
      if (c.servers.length === 0) {
        assert.equal(await h.text('#server-list'), 'No servers configured. Open Settings to add one.');
      }
    });
  }

  await t.test('sent and received are summed; a server without statistics counts 0', async (t) => {
    const h = await openPage(t, {
      config: { servers: [A, B, C] },
      links: { a: { status: 'connected', sent: 5, received: 7 }, b: { status: 'reconnecting', sent: 10, received: 1 } },
    });
    assert.equal(await h.text('#footer-sent'), 'Sent: 15');
    assert.equal(await h.text('#footer-received'), 'Received: 8');
  });

  await t.test('server-status events update a known server and add an unknown one', async (t) => {
    const h = await openPage(t, { config: { servers: [A] }, links: { a: { status: 'connected', sent: 2, received: 3 } } });
    assert.equal(await h.text('#status-text'), 'All Connected (1/1)');
    await h.emit('server-status', { serverId: 'a', serverName: 'Alpha', status: 'reconnecting' });
    assert.equal(await h.text('#status-text'), '0/1 Connected');
    assert.equal(await h.text('#footer-sent'), 'Sent: 2', 'an event keeps the counts it does not carry');
    await h.emit('server-status', { serverId: 'z', serverName: 'Zulu', status: 'connected' });
    assert.equal(await h.text('#status-text'), '1/2 Connected');
    assert.deepEqual(await h.page.$$eval('.server-row .server-name', (n) => n.map((x) => x.textContent)), ['Alpha', 'Zulu']);
  });

  await t.test('a batch of status events draws the bar and the list once, after the batch', async (t) => {
    const h = await openPage(t, { config: { servers: [A] }, links: { a: { status: 'connected', sent: 0, received: 0 } } });
    // The shell hands a burst over in one script run, as here: forty servers coming up at once.
    await h.page.evaluate(() => {
      const writes = { list: 0, bar: 0 };
      // A draw is a write that puts nodes in (a replacement may also come as a removal first).
      const draws = (records) => records.filter((r) => r.addedNodes.length > 0 || r.type === 'characterData').length;
      const list = new MutationObserver((records) => { writes.list += draws(records); });
      const bar = new MutationObserver((records) => { writes.bar += draws(records); });
      list.observe(document.getElementById('server-list'), { childList: true });
      bar.observe(document.getElementById('status-text'), { childList: true, characterData: true, subtree: true });
      window.__writes = { writes, draws, observers: [list, bar] };
      for (let i = 0; i < 40; i++) {
        window.__stub.emit('server-status', { serverId: `n${i}`, serverName: `Node ${i}`, status: 'connected' });
      }
    });
    const drawn = await h.page.evaluate(() => {
      const { writes, draws, observers: [list, bar] } = window.__writes;
      writes.list += draws(list.takeRecords());
      writes.bar += draws(bar.takeRecords());
      list.disconnect();
      bar.disconnect();
      return writes;
    });
    assert.deepEqual(drawn, { list: 1, bar: 1 });
    assert.equal(await h.text('#status-text'), 'All Connected (41/41)');
    assert.equal(await h.page.locator('.server-row').count(), 41);
  });

  await t.test('aggregate-status re-reads all statuses', async (t) => {
    const h = await openPage(t, { config: { servers: [A] } });
    await h.page.evaluate(() => { window.__stub.state.links.a = { status: 'connected', sent: 0, received: 0 }; });
    await h.emit('aggregate-status', { connected: 1, total: 1 });
    assert.equal(await h.text('#status-text'), 'All Connected (1/1)');
  });
});

test('connection list rows, buttons and menu', async (t) => {
  const seed = {
    config: { servers: [A, B, srv('c', 'Gamma', 'ws://127.0.0.1:9000/agent', { enabled: false, auto_connect: false })] },
    links: { a: { status: 'connected' }, b: { status: 'reconnecting' } },
  };

  await t.test('rows show dot, name and the button that fits the status', async (t) => {
    const h = await openPage(t, seed);
    const rows = await h.page.$$eval('.server-row', (rs) => rs.map((r) => ({
      dot: r.querySelector('.dot').className,
      name: r.querySelector('.server-name').textContent,
      button: r.querySelector('.row-action').textContent,
      danger: r.querySelector('.row-action').classList.contains('danger'),
      menuTitle: r.querySelector('.menu-btn').title,
      menuText: r.querySelector('.menu-btn').textContent,
    })));
    assert.deepEqual(rows, [
      { dot: 'dot connected', name: 'Alpha', button: 'Disconnect', danger: true, menuTitle: 'Server options', menuText: '\u22EE' },
      { dot: 'dot reconnecting', name: 'Beta', button: 'Disconnect', danger: true, menuTitle: 'Server options', menuText: '\u22EE' },
      { dot: 'dot disconnected', name: 'Gamma', button: 'Connect', danger: false, menuTitle: 'Server options', menuText: '\u22EE' },
    ]);
  });

  await t.test('a server between two attempts offers Disconnect; every row says its state in words', async (t) => {
    const h = await openPage(t, {
      config: { servers: [A, B, srv('c', 'Gamma', 'ws://c.example', { enabled: false }), srv('d', 'Delta', 'ws://d.example', { auto_connect: false })] },
      // Alpha's loop waits for its next attempt: status "disconnected", statistics present.
      links: { a: { status: 'disconnected', sent: 4, received: 2 }, b: { status: 'connected' } },
    });
    const rows = await h.page.$$eval('.server-row', (rs) => rs.map((r) => [
      r.querySelector('.server-name').textContent, r.querySelector('.server-state').textContent, r.querySelector('.row-action').textContent,
    ]));
    assert.deepEqual(rows, [
      ['Alpha', 'Retrying', 'Disconnect'],
      ['Beta', 'Connected', 'Disconnect'],
      ['Gamma', 'Disconnected \u00B7 Disabled', 'Connect'],
      ['Delta', 'Disconnected \u00B7 Manual', 'Connect'],
    ]);
    await h.page.click('.server-row[data-server-id="a"] .row-action');
    await h.settle();
    assert.deepEqual(await h.calls('disconnect_server'), [{ serverId: 'a' }]);
    assert.deepEqual(await h.calls('connect_server'), []);
    assert.equal((await h.log()).filter((e) => e.kind === 'error').length, 0, 'the agent accepted it');
    assert.equal(await h.text('.server-row[data-server-id="a"] .row-action'), 'Connect', 'the loop is gone');
  });

  await t.test('Connect and Disconnect: button disabled while the call runs, failures logged with the word', async (t) => {
    const h = await openPage(t, seed);
    await h.hold('connect_server');
    const connect = h.page.locator('.server-row[data-server-id="c"] .row-action');
    await connect.click();
    assert.equal(await connect.isDisabled(), true);
    assert.deepEqual(await h.calls('connect_server'), [{ serverId: 'c' }]);
    await h.release('connect_server');
    await h.settle();
    assert.equal(await h.text('.server-row[data-server-id="c"] .row-action'), 'Disconnect', 're-polled after the call');

    await h.fail('disconnect_server', 'No active connection for server: b');
    await h.page.locator('.server-row[data-server-id="b"] .row-action').click();
    await h.settle();
    const last = (await h.log()).at(-1);
    assert.deepEqual(last, { kind: 'error', detail: 'Disconnect failed: No active connection for server: b', server: null });
  });

  await t.test('menu items, placement, one open at a time, click outside closes', async (t) => {
    const h = await openPage(t, seed);
    const menuA = h.page.locator('.server-row[data-server-id="a"] .menu');
    const menuC = h.page.locator('.server-row[data-server-id="c"] .menu');
    await h.page.locator('.server-row[data-server-id="c"] .menu-btn').click();
    assert.equal(await menuC.isVisible(), true);
    assert.deepEqual(await menuC.locator('.menu-item').allTextContents(),
      ['Edit Name', 'Edit Server', 'Enabled', 'Auto-connect', 'Delete']);

    await h.page.locator('.server-row[data-server-id="a"] .menu-btn').click();
    assert.equal(await menuC.isVisible(), false, 'opening one menu closes the others');
    assert.equal(await menuA.isVisible(), true);
    assert.deepEqual(await menuA.locator('.menu-item').allTextContents(),
      ['Edit Name', 'Edit Server', '\u2713 Enabled', '\u2713 Auto-connect', 'Delete']);
    const btn = await h.page.locator('.server-row[data-server-id="a"] .menu-btn').boundingBox();
    const box = await menuA.boundingBox();
    assert.ok(Math.abs(box.x + box.width - (btn.x + btn.width)) <= 1, 'right-aligned with its button');
    assert.ok(Math.abs(box.y - (btn.y + btn.height + 4)) <= 1, 'opens 4 px under its button');
    await h.page.mouse.click(5, 640);
    assert.equal(await menuA.isVisible(), false, 'a click outside closes it');
  });

  await t.test('a menu near the bottom opens above its button', async (t) => {
    const h = await openPage(t, seed, { viewport: { width: 900, height: 200 } });
    const button = h.page.locator('.server-row[data-server-id="c"] .menu-btn');
    await button.click();
    const btn = await button.boundingBox();
    const box = await h.page.locator('.server-row[data-server-id="c"] .menu').boundingBox();
    assert.ok(Math.abs(box.y + box.height - (btn.y - 4)) <= 1, 'ends 4 px above the button');
  });

  await t.test('the list is rebuilt only when its fingerprint changes, and never while a menu is open', async (t) => {
    const h = await openPage(t, seed);
    await h.page.evaluate(() => { document.querySelector('.server-row').dataset.mark = 'old'; });
    await h.tick(3000);
    assert.equal(await h.page.getAttribute('.server-row', 'data-mark'), 'old', 'same fingerprint: no rebuild');

    // Message counts are shown in the footer only: the rows stay.
    await h.page.evaluate(() => { window.__stub.state.links.a.sent = 41; });
    await h.tick(3000);
    assert.equal(await h.text('#footer-sent'), 'Sent: 41');
    assert.equal(await h.page.getAttribute('.server-row', 'data-mark'), 'old', 'a count changes no row');

    await h.page.evaluate(() => { for (const r of document.querySelectorAll('.server-row')) r.dataset.mark = 'old'; });
    await h.page.locator('.server-row[data-server-id="a"] .menu-btn').click();
    await h.page.evaluate(() => { window.__stub.state.links.a.sent = 42; window.__stub.state.links.a.status = 'reconnecting'; });
    await h.tick(3000);
    assert.equal(await h.page.getAttribute('.server-row', 'data-mark'), 'old', 'no rebuild while the menu is open');
    assert.equal(await h.text('#footer-sent'), 'Sent: 42', 'bar and footer still follow');
    await h.page.mouse.click(5, 640);
    const marks = await h.page.$$eval('.server-row', (rs) => rs.map((r) => [r.dataset.serverId, r.dataset.mark || null]));
    assert.deepEqual(marks, [['a', null], ['b', 'old'], ['c', 'old']], 'once the menu closed, only the changed row is rebuilt');
  });

  await t.test('Enabled and Auto-connect toggles send the flipped flag with an empty token', async (t) => {
    const h = await openPage(t, seed);
    await h.page.locator('.server-row[data-server-id="a"] .menu-btn').click();
    await h.page.locator('.server-row[data-server-id="a"] .menu-item', { hasText: 'Enabled' }).click();
    await h.settle();
    assert.deepEqual(await h.calls('update_server'), [
      { serverId: 'a', name: 'Alpha', url: 'wss://alpha.example.com/ws', authToken: '', autoConnect: true, enabled: false },
    ]);
    assert.deepEqual(await h.toasts(), ['Server disabled']);
    assert.equal((await h.state()).config.servers[0].auth_token, 'token-of-a', 'the stored token stays');
    assert.equal(await h.text('.server-row[data-server-id="a"] .menu .menu-item:nth-child(3)'), 'Enabled');

    await h.page.locator('.server-row[data-server-id="c"] .menu-btn').click();
    await h.page.locator('.server-row[data-server-id="c"] .menu-item', { hasText: 'Auto-connect' }).click();
    await h.settle();
    assert.deepEqual((await h.calls('update_server'))[1],
      { serverId: 'c', name: 'Gamma', url: 'ws://127.0.0.1:9000/agent', authToken: '', autoConnect: true, enabled: false });
    assert.deepEqual(await h.toasts(), ['Server disabled', 'Auto-connect on']);

    await h.fail('update_server', 'Server not found: b');
    await h.page.locator('.server-row[data-server-id="b"] .menu-btn').click();
    await h.page.locator('.server-row[data-server-id="b"] .menu-item', { hasText: 'Auto-connect' }).click();
    await h.page.locator('.server-row[data-server-id="b"] .menu-btn').click();
    await h.page.locator('.server-row[data-server-id="b"] .menu-item', { hasText: 'Enabled' }).click();
    await h.settle();
    assert.deepEqual((await h.log()).slice(-2).map((e) => [e.kind, e.detail]), [
      ['error', 'Toggle auto-connect failed: Server not found: b'],
      ['error', 'Toggle enabled failed: Server not found: b'],
    ]);
  });
});

test('rename keys', async (t) => {
  const seed = { config: { servers: [A, B] }, links: { a: { status: 'connected' } } };
  const startRename = async (h, id) => {
    await h.page.locator(`.server-row[data-server-id="${id}"] .menu-btn`).click();
    await h.page.locator(`.server-row[data-server-id="${id}"] .menu-item`, { hasText: 'Edit Name' }).click();
    return h.page.locator(`.server-row[data-server-id="${id}"] .server-name-input`);
  };
  const cases = [
    { name: 'Enter commits the trimmed text', typed: '  Alpha Prime  ', finish: (h) => h.page.keyboard.press('Enter'), shown: 'Alpha Prime', sent: 'Alpha Prime' },
    { name: 'leaving the field commits', typed: 'Left', finish: (h) => h.page.mouse.click(5, 640), shown: 'Left', sent: 'Left' },
    { name: 'empty text keeps the old name', typed: '   ', finish: (h) => h.page.keyboard.press('Enter'), shown: 'Alpha', sent: 'Alpha' },
    { name: 'Escape cancels and restores', typed: 'Nope', finish: (h) => h.page.keyboard.press('Escape'), shown: 'Alpha', sent: null },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const h = await openPage(t, seed);
      const input = await startRename(h, 'a');
      assert.equal(await input.evaluate((i) => document.activeElement === i && i.selectionStart === 0 && i.selectionEnd === i.value.length), true,
        'the field is focused with all text selected');
      await h.page.keyboard.type(c.typed);
      await c.finish(h);
      await h.settle();
      assert.equal(await h.text('.server-row[data-server-id="a"] .server-name'), c.shown);
      assert.equal(await h.page.locator('.server-name-input').count(), 0);
      if (c.sent === null) {
        assert.deepEqual(await h.calls('update_server'), []);
        assert.deepEqual(await h.toasts(), []);
      } else {
        assert.deepEqual(await h.calls('update_server'), [
          { serverId: 'a', name: c.sent, url: 'wss://alpha.example.com/ws', authToken: '', autoConnect: true, enabled: true },
        ]);
        assert.deepEqual(await h.toasts(), ['Server renamed']);
      }
    });
  }

  await t.test('a url changed since the row was drawn is sent as it is now', async (t) => {
    const h = await openPage(t, seed);
    await h.page.evaluate(() => { window.__stub.state.config.servers[0].url = 'wss://moved.example.com/ws'; });
    await h.tick(3000);
    const input = await startRename(h, 'a');
    await input.fill('Moved');
    await h.page.keyboard.press('Enter');
    await h.settle();
    assert.equal((await h.calls('update_server'))[0].url, 'wss://moved.example.com/ws');
  });

  await t.test('a failed rename is logged and re-polled; no re-render while renaming', async (t) => {
    const h = await openPage(t, seed);
    await h.fail('update_server', 'Server not found: a');
    const input = await startRename(h, 'a');
    await h.page.evaluate(() => { window.__stub.state.links.a.sent = 9; });
    await h.tick(3000);
    assert.equal(await input.count(), 1, 'a poll does not rebuild the list under the rename field');
    await h.page.keyboard.type('Other');
    await h.clearCalls();
    await h.page.keyboard.press('Enter');
    await h.settle();
    assert.deepEqual((await h.log()).at(-1), { kind: 'error', detail: 'Rename failed: Server not found: a', server: null });
    assert.ok((await h.names()).includes('get_all_server_statuses'));
    assert.deepEqual(await h.toasts(), []);
  });
});

test('two-click delete', async (t) => {
  const seed = { config: { servers: [A, B] }, links: { a: { status: 'connected' } } };
  const openMenu = (h, id) => h.page.locator(`.server-row[data-server-id="${id}"] .menu-btn`).click();
  const del = (h, id) => h.page.locator(`.server-row[data-server-id="${id}"] .menu-item`, { hasText: /Delete/ });

  await t.test('first click arms and keeps the menu open; the second disconnects and removes', async (t) => {
    const h = await openPage(t, seed);
    await openMenu(h, 'a');
    await del(h, 'a').click();
    assert.equal(await del(h, 'a').textContent(), 'Confirm Delete');
    assert.equal(await del(h, 'a').evaluate((n) => getComputedStyle(n).fontWeight), '700');
    assert.equal(await h.visible('.server-row[data-server-id="a"] .menu'), true);
    assert.deepEqual(await h.calls('remove_server'), []);
    await h.clearCalls();
    await del(h, 'a').click();
    await h.settle();
    assert.deepEqual((await h.names()).filter((n) => n !== 'get_shell_auto_approve').slice(0, 3),
      ['disconnect_server', 'remove_server', 'get_all_server_statuses']);
    assert.deepEqual(await h.calls('remove_server'), [{ serverId: 'a' }]);
    assert.deepEqual(await h.toasts(), ['Server deleted']);
    assert.deepEqual(await h.page.$$eval('.server-row .server-name', (n) => n.map((x) => x.textContent)), ['Beta']);
  });

  await t.test('a server that is not connected is still removed (disconnect failure ignored)', async (t) => {
    const h = await openPage(t, seed);
    await openMenu(h, 'b');
    await del(h, 'b').click();
    await del(h, 'b').click();
    await h.settle();
    assert.deepEqual(await h.calls('remove_server'), [{ serverId: 'b' }]);
    assert.deepEqual(await h.toasts(), ['Server deleted']);
  });

  await t.test('closing the menu in between keeps it armed until the list is re-rendered', async (t) => {
    const h = await openPage(t, seed);
    await openMenu(h, 'a');
    await del(h, 'a').click();
    await h.page.mouse.click(5, 640);
    await openMenu(h, 'a');
    assert.equal(await del(h, 'a').textContent(), 'Confirm Delete');
    await h.page.mouse.click(5, 640);
    await h.emit('server-status', { serverId: 'a', serverName: 'Alpha', status: 'disconnected' });
    await openMenu(h, 'a');
    assert.equal(await del(h, 'a').textContent(), 'Delete');
  });

  await t.test('a failed removal is logged', async (t) => {
    const h = await openPage(t, seed);
    await h.fail('remove_server', 'disk full');
    await openMenu(h, 'b');
    await del(h, 'b').click();
    await del(h, 'b').click();
    await h.settle();
    assert.deepEqual((await h.log()).at(-1), { kind: 'error', detail: 'Delete failed: disk full', server: null });
    assert.deepEqual(await h.toasts(), []);
  });
});

test('Connect All, Disconnect All and the tray events', async (t) => {
  const h = await openPage(t, { config: { servers: [A] } });
  await h.page.click('#btn-connect-all');
  await h.page.click('#btn-disconnect-all');
  await h.emit('tray-connect', null);
  await h.emit('tray-disconnect', null);
  await h.settle();
  assert.equal((await h.calls('connect_all_enabled')).length, 2);
  assert.equal((await h.calls('disconnect_all')).length, 2);
  assert.deepEqual((await h.log()).slice(1).map((e) => [e.kind, e.detail]), [
    ['connecting', 'Connecting all enabled servers...'],
    ['disconnected', 'Disconnecting all servers...'],
    ['connecting', 'Connecting all enabled servers...'],
    ['disconnected', 'Disconnecting all servers...'],
  ]);
  await h.fail('connect_all_enabled', 'busy');
  await h.fail('disconnect_all', 'busy too');
  await h.page.click('#btn-connect-all');
  await h.emit('tray-disconnect', null);
  await h.settle();
  assert.deepEqual((await h.log()).slice(-2).map((e) => [e.kind, e.detail]), [
    ['error', 'Connect all failed: busy'],
    ['error', 'Disconnect all failed: busy too'],
  ]);
});

test('adding a server from pasted JSON', async (t) => {
  const quick = '#quick-add';
  const pasteInto = async (h, text) => {
    await h.page.focus(quick);
    await h.page.evaluate((t) => navigator.clipboard.writeText(t), text);
    await h.page.keyboard.press('Control+V');
    await h.settle();
  };

  await t.test('Enter: add, clear, toast, connect the returned id, re-poll', async (t) => {
    const h = await openPage(t, { config: { servers: [A] } });
    await h.page.fill(quick, JSON.stringify({ name: 'Delta', url: 'wss://delta.example.com/ws', auth_token: 'tok-d' }));
    await h.clearCalls();
    await h.page.press(quick, 'Enter');
    await h.settle();
    assert.deepEqual(await h.calls('add_server'), [{ name: 'Delta', url: 'wss://delta.example.com/ws', authToken: 'tok-d' }]);
    assert.deepEqual(await h.calls('connect_server'), [{ serverId: 'srv-1' }]);
    const names = (await h.names()).filter((n) => n !== 'get_shell_auto_approve');
    assert.deepEqual(names, ['get_config', 'add_server', 'get_all_server_statuses', 'connect_server', 'get_all_server_statuses']);
    assert.equal(await h.page.inputValue(quick), '');
    assert.deepEqual(await h.toasts(), ['Server added \u2014 connecting...']);
    assert.equal(await h.text('.server-row[data-server-id="srv-1"] .row-action'), 'Disconnect');
  });

  await t.test('paste adds at once; authToken is taken when auth_token is absent', async (t) => {
    const h = await openPage(t, { config: { servers: [] } });
    await h.page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
    await pasteInto(h, JSON.stringify({ name: 'Echo', url: 'wss://echo.example.com', authToken: 'camel' }));
    assert.deepEqual(await h.calls('add_server'), [{ name: 'Echo', url: 'wss://echo.example.com', authToken: 'camel' }]);
  });

  await t.test('text that does not qualify is ignored', async (t) => {
    const h = await openPage(t, { config: { servers: [] } });
    for (const text of ['{"url":"wss://x.example"}', '{"name":"","url":"wss://x.example"}', '{"name":"X"}', 'not json', '["a"]', 'null']) {
      await h.page.fill(quick, text);
      await h.page.press(quick, 'Enter');
      await h.settle();
      assert.equal(await h.page.inputValue(quick), text, `${text} stays in the input`);
    }
    assert.deepEqual(await h.calls('add_server'), []);
    assert.deepEqual(await h.toasts(), []);
  });

  await t.test('a failed add is logged and toasted', async (t) => {
    const h = await openPage(t, { config: { servers: [] } });
    await h.fail('add_server', 'config locked');
    await h.page.fill(quick, '{"name":"F","url":"wss://f.example"}');
    await h.page.press(quick, 'Enter');
    await h.settle();
    assert.deepEqual((await h.log()).at(-1), { kind: 'error', detail: 'Failed to add server: config locked', server: null });
    assert.deepEqual(await h.toasts(), ['Failed to add server: config locked']);
  });

  await t.test('URL normalisation decides the duplicate question', async (t) => {
    const existing = [
      srv('e1', 'Docker One', 'wss://Vorn.Example.com:8443/agent/'),
      srv('e2', 'Odd One', 'Not A Url/'),
    ];
    const cases = [
      ['wss://vorn.example.com:8443/agent', 'Docker One'],
      ['WSS://VORN.EXAMPLE.COM:8443/agent///', 'Docker One'],
      ['wss://vorn.example.com:8443/agent#part', 'Docker One'],
      ['wss://vorn.example.com:8443/agent/?', 'Docker One'],
      ['wss://vorn.example.com:8443/agent?x=1', null],
      ['wss://vorn.example.com:8443/Agent', null],
      ['wss://vorn.example.com:8443/other', null],
      ['wss://vorn.example.com/agent', null],
      ['ws://vorn.example.com:8443/agent', null],
      ['  not a url  ', 'Odd One'],
      ['NOT A URL//', 'Odd One'],
    ];
    const h = await openPage(t, { config: { servers: existing } });
    for (const [url, dupOf] of cases) {
      await h.clearCalls();
      await h.page.fill(quick, JSON.stringify({ name: 'New', url }));
      await h.page.press(quick, 'Enter');
      await h.settle();
      const asked = await h.visible('#confirm-overlay');
      assert.equal(asked, dupOf !== null, `${url}: duplicate question ${dupOf ? 'expected' : 'not expected'}`);
      if (asked) {
        assert.match(await h.text('#confirm-message'), new RegExp(`via "${dupOf}"\\.`));
        await h.page.click('#confirm-no');
        await h.settle();
        assert.deepEqual(await h.calls('add_server'), [], `${url}: declined`);
      } else {
        assert.equal((await h.calls('add_server')).length, 1, `${url}: added`);
        await h.page.evaluate(() => { window.__stub.state.config.servers.pop(); });
      }
    }
  });

  await t.test('the duplicate dialog: exact message, No cancels with a toast, Yes adds', async (t) => {
    const h = await openPage(t, { config: { servers: [srv('e1', 'Docker One', 'wss://vorn.example.com/agent')] } });
    const json = JSON.stringify({ name: 'Second', url: 'wss://VORN.example.com/agent/' });
    await h.page.fill(quick, json);
    await h.page.press(quick, 'Enter');
    await h.settle();
    assert.equal(await h.text('#confirm-message'),
      'You already connect to this Vorn Docker via "Docker One".\n\n'
      + 'One connection lets Claude do EVERYTHING in parallel \u2014 open multiple Chrome (pup) windows, multiple KiCad and '
      + 'Fusion 360 instances, recordings, file transfers, shell commands. Adding a second connection to the same Docker '
      + "won't unlock any extra capability.\n\n"
      + 'Add "Second" anyway?');
    await h.page.click('#confirm-no');
    await h.settle();
    assert.equal(await h.visible('#confirm-overlay'), false);
    assert.deepEqual(await h.toasts(), ['Add canceled \u2014 already connected via "Docker One"']);
    assert.deepEqual(await h.calls('add_server'), []);

    await h.page.press(quick, 'Enter');
    await h.settle();
    await h.page.click('#confirm-yes');
    await h.settle();
    assert.deepEqual(await h.calls('add_server'), [{ name: 'Second', url: 'wss://VORN.example.com/agent/', authToken: '' }]);
  });
});

test('hostile server texts in the list, the bar and the duplicate dialog are shown as text', async (t) => {
  const evil = '<img src=x id=pwn onerror="window.__pwned=1"><b>bold</b>';
  const h = await openPage(t, { config: { servers: [srv('x', evil, 'wss://x.example')] }, links: { x: { status: 'connected' } } });
  await h.emit('server-status', { serverId: 'y', serverName: `${evil}2`, status: '<i>odd</i>' });
  assert.equal(await h.text('.server-row[data-server-id="x"] .server-name'), evil);
  assert.equal(await h.page.getAttribute('.server-row[data-server-id="y"] .dot', 'class'), 'dot disconnected', 'an unknown status draws as disconnected');
  await h.page.fill('#quick-add', JSON.stringify({ name: evil, url: 'wss://x.example' }));
  await h.page.press('#quick-add', 'Enter');
  await h.settle();
  assert.match(await h.text('#confirm-message'), /<img src=x id=pwn/);
  await h.page.click('#confirm-no');
  await h.tick(100);
  assert.equal(await h.page.locator('#pwn, b').count(), 0, 'no element was made from a server text');
  assert.equal(await h.page.evaluate(() => window.__pwned), undefined);
});

test('help texts: one floating box after 400 ms, above and centred, else below, 8 px inside the window', async (t) => {
  const h = await openPage(t, { config: { servers: [A] } });
  const tip = async (selector) => {
    await h.page.hover(selector);
    await h.tick(399);
    assert.equal(await h.visible('#tooltip'), false, `${selector}: not before 400 ms`);
    await h.tick(1);
    assert.equal(await h.visible('#tooltip'), true);
    const control = await h.page.locator(selector).boundingBox();
    const box = await h.page.locator('#tooltip').boundingBox();
    await h.page.mouse.move(450, 645);
    await h.tick(100);
    return { control, box };
  };

  const kill = await tip('#btn-force-kill');
  assert.ok(kill.box.y + kill.box.height <= kill.control.y, 'above the control');
  const right = kill.box.x + kill.box.width;
  assert.ok(Math.abs(kill.box.x + kill.box.width / 2 - (kill.control.x + kill.control.width / 2)) <= 1 || Math.abs(900 - 8 - right) <= 1 || Math.abs(kill.box.x - 8) <= 1,
    'centred unless that would leave the window');

  const approve = await tip('#btn-connect-all');
  assert.ok(approve.box.y >= approve.control.y + approve.control.height, 'no room above: below');
  assert.ok(Math.abs(approve.box.x + approve.box.width / 2 - (approve.control.x + approve.control.width / 2)) <= 1);

  const settings = await tip('#btn-settings');
  assert.ok(Math.abs(settings.box.x + settings.box.width - (900 - 8)) <= 1, 'kept 8 px inside the right edge');

  const quick = await tip('#quick-add');
  assert.ok(quick.box.y >= quick.control.y + quick.control.height, 'a control may ask for below');
  assert.equal(await h.page.locator('.tooltip').count(), 1, 'one shared box');
});
