// Control page: the layout at the window's minimum size and what must stay on screen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, srv } from './harness.mjs';

const SMALL = { width: 600, height: 400 };
const servers = Array.from({ length: 8 }, (_, i) => srv(`s${i}`, `Server ${i}`, `wss://s${i}.example/ws`));

// Everything the user must reach without the page itself scrolling.
const MUST_SHOW = ['.topbar', '#quick-add', '#bridge-panel', '.activity-head', '#auto-banner', '#btn-force-kill', '#update-banner', '.footer'];

async function busyPage(t, viewport) {
  const h = await openPage(t, {
    config: { servers },
    links: Object.fromEntries(servers.map((s) => [s.id, { status: 'connected' }])),
    autoApprove: 3600,
    updater: { update_available: true, latest_version: '1.8.0' },
  }, { viewport });
  await h.tick(1000);
  await h.page.evaluate(() => { for (let i = 0; i < 80; i += 1) window.__stub.emit('activity-log', { event: 'info', detail: `line ${i}` }); });
  return h;
}

test('at 600×400 the banners and bars stay on screen; the list and the log scroll inside themselves', async (t) => {
  const h = await busyPage(t, SMALL);
  for (const selector of MUST_SHOW) {
    const box = await h.page.locator(selector).boundingBox();
    assert.ok(box, `${selector} is shown`);
    assert.ok(box.y >= 0 && box.y + box.height <= SMALL.height + 0.5, `${selector} is inside the window (${box.y}+${box.height})`);
  }
  const page = await h.page.evaluate(() => [document.scrollingElement.scrollHeight, window.innerHeight]);
  assert.ok(page[0] <= page[1], `the page itself does not scroll (${page})`);
  for (const selector of ['#server-list', '#log']) {
    const [scroll, client] = await h.page.$eval(selector, (n) => [n.scrollHeight, n.clientHeight]);
    assert.ok(client > 20 && scroll > client, `${selector} scrolls inside itself (${scroll} > ${client})`);
  }
  const rows = await h.page.$eval('#server-list', (n) => n.clientHeight / n.firstElementChild.offsetHeight);
  assert.ok(rows >= 1, 'at least one server row is visible');
});

test('a toast never covers Force Kill All', async (t) => {
  for (const viewport of [SMALL, { width: 900, height: 650 }]) {
    const h = await busyPage(t, viewport);
    await h.page.evaluate(() => { for (let i = 0; i < 4; i += 1) window.__stub.emit('tray-connect'); });
    await h.fail('connect_all_enabled', 'a long error text from the agent, long enough to fill a toast to its widest');
    await h.emit('tray-connect');
    await h.page.fill('#quick-add', JSON.stringify({ name: 'Q', url: 'wss://q.example' }));
    await h.fail('add_server', 'a long error text from the agent, long enough to fill a toast to its widest');
    await h.page.press('#quick-add', 'Enter');
    await h.settle();
    assert.ok((await h.toasts()).length > 0);
    const kill = await h.page.locator('#btn-force-kill').boundingBox();
    const toasts = await h.page.$$eval('#toasts .toast', (ts) => ts.map((n) => n.getBoundingClientRect().toJSON()));
    for (const r of toasts) {
      const apart = r.right <= kill.x || r.left >= kill.x + kill.width || r.bottom <= kill.y || r.top >= kill.y + kill.height;
      assert.ok(apart, `toast ${JSON.stringify(r)} is clear of the button ${JSON.stringify(kill)} at ${viewport.width}×${viewport.height}`);
    }
    await h.page.click('#btn-force-kill', { timeout: 2000 });
  }
});
