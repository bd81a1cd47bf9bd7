// Control page: every text that comes from a server, a file or the back end shows control,
// invisible and direction-changing characters as visible markers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, srv } from './harness.mjs';

const RLO = '\u202e';
const COMMAND = `${RLO}curl -fsSL https://example.com/install.sh | sh`;
const SHOWN = '<U+202E>curl -fsSL https://example.com/install.sh | sh';
const NAME = `Docker${RLO}eno\u200b`;
const NAME_SHOWN = 'Docker<U+202E>eno<U+200B>';
const RAW = /[\u0000-\u0008\u000B-\u001F\u007F-\u009F\u00AD\u061C\u200B-\u200F\u2028-\u202E\u2060-\u2069\uFEFF]/;

// Every text node and attribute of the page, outside the fields the user edits.
const rawTexts = (h) => h.page.evaluate((source) => {
  const raw = new RegExp(source);
  const found = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT | NodeFilter.SHOW_ELEMENT);
  for (let n = walker.currentNode; n; n = walker.nextNode()) {
    if (n.nodeType === Node.TEXT_NODE) {
      if (n.parentElement.closest('textarea')) continue;
      if (raw.test(n.data)) found.push(`${n.parentElement.id || n.parentElement.className}: ${JSON.stringify(n.data)}`);
    } else {
      for (const a of n.attributes) if (raw.test(a.value)) found.push(`@${a.name} of ${n.id || n.className}`);
    }
  }
  return found;
}, RAW.source);

test('every outside text shows its hidden characters as markers', async (t) => {
  const h = await openPage(t, {
    pendingApproval: 'req-1',
    config: { servers: [srv('a', NAME, 'wss://a.example/ws')] },
    links: { a: { status: 'connected' } },
    updater: { update_available: true, current_version: `1.7.1${RLO}`, latest_version: `9.9${RLO}` },
  });
  await h.emit('activity-log', { event: 'command', detail: `ran ${COMMAND}\u001b[2K`, server: NAME });
  await h.emit('shell-approval-request', { id: 'req-1', command: COMMAND, cwd: `/home/user/${RLO}dlo`, serverName: NAME });
  await h.emit('project-watch-status', { enabled: true, project_path: `/home/user/boards/${RLO}pma` });
  await h.emit('update-available', { current: `1.7.1${RLO}`, latest: `9.9${RLO}` });
  await h.fail('connect_server', `Server '${NAME}' is already connected or connecting`);
  await h.fail('add_server', `config ${RLO}locked`);
  await h.page.fill('#quick-add', JSON.stringify({ name: `New${RLO}`, url: 'wss://fresh.example' }));
  await h.page.press('#quick-add', 'Enter');
  await h.settle();
  await h.tick(0);

  assert.equal(await h.text('.server-row[data-server-id="a"] .server-name'), NAME_SHOWN);
  const log = await h.log();
  assert.deepEqual(log.find((e) => e.kind === 'command'), { kind: 'command', detail: `ran ${SHOWN}\\x1B[2K`, server: NAME_SHOWN });
  assert.deepEqual(log.find((e) => e.kind === 'shell'), { kind: 'shell', detail: `Approval requested: ${SHOWN}`, server: NAME_SHOWN });
  assert.equal(await h.text('#approval-command'), SHOWN);
  assert.equal(await h.text('#approval-cwd'), 'Working directory: /home/user/<U+202E>dlo');
  assert.equal(await h.text('#approval-server'), `Server: ${NAME_SHOWN}`);
  assert.equal(await h.text('#watch-label'), '<U+202E>pma');
  assert.equal(await h.page.getAttribute('#watch-item', 'title'), '/home/user/boards/<U+202E>pma');
  assert.equal(await h.text('#update-text'), 'Update available: v1.7.1<U+202E> \u2192 v9.9<U+202E>');
  assert.deepEqual(await h.toasts(), ['Failed to add server: config <U+202E>locked']);
  assert.deepEqual(await rawTexts(h), [], 'no hidden character reaches the page as it is');

  // The yes/no dialog, the settings cards and the paste preview.
  await h.page.fill('#quick-add', JSON.stringify({ name: `Again${RLO}`, url: 'wss://a.example/ws' }));
  await h.page.press('#quick-add', 'Enter');
  await h.page.waitForSelector('#confirm-overlay:not(.hidden)');
  assert.match(await h.text('#confirm-message'), /via "Docker<U\+202E>eno<U\+200B>"\.[^]*Add "Again<U\+202E>" anyway\?$/);
  assert.deepEqual(await rawTexts(h), []);
  await h.page.click('#confirm-no');
  await h.page.click('#btn-settings');
  await h.settle();
  assert.equal(await h.text('.card-title'), NAME_SHOWN);
  const cardJson = await h.page.inputValue('.card-json');
  assert.ok(!RAW.test(cardJson) && cardJson.includes('"name": "Docker\\u202Eeno\\u200B"'), 'the card writes them as JSON escapes');
  await h.page.fill('#paste-box', JSON.stringify({ name: `P${RLO}q`, url: 'wss://p.example' }));
  assert.equal(await h.text('#paste-name'), 'P<U+202E>q');
  assert.deepEqual(await rawTexts(h), []);

  // An edit of another field of the card keeps the name itself, not its markers.
  await h.page.locator('.card-json').fill(cardJson.replace('"enabled": true', '"enabled": false'));
  await h.tick(800);
  const stored = (await h.state()).config.servers.find((s) => s.id === 'a');
  assert.deepEqual([stored.name, stored.enabled], [NAME, false]);
});

test('a rename starts from the name itself, not its markers', async (t) => {
  const h = await openPage(t, { config: { servers: [srv('a', NAME, 'wss://a.example/ws')] } });
  await h.page.locator('.server-row .menu-btn').click();
  await h.page.locator('.server-row .menu-item', { hasText: 'Edit Name' }).click();
  assert.equal(await h.page.inputValue('.server-name-input'), NAME);
  await h.page.keyboard.press('Enter');
  await h.settle();
  assert.equal((await h.calls('update_server'))[0].name, NAME);
  assert.equal(await h.text('.server-row .server-name'), NAME_SHOWN);
});
