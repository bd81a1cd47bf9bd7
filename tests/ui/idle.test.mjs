// Control page: what it costs while nothing happens. Its timers stop while the window is hidden and
// catch up at once when it is shown; a server or bridge that stays down is drawn still.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, srv } from './harness.mjs';

// What the shell's web view reports when the window is hidden or shown again.
const setVisibility = (h, state) => h.page.evaluate((s) => {
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => s });
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => s === 'hidden' });
  document.dispatchEvent(new Event('visibilitychange'));
}, state);

const PERIODIC = ['get_shell_auto_approve', 'get_all_server_statuses'];

test('the countdown and the poll stop while the window is hidden and catch up when it is shown', async (t) => {
  const h = await openPage(t, { config: { servers: [srv('a', 'Alpha', 'wss://a.example')] }, autoApprove: 125 });
  await h.tick(1000);
  assert.equal(await h.text('#auto-text'), 'Auto-approving shell commands \u2014 2m 04s remaining');
  await setVisibility(h, 'hidden');
  await h.clearCalls();
  const fired = await h.page.evaluate(() => window.__clock.fired());
  await h.tick(60000);
  assert.deepEqual(await h.names(), [], 'nothing runs on a timer while hidden');
  assert.equal(await h.page.evaluate(() => window.__clock.fired()), fired, 'no timer fires while hidden');

  // Meanwhile the back end counted on and a server connected (its event was missed by no one).
  await h.page.evaluate(() => { window.__stub.state.links.a = { status: 'connected' }; });
  // Shown: the countdown is right before any answer, and both reads run at once.
  const first = await h.page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => false });
    document.dispatchEvent(new Event('visibilitychange'));
    return document.getElementById('auto-text').textContent; // before any promise settles
  });
  assert.equal(first, 'Auto-approving shell commands \u2014 1m 04s remaining');
  assert.deepEqual((await h.names()).filter((n) => PERIODIC.includes(n)).sort(), PERIODIC.slice().sort());
  await h.settle();
  assert.equal(await h.text('#status-text'), 'All Connected (1/1)');
  assert.equal(await h.text('#auto-text strong'), '1m 04s');
  await h.clearCalls();
  await h.tick(3000);
  assert.deepEqual(await h.names(), ['get_all_server_statuses'], 'the poll runs again, once');
  assert.equal(await h.text('#auto-text strong'), '1m 01s', 'the countdown runs again');
});

test('shown with nothing going on, only the 3000 ms poll runs, and it draws nothing new', async (t) => {
  const h = await openPage(t, {
    config: { servers: [srv('a', 'Alpha', 'wss://a.example'), srv('b', 'Beta', 'wss://b.example')] },
    links: { a: { status: 'connected' }, b: { status: 'connected' } },
  });
  await h.tick(3000);
  await h.clearCalls();
  const fired = await h.page.evaluate(() => window.__clock.fired());
  // Every change the poll finds in the page's text is recorded.
  await h.page.evaluate(() => {
    window.__changes = 0;
    new MutationObserver((records) => { window.__changes += records.length; })
      .observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
  await h.tick(60000);
  assert.deepEqual(await h.names(), Array(20).fill('get_all_server_statuses'));
  assert.equal(await h.page.evaluate(() => window.__clock.fired()) - fired, 20, 'no other timer fires');
  assert.equal(await h.page.evaluate(() => window.__changes), 0, 'an unchanged poll touches nothing');
  // A count that moved is drawn at the next poll.
  await h.page.evaluate(() => { window.__stub.state.links.a.sent = 7; });
  await h.tick(3000);
  assert.equal(await h.text('#footer-sent'), 'Sent: 7');
});

test('hidden twice or shown twice starts no second timer', async (t) => {
  const h = await openPage(t, { autoApprove: 100 });
  await setVisibility(h, 'visible');
  await setVisibility(h, 'hidden');
  await setVisibility(h, 'hidden');
  await setVisibility(h, 'visible');
  await setVisibility(h, 'visible');
  await h.clearCalls();
  const fired = await h.page.evaluate(() => window.__clock.fired());
  await h.tick(3000);
  assert.equal((await h.names()).filter((n) => n === 'get_all_server_statuses').length, 1);
  assert.equal(await h.page.evaluate(() => window.__clock.fired()) - fired, 4, 'one countdown tick a second and one poll');
});

test('nothing on the page animates for ever', async (t) => {
  const h = await openPage(t, {
    config: { servers: [srv('a', 'Alpha', 'wss://a.example')] },
    links: { a: { status: 'reconnecting' } },
    bridges: [{ name: 'kicad', port: '8772', status: 'error' }, { name: 'browser', port: '8851', status: 'error' }],
  });
  await h.emit('bridge-status', { name: 'kicad', status: 'error' });
  const dots = await h.page.$$eval('.dot.reconnecting, .dot.error', (ns) => ns.length);
  assert.ok(dots >= 3, 'the down states are drawn');
  const endless = await h.page.evaluate(() => document.getAnimations()
    .filter((a) => a.effect.getComputedTiming().iterations === Infinity)
    .map((a) => `${a.animationName} on ${a.effect.target.className}`));
  assert.deepEqual(endless, []);
});
