// Control page: keyboard use and accessibility (names, focus, Escape, status in words, contrast),
// and the start-up and quick-add guards.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, srv } from './harness.mjs';

const A = srv('a', 'Alpha', 'wss://alpha.example.com/ws');
const B = srv('b', 'Beta', 'wss://beta.example.com/ws');
const seed = { config: { servers: [A, B] }, links: { a: { status: 'connected' } } };
const focused = (h) => h.page.evaluate(() => {
  const n = document.activeElement;
  const row = n && n.closest('.server-row');
  return { id: n ? n.id : null, cls: n ? n.className : null, row: row ? row.dataset.serverId : null, text: n ? n.textContent : null };
});

test('focus survives the list being rebuilt', async (t) => {
  const h = await openPage(t, seed);
  await h.page.focus('.server-row[data-server-id="b"] .row-action');
  await h.page.evaluate(() => { window.__stub.state.links.a.sent = 5; });
  await h.tick(3000);
  assert.equal(await h.text('.server-row[data-server-id="a"] .server-state'), 'Connected');
  assert.equal(await h.page.$eval('#footer-sent', (n) => n.textContent), 'Sent: 5', 'the list was rebuilt');
  assert.deepEqual(await focused(h), { id: '', cls: 'row-action', row: 'b', text: 'Connect' });
  await h.page.focus('.server-row[data-server-id="a"] .menu-btn');
  await h.page.evaluate(() => { window.__stub.state.links.a.sent = 6; });
  await h.tick(3000);
  assert.deepEqual((await focused(h)).row, 'a');
  assert.equal((await focused(h)).cls, 'menu-btn');
});

test('Escape closes the topmost layer', async (t) => {
  await t.test('a server menu, then focus is back on its button', async (t) => {
    const h = await openPage(t, seed);
    await h.page.focus('.server-row[data-server-id="a"] .menu-btn');
    await h.page.keyboard.press('Enter');
    assert.equal(await h.page.locator('.menu:not(.hidden)').count(), 1);
    assert.equal((await focused(h)).text, 'Edit Name', 'the menu takes the focus');
    await h.page.keyboard.press('Escape');
    assert.equal(await h.page.locator('.menu:not(.hidden)').count(), 0);
    assert.deepEqual([(await focused(h)).row, (await focused(h)).cls], ['a', 'menu-btn']);
  });

  await t.test('the yes/no dialog over settings answers No and leaves settings open; then settings', async (t) => {
    const h = await openPage(t, seed);
    await h.page.click('#btn-settings');
    await h.settle();
    await h.page.fill('#paste-box', JSON.stringify({ name: 'Again', url: 'wss://alpha.example.com/ws' }));
    await h.page.click('#btn-paste-add');
    await h.page.waitForSelector('#confirm-overlay:not(.hidden)');
    await h.page.keyboard.press('Escape');
    await h.settle();
    assert.equal(await h.visible('#confirm-overlay'), false, 'the dialog closed');
    assert.equal(await h.visible('#settings-overlay'), true, 'settings stays open');
    assert.deepEqual(await h.toasts(), ['Add canceled \u2014 already connected via "Alpha"']);
    assert.deepEqual(await h.calls('add_server'), []);
    assert.equal(await h.page.evaluate(() => document.getElementById('settings-panel').contains(document.activeElement)), true,
      'focus is back in settings');
    await h.page.keyboard.press('Escape');
    assert.equal(await h.visible('#settings-overlay'), false);
    assert.equal((await focused(h)).id, 'btn-settings', 'focus is back on the opener');
  });

  await t.test('the yes/no dialog from the quick-add bar', async (t) => {
    const h = await openPage(t, seed);
    await h.page.fill('#quick-add', JSON.stringify({ name: 'Again', url: 'wss://alpha.example.com/ws' }));
    await h.page.press('#quick-add', 'Enter');
    await h.page.waitForSelector('#confirm-overlay:not(.hidden)');
    await h.page.keyboard.press('Escape');
    await h.settle();
    assert.equal(await h.visible('#confirm-overlay'), false);
    assert.deepEqual(await h.calls('add_server'), []);
  });
});

test('every control has a name; status is in words; toasts are announced', async (t) => {
  const h = await openPage(t, seed);
  await h.page.click('#btn-settings');
  await h.settle();
  const unnamed = await h.page.$$eval('button, input, textarea, select', (ns) => ns.filter((n) => {
    const label = n.getAttribute('aria-label') || n.getAttribute('aria-labelledby') || (n.labels && n.labels.length ? 'label' : '')
      || (n.tagName === 'BUTTON' ? n.textContent : '') || n.getAttribute('placeholder');
    return !/[A-Za-z]/.test(label || '');
  }).map((n) => n.outerHTML.slice(0, 80)));
  assert.deepEqual(unnamed, [], 'no control is named by a symbol alone');
  assert.equal(await h.page.getAttribute('.server-row[data-server-id="a"] .menu-btn', 'aria-label'), 'Server options for Alpha');
  assert.equal(await h.page.getAttribute('.server-card .card-remove', 'aria-label'), 'Remove server Alpha');
  assert.deepEqual(await h.page.locator('.server-state').allTextContents(), ['Connected', 'Disconnected']);
  assert.equal(await h.page.getAttribute('.bridge-item[data-bridge="kicad"] .dot', 'aria-label'), 'stopped');
  assert.equal(await h.page.getAttribute('#toasts', 'aria-live'), 'polite');
});

test('text contrast is at least 4.5:1', async (t) => {
  const h = await openPage(t, { ...seed, autoApprove: 100, updater: { update_available: true, latest_version: '2.0.0' } });
  await h.emit('activity-log', { event: 'ping', detail: 'p', server: 'Alpha' });
  await h.page.check('#pingpong-toggle');
  const low = await h.page.evaluate(() => {
    const rgb = (c) => (c.match(/[\d.]+/g) || []).map(Number);
    const lum = ([r, g, b]) => [r, g, b].map((v) => { const x = v / 255; return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; })
      .reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0);
    const background = (n) => {
      for (let e = n; e; e = e.parentElement) {
        const c = rgb(getComputedStyle(e).backgroundColor);
        if (c.length >= 3 && (c.length === 3 || c[3] > 0.5)) return c.slice(0, 3);
      }
      return [13, 17, 23];
    };
    const out = [];
    for (const n of document.querySelectorAll('#app *')) {
      if (!n.offsetParent || n.closest('.disabled, :disabled, .hidden')) continue;
      if (![...n.childNodes].some((c) => c.nodeType === Node.TEXT_NODE && c.data.trim())) continue;
      const fg = lum(rgb(getComputedStyle(n).color));
      const bg = lum(background(n));
      const ratio = (Math.max(fg, bg) + 0.05) / (Math.min(fg, bg) + 0.05);
      if (ratio < 4.5) out.push(`${n.tagName}.${n.className} "${n.textContent.slice(0, 20)}" ${ratio.toFixed(2)}`);
    }
    return out;
  });
  assert.deepEqual(low, []);
});

test('start-up and quick-add guards', async (t) => {
  await t.test('the API object is looked for every 50 ms', async (t) => {
    const h = await openPage(t, { apiDelayMs: 10 });
    await h.tick(49);
    assert.equal(await h.text('#footer-version'), 'v...', 'not before the first check');
    await h.tick(1);
    assert.equal(await h.text('#footer-version'), 'v1.7.1', 'found at the first check after it appeared');
  });

  await t.test('Enter twice while the first add runs adds once', async (t) => {
    const h = await openPage(t, seed);
    await h.hold('get_config', 2);
    await h.page.fill('#quick-add', JSON.stringify({ name: 'New', url: 'wss://new.example' }));
    await h.page.press('#quick-add', 'Enter');
    await h.page.press('#quick-add', 'Enter');
    const held = await h.held();
    // Both duplicate checks (were there two) answer before either add.
    await h.page.evaluate((n) => { for (let i = 0; i < n; i += 1) window.__stub.release('get_config'); }, held.length);
    await h.settle();
    await h.tick(0);
    assert.deepEqual(await h.calls('add_server'), [{ name: 'New', url: 'wss://new.example', authToken: '' }]);
  });
});
