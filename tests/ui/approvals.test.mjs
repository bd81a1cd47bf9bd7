// Control page: activity log, shell approval, auto-approval, force kill, bridges, KiCad Watch, updates.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './harness.mjs';

const REQUEST = { id: 'req-1', command: 'make -C /home/user/fw flash', cwd: '/home/user/fw', serverName: 'Docker One' };

test('activity log', async (t) => {
  await t.test('entries: time, server badge, kind tag, detail; title and body stand in for detail', async (t) => {
    const h = await openPage(t);
    await h.emit('activity-log', { event: 'connected', detail: 'Connected to wss://x', timestamp: '2026-12-16T09:30:05Z', server: 'Docker One' });
    await h.emit('activity-log', { event: 'notification', title: 'Build done', body: 'ignored', timestamp: '2026-12-16T09:31:00Z', server: '' });
    await h.emit('activity-log', { event: 'notification', body: 'Only body' });
    await h.emit('activity-log', { event: 'info' });
    const log = await h.log();
    assert.deepEqual(log.slice(1), [
      { kind: 'connected', detail: 'Connected to wss://x', server: 'Docker One' },
      { kind: 'notification', detail: 'Build done', server: null },
      { kind: 'notification', detail: 'Only body', server: null },
      { kind: 'info', detail: '', server: null },
    ]);
    const times = await h.page.locator('#log .log-time').allTextContents();
    const expected = new Date('2026-12-16T09:30:05Z').toLocaleTimeString();
    assert.equal(times[1], await h.page.evaluate((iso) => new Date(iso).toLocaleTimeString(), '2026-12-16T09:30:05Z'));
    assert.ok(expected.length > 0);
    assert.equal(times[3], await h.page.evaluate(() => new Date().toLocaleTimeString()), 'no timestamp: now');
    assert.equal(await h.page.locator('#log .log-kind').nth(1).evaluate((n) => getComputedStyle(n).textTransform), 'uppercase');
  });

  await t.test('more than 500 entries: the oldest go first, hidden ping/pong entries count', async (t) => {
    const h = await openPage(t);
    await h.page.evaluate(() => {
      for (let i = 0; i < 520; i++) {
        window.__stub.emit('activity-log', { event: i % 2 ? 'ping' : 'message', detail: `entry ${i}` });
      }
    });
    const details = await h.page.$$eval('#log .log-entry .log-detail', (ns) => ns.map((n) => n.textContent));
    assert.equal(details.length, 500);
    assert.equal(details[0], 'entry 20');
    assert.equal(details.at(-1), 'entry 519');
    const visible = await h.page.locator('#log .log-entry:visible').count();
    assert.equal(visible, 250, 'ping entries are hidden while Ping/Pong is unticked');
    const lastVisible = await h.page.locator('#log .log-entry:visible .log-detail').last().textContent();
    assert.equal(lastVisible, 'entry 518');
    const scrolled = await h.page.$eval('#log', (n) => n.scrollTop + n.clientHeight >= n.scrollHeight - 1);
    assert.equal(scrolled, true, 'the log scrolls to the newest entry');
  });

  await t.test('lines the agent dropped from a burst show as one entry with their count', async (t) => {
    const h = await openPage(t);
    await h.emit('activity-log-dropped', { count: 1234 });
    await h.emit('activity-log-dropped', { count: 1 });
    await h.emit('activity-log-dropped', { count: 'x' });
    await h.emit('activity-log', { event: 'message', detail: 'after' });
    const log = await h.log();
    assert.deepEqual(log.slice(1), [
      { kind: 'dropped', detail: '1234 older entries not shown', server: null },
      { kind: 'dropped', detail: '1 older entry not shown', server: null },
      { kind: 'message', detail: 'after', server: null },
    ]);
  });

  await t.test('the Ping/Pong box shows and hides entries already present', async (t) => {
    const h = await openPage(t);
    await h.emit('activity-log', { event: 'ping', detail: 'ping 1' });
    await h.emit('activity-log', { event: 'pong', detail: 'pong 1' });
    await h.emit('activity-log', { event: 'message', detail: 'other' });
    const shown = () => h.page.locator('#log .log-entry:visible .log-detail').allTextContents();
    assert.deepEqual(await shown(), ['Vorn Desktop started', 'other']);
    await h.page.check('#pingpong-toggle');
    assert.deepEqual(await shown(), ['Vorn Desktop started', 'ping 1', 'pong 1', 'other']);
    await h.page.uncheck('#pingpong-toggle');
    assert.deepEqual(await shown(), ['Vorn Desktop started', 'other']);
  });

  await t.test('hostile texts are shown as text', async (t) => {
    const h = await openPage(t);
    const evil = '<img src=x id=pwn onerror="window.__pwned=1">';
    await h.emit('activity-log', { event: `x" onmouseover="window.__pwned=2`, detail: evil, server: `<b id=pwn2>srv</b>` });
    await h.emit('activity-log', { event: 'error', detail: { toString: null }, server: null });
    await h.emit('activity-log', null);
    const last = (await h.log()).at(-3);
    assert.equal((await h.log()).at(-2).detail, '{"toString":null}', 'an object detail is shown as its JSON text');
    assert.equal(last.detail, evil);
    assert.equal(last.server, '<b id=pwn2>srv</b>');
    await h.page.hover('#log .log-entry >> nth=1');
    assert.equal(await h.page.locator('#pwn, #pwn2').count(), 0);
    assert.equal(await h.page.evaluate(() => window.__pwned), undefined);
  });
});

test('shell approval', async (t) => {
  await t.test('a request shows the dialog and logs with the server badge', async (t) => {
    const h = await openPage(t, { pendingApproval: 'req-1' });
    assert.equal(await h.visible('#approval'), false);
    await h.emit('shell-approval-request', REQUEST);
    assert.equal(await h.visible('#approval'), true);
    assert.equal(await h.text('#approval h3'), 'Shell Command Approval');
    assert.equal(await h.text('#approval p'), 'The server wants to run a command on your machine:');
    assert.equal(await h.text('#approval-command'), 'make -C /home/user/fw flash');
    assert.equal(await h.text('#approval-cwd'), 'Working directory: /home/user/fw');
    assert.equal(await h.text('#approval-server'), 'Server: Docker One');
    assert.deepEqual((await h.log()).at(-1), { kind: 'shell', detail: 'Approval requested: make -C /home/user/fw flash', server: 'Docker One' });
    const box = await h.page.locator('#approval').boundingBox();
    assert.equal(Math.round(box.width), 550);
    assert.equal(Math.round(box.y), 50);
    assert.ok(Math.abs(box.x + box.width / 2 - 450) <= 1, 'centred');
    await h.emit('shell-approval-request', { id: 'req-2', command: 'ls' });
    assert.equal(await h.text('#approval-cwd'), '');
    assert.equal(await h.text('#approval-server'), '');
  });

  await t.test('the whole command is shown as text, control characters made visible, scrollable', async (t) => {
    const h = await openPage(t, { pendingApproval: 'req-1' });
    const long = Array.from({ length: 60 }, (_, i) => `echo step ${i}`).join(' && ');
    const command = `<script>alert(1)</script>\u001b[2Kecho safe\rrm -rf ~\u202e\u200b\u007f\u0085\n\t${long}`;
    await h.emit('shell-approval-request', { ...REQUEST, command });
    const shown = await h.text('#approval-command');
    assert.equal(shown, `<script>alert(1)</script>\\x1B[2Kecho safe\\x0Drm -rf ~<U+202E><U+200B>\\x7F\\x85\n\t${long}`);
    assert.equal(await h.page.locator('#approval-command script').count(), 0);
    assert.equal(await h.page.locator('#approval-command .ctl').count(), 6);
    const scroll = await h.page.$eval('#approval-command', (n) => [n.scrollHeight > n.clientHeight, getComputedStyle(n).overflowY]);
    assert.deepEqual(scroll, [true, 'auto'], 'a long command scrolls inside the dialog');
  });

  const answers = [
    { button: '#btn-approve', approved: true, line: 'Command APPROVED by user' },
    { button: '#btn-deny', approved: false, line: 'Command DENIED by user' },
  ];
  for (const a of answers) {
    await t.test(`${a.line}: logged only once the answer was delivered`, async (t) => {
      const h = await openPage(t, { pendingApproval: 'req-1' });
      await h.emit('shell-approval-request', REQUEST);
      await h.hold('approve_shell_command');
      await h.page.click(a.button);
      assert.equal(await h.visible('#approval'), false, 'the dialog closes at once');
      assert.deepEqual(await h.calls('approve_shell_command'), [{ id: 'req-1', approved: a.approved }]);
      assert.ok(!(await h.logDetails()).includes(a.line), 'not logged before the call succeeded');
      await h.release('approve_shell_command');
      await h.settle();
      assert.deepEqual((await h.log()).at(-1), { kind: 'shell', detail: a.line, server: null });
    });
  }

  await t.test('an answer that fails says it was not delivered', async (t) => {
    const h = await openPage(t, { pendingApproval: null });
    await h.emit('shell-approval-request', REQUEST);
    await h.page.click('#btn-approve');
    await h.settle();
    const details = await h.logDetails();
    assert.ok(!details.includes('Command APPROVED by user'));
    assert.deepEqual((await h.log()).at(-1),
      { kind: 'error', detail: 'Approval not delivered \u2014 the request had expired and was denied', server: null });
    await h.emit('shell-approval-request', REQUEST);
    await h.page.click('#btn-deny');
    await h.settle();
    assert.deepEqual((await h.log()).at(-1).detail, 'Denial not delivered \u2014 the request had expired and was denied');
  });

  await t.test('Approve All (1hr) and (24hr) start auto-approval, then approve', async (t) => {
    for (const [button, secs, line, banner] of [
      ['#btn-approve-1h', 3600, 'Auto-approve enabled for 1 hour', '60m 00s'],
      ['#btn-approve-24h', 86400, 'Auto-approve enabled for 24 hours', '1440m 00s'],
    ]) {
      const h = await openPage(t, { pendingApproval: 'req-1' });
      await h.emit('shell-approval-request', REQUEST);
      await h.clearCalls();
      await h.page.click(button);
      await h.settle();
      assert.deepEqual((await h.names()).filter((n) => n !== 'get_shell_auto_approve'), ['set_shell_auto_approve', 'approve_shell_command']);
      assert.deepEqual(await h.calls('set_shell_auto_approve'), [{ durationSecs: secs }]);
      assert.deepEqual(await h.calls('approve_shell_command'), [{ id: 'req-1', approved: true }]);
      assert.deepEqual((await h.log()).slice(-2).map((e) => [e.kind, e.detail]), [['shell', line], ['shell', 'Command APPROVED by user']]);
      assert.equal(await h.visible('#approval'), false);
      assert.equal(await h.text('#auto-text strong'), banner);
    }
  });

  await t.test('Approve All with no pending request only starts auto-approval', async (t) => {
    const h = await openPage(t);
    await h.page.evaluate(() => document.getElementById('btn-approve-1h').click());
    await h.settle();
    assert.deepEqual(await h.calls('set_shell_auto_approve'), [{ durationSecs: 3600 }]);
    assert.deepEqual(await h.calls('approve_shell_command'), []);
  });

  await t.test('a second request replaces the first; answering answers only the second', async (t) => {
    const h = await openPage(t, { pendingApproval: 'req-2' });
    await h.emit('shell-approval-request', REQUEST);
    await h.emit('shell-approval-request', { id: 'req-2', command: 'whoami', cwd: '/', serverName: 'Two' });
    assert.equal(await h.text('#approval-command'), 'whoami');
    await h.page.click('#btn-approve');
    await h.settle();
    assert.deepEqual(await h.calls('approve_shell_command'), [{ id: 'req-2', approved: true }]);
  });

  await t.test('dismiss hides the dialog and forgets the id', async (t) => {
    const h = await openPage(t, { pendingApproval: 'req-1' });
    await h.emit('shell-approval-request', REQUEST);
    await h.emit('shell-approval-dismiss', {});
    assert.equal(await h.visible('#approval'), false);
    await h.page.evaluate(() => document.getElementById('btn-approve').click());
    await h.settle();
    assert.deepEqual(await h.calls('approve_shell_command'), []);
  });
});

test('the approval dialog stands above every other layer', async (t) => {
  // Every point of the dialog must be the dialog's own, whatever else is open.
  const covered = (h) => h.page.$eval('#approval', (a) => {
    const r = a.getBoundingClientRect();
    const points = [[0.5, 0.5], [0.05, 0.05], [0.95, 0.05], [0.05, 0.95], [0.95, 0.95]];
    return points.filter(([x, y]) => !a.contains(document.elementFromPoint(r.left + r.width * x, r.top + r.height * y)));
  });
  const layers = {
    'the settings overlay': async (h) => { await h.page.click('#btn-settings'); await h.settle(); },
    'the yes/no dialog': async (h) => {
      await h.page.fill('#quick-add', JSON.stringify({ name: 'Again', url: 'wss://one.example.com/ws' }));
      await h.page.press('#quick-add', 'Enter');
      await h.page.waitForSelector('#confirm-overlay:not(.hidden)');
    },
    'the settings overlay and the yes/no dialog over it': async (h) => {
      await h.page.click('#btn-settings'); await h.settle();
      await h.page.fill('#paste-box', JSON.stringify({ name: 'Again', url: 'wss://one.example.com/ws' }));
      await h.page.click('#btn-paste-add');
      await h.page.waitForSelector('#confirm-overlay:not(.hidden)');
    },
  };
  const seed = {
    pendingApproval: 'req-1',
    config: { servers: [{ id: 'one', name: 'One', url: 'wss://one.example.com/ws', auth_token: 't', auto_connect: true, enabled: true }] },
  };
  for (const [name, open] of Object.entries(layers)) {
    await t.test(name, async (t) => {
      const h = await openPage(t, seed, { viewport: { width: 600, height: 400 } });
      await open(h);
      await h.emit('shell-approval-request', REQUEST);
      assert.deepEqual(await covered(h), [], 'no point of the dialog is covered');
      await h.page.click('#btn-approve', { timeout: 2000 });
      assert.deepEqual(await h.calls('approve_shell_command'), [{ id: 'req-1', approved: true }]);
    });
  }
});

test('auto-approve banner and countdown', async (t) => {
  await t.test('countdown texts', async (t) => {
    const h = await openPage(t);
    const cases = [[61, '1m 01s'], [59, '59s'], [60, '1m 00s'], [1, '1s'], [3599, '59m 59s'], [86400, '1440m 00s'], [125.7, '2m 05s']];
    for (const [remaining, text] of cases) {
      await h.emit('auto-approve-changed', { active: true, remaining });
      assert.equal(await h.text('#auto-text strong'), text, `${remaining} s`);
      assert.equal(await h.text('#auto-text'), `Auto-approving shell commands \u2014 ${text} remaining`);
      assert.equal(await h.visible('#auto-banner'), true);
    }
    for (const payload of [{ active: false, remaining: 0 }, { enabled: false, remaining_secs: 0 }, { remaining: -5 }, {}]) {
      await h.emit('auto-approve-changed', { active: true, remaining: 30 });
      await h.emit('auto-approve-changed', payload);
      assert.equal(await h.visible('#auto-banner'), false, JSON.stringify(payload));
    }
    assert.equal(await h.text('.auto-dot'), '\u25CF');
  });

  await t.test('the countdown runs by the page\'s clock; the back end is asked when it runs out, and the expiry logged once', async (t) => {
    const h = await openPage(t, { autoApprove: 3 });
    assert.equal(await h.text('#auto-text strong'), '3s');
    await h.clearCalls();
    await h.tick(1000);
    assert.equal(await h.text('#auto-text strong'), '2s');
    await h.tick(1000);
    assert.equal(await h.text('#auto-text strong'), '1s');
    assert.deepEqual((await h.calls('get_shell_auto_approve')).length, 0, 'no call while the countdown runs');
    await h.tick(1000);
    assert.equal((await h.calls('get_shell_auto_approve')).length, 1, 'asked once as it runs out');
    assert.equal(await h.visible('#auto-banner'), false);
    const expiry = 'Auto-approve expired \u2014 commands now require individual approval';
    assert.deepEqual((await h.log()).at(-1), { kind: 'shell', detail: expiry, server: null });
    await h.tick(3000);
    assert.equal((await h.logDetails()).filter((d) => d === expiry).length, 1, 'logged on the drop only');
    assert.equal((await h.calls('get_shell_auto_approve')).length, 1, 'no countdown, no more calls');
    await h.emit('auto-approve-changed', { active: false, remaining: 0, reason: 'expired' });
    assert.equal((await h.logDetails()).filter((d) => d === expiry).length, 2, 'the expired event logs it too');
  });

  await t.test('when the back end still counts, its answer goes on and nothing is logged', async (t) => {
    const h = await openPage(t, { autoApprove: 2 });
    await h.tick(1000);
    // The back end's clock is behind the page's (it does not count while the machine sleeps).
    await h.page.evaluate(() => { window.__stub.state.autoApprove = 4; });
    await h.tick(1000);
    assert.equal(await h.text('#auto-text strong'), '3s');
    await h.tick(1000);
    assert.equal(await h.text('#auto-text strong'), '2s');
    assert.equal((await h.logDetails()).some((d) => d.startsWith('Auto-approve expired')), false);
  });

  await t.test('a changed event restarts the countdown from its value', async (t) => {
    const h = await openPage(t, { autoApprove: 100 });
    await h.tick(2000);
    assert.equal(await h.text('#auto-text strong'), '1m 38s');
    await h.emit('auto-approve-changed', { active: true, remaining: 61 });
    assert.equal(await h.text('#auto-text strong'), '1m 01s');
    await h.tick(2000);
    assert.equal(await h.text('#auto-text strong'), '59s');
  });

  await t.test('a failed read counts as 0', async (t) => {
    const h = await openPage(t, { autoApprove: 1 });
    await h.fail('get_shell_auto_approve', 'busy');
    await h.tick(1000);
    assert.equal(await h.visible('#auto-banner'), false);
  });

  await t.test('+1hr, +24hr and Revoke', async (t) => {
    const h = await openPage(t, { autoApprove: 100 });
    const cases = [
      ['#btn-auto-1h', 3600, 'Auto-approve reset to 1 hour', true],
      ['#btn-auto-24h', 86400, 'Auto-approve extended to 24 hours', true],
      ['#btn-auto-revoke', 0, 'Auto-approve revoked', false],
    ];
    for (const [button, secs, line, shown] of cases) {
      await h.emit('auto-approve-changed', { active: true, remaining: 100 });
      await h.page.click(button);
      await h.settle();
      assert.deepEqual((await h.calls('set_shell_auto_approve')).at(-1), { durationSecs: secs });
      assert.deepEqual((await h.log()).at(-1), { kind: 'shell', detail: line, server: null });
      assert.equal(await h.visible('#auto-banner'), shown);
    }
  });
});

test('Force Kill All', async (t) => {
  await t.test('busy while it runs, then logs the summary', async (t) => {
    const h = await openPage(t, { forceKillReport: { auto_approve_revoked: true, denied_approvals: ['r'], killed_processes: [{ id: 'x', pid: 7 }], summary: 'Force-killed 1 process(es), denied 1 pending approval(s)' } });
    await h.hold('force_kill_all');
    await h.page.click('#btn-force-kill');
    assert.equal(await h.text('#btn-force-kill'), 'Killing...');
    assert.equal(await h.page.isDisabled('#btn-force-kill'), true);
    await h.release('force_kill_all');
    await h.settle();
    assert.equal(await h.text('#btn-force-kill'), 'Force Kill All');
    assert.equal(await h.page.isDisabled('#btn-force-kill'), false);
    assert.deepEqual((await h.log()).at(-1), { kind: 'shell', detail: 'Force Kill: Force-killed 1 process(es), denied 1 pending approval(s)', server: null });
  });

  await t.test('no summary: done; failure: logged', async (t) => {
    const h = await openPage(t, { forceKillReport: { killed_processes: [] } });
    await h.page.click('#btn-force-kill');
    await h.settle();
    assert.equal((await h.log()).at(-1).detail, 'Force Kill: done');
    await h.fail('force_kill_all', 'lock poisoned');
    await h.page.click('#btn-force-kill');
    await h.settle();
    assert.deepEqual((await h.log()).at(-1), { kind: 'error', detail: 'Force kill failed: lock poisoned', server: null });
    assert.equal(await h.text('#btn-force-kill'), 'Force Kill All');
  });
});

test('bridge panel', async (t) => {
  const dot = (h, name) => h.page.getAttribute(`.bridge-item[data-bridge="${name}"] .dot`, 'class');

  await t.test('items, start statuses, and Fusion 360 always disabled', async (t) => {
    const h = await openPage(t, { bridges: [
      { name: 'kicad', port: '8772', status: 'running' },
      { name: 'fusion360', port: '8773', status: 'running' },
      { name: 'browser', port: '8851', status: 'error' },
    ] });
    assert.deepEqual(await h.page.locator('.bridge-item .bridge-name').allTextContents(),
      ['KiCad Bridge', 'Fusion 360 Bridge', 'Puppeteer Bridge', 'KiCad Watch']);
    assert.deepEqual(await h.page.locator('.bridge-item[data-bridge] .port').allTextContents(), [':8772', ':8773', ':8851']);
    assert.equal(await dot(h, 'kicad'), 'dot running');
    assert.equal(await dot(h, 'browser'), 'dot error');
    assert.equal(await dot(h, 'fusion360'), 'dot', 'the disabled item keeps its grey dot');
    const fusion = h.page.locator('.bridge-item[data-bridge="fusion360"]');
    assert.equal(await fusion.evaluate((n) => getComputedStyle(n).opacity), '0.4');
    assert.equal(await fusion.locator('.bridge-restart').count(), 0, 'no restart button');
    assert.equal(await fusion.locator('.addin').isVisible(), false, 'no add-in indicator shown');
    assert.equal(await fusion.locator('.dot').evaluate((n) => getComputedStyle(n).backgroundColor), 'rgb(110, 118, 129)');
    await fusion.hover();
    await h.tick(400);
    assert.equal(await h.text('#tooltip'), 'Not available on Ubuntu / Linux.');
    assert.equal(await h.visible('#tooltip'), true);
    await h.page.mouse.move(5, 640);
    await h.tick(79);
    assert.equal(await h.visible('#tooltip'), true);
    await h.tick(1);
    assert.equal(await h.visible('#tooltip'), false, 'hidden 80 ms after the pointer leaves');
  });

  await t.test('bridge-status events: dots, unknown statuses, and Fusion 360 only its add-in', async (t) => {
    const h = await openPage(t);
    await h.emit('bridge-status', { name: 'kicad', port: '8772', status: 'running' });
    assert.equal(await dot(h, 'kicad'), 'dot running');
    await h.emit('bridge-status', { name: 'browser', port: '8851', status: 'stopped' });
    assert.equal(await dot(h, 'browser'), 'dot stopped');
    await h.emit('bridge-status', { name: 'browser', port: '8851', status: 'installing-chrome' });
    assert.equal(await dot(h, 'browser'), 'dot', 'other values show no colour');
    await h.emit('bridge-status', { name: 'kicad', status: 'running stopped' });
    assert.equal(await dot(h, 'kicad'), 'dot');
    await h.emit('bridge-status', { name: 'fusion360', port: '8773', status: 'running', addin: 'connected' });
    assert.equal(await dot(h, 'fusion360'), 'dot');
    const addin = h.page.locator('.bridge-item[data-bridge="fusion360"] .addin');
    assert.equal(await addin.getAttribute('title'), 'Add-In: connected (port 8774)');
    assert.equal(await addin.getAttribute('data-state'), 'connected');
    await h.emit('bridge-status', { name: 'fusion360', port: '8773', status: 'stopped', addin: 'waiting' });
    assert.equal(await addin.getAttribute('title'), 'Add-In: not connected');
    await h.emit('bridge-status', { name: 'nosuch', status: 'running' });
  });

  await t.test('restart buttons', async (t) => {
    const h = await openPage(t);
    const button = h.page.locator('.bridge-item[data-bridge="kicad"] .bridge-restart');
    assert.equal(await button.textContent(), '\u21BB');
    await h.hold('restart_bridge');
    await button.click();
    assert.equal(await button.textContent(), '...');
    assert.equal(await button.isDisabled(), true);
    assert.deepEqual((await h.log()).at(-1), { kind: 'command', detail: 'Restarting kicad bridge...', server: null });
    await h.release('restart_bridge');
    await h.settle();
    assert.equal(await button.textContent(), '\u21BB');
    assert.equal(await button.isDisabled(), false);
    assert.deepEqual(await h.calls('restart_bridge'), [{ name: 'kicad' }]);

    await h.fail('restart_bridge', 'port 8851 busy');
    await h.page.click('.bridge-item[data-bridge="browser"] .bridge-restart');
    await h.settle();
    assert.deepEqual((await h.log()).at(-1), { kind: 'error', detail: 'Failed to restart browser bridge: port 8851 busy', server: null });
  });
});

test('KiCad Watch item', async (t) => {
  await t.test('set at start from the configuration', async (t) => {
    const cases = [
      [{ enabled: true, project_path: '/home/user/boards/amp', poll_interval_secs: 2, debounce_secs: 3 }, 'amp', true],
      [{ enabled: false, project_path: '/home/user/boards/amp', poll_interval_secs: 2, debounce_secs: 3 }, 'off', false],
      [{ enabled: true, project_path: '', poll_interval_secs: 2, debounce_secs: 3 }, 'off', false],
      [null, 'off', false],
    ];
    for (const [watch, label, active] of cases) {
      const h = await openPage(t, { config: { project_watch: watch } });
      assert.equal(await h.text('#watch-label'), label, JSON.stringify(watch));
      assert.equal(await h.page.getAttribute('#watch-dot', 'class'), active ? 'dot running' : 'dot stopped');
      assert.equal(await h.visible('#watch-trigger'), active);
    }
  });

  await t.test('project-watch-status events', async (t) => {
    const h = await openPage(t);
    const cases = [
      [{ enabled: true, project_path: '/home/user/boards/amp' }, 'amp', '/home/user/boards/amp'],
      [{ enabled: true, project_path: 'C:\\Users\\me\\kicad\\psu' }, 'psu', 'C:\\Users\\me\\kicad\\psu'],
      [{ enabled: true, project_path: '/home/user/boards/' }, '/home/user/boards/', '/home/user/boards/'],
      [{ enabled: false }, 'off', null],
    ];
    for (const [payload, label, title] of cases) {
      await h.emit('project-watch-status', payload);
      assert.equal(await h.text('#watch-label'), label);
      assert.equal(await h.page.getAttribute('#watch-item', 'title'), title);
      assert.equal(await h.visible('#watch-trigger'), payload.enabled);
      assert.equal(await h.page.getAttribute('#watch-dot', 'class'), payload.enabled ? 'dot running' : 'dot stopped');
    }
  });

  await t.test('the trigger button', async (t) => {
    const h = await openPage(t);
    await h.emit('project-watch-status', { enabled: true, project_path: '/p/amp' });
    await h.hold('trigger_project_watch');
    await h.page.click('#watch-trigger');
    assert.equal(await h.text('#watch-trigger'), '...');
    assert.equal(await h.page.isDisabled('#watch-trigger'), true);
    assert.deepEqual((await h.log()).at(-1), { kind: 'command', detail: 'Triggering KiCad project sync...', server: null });
    await h.release('trigger_project_watch');
    await h.settle();
    assert.equal(await h.text('#watch-trigger'), '\u21BB');
    await h.fail('trigger_project_watch', 'Project watch is not enabled');
    await h.page.click('#watch-trigger');
    await h.settle();
    assert.deepEqual((await h.log()).at(-1), { kind: 'error', detail: 'Watch trigger failed: Project watch is not enabled', server: null });
    assert.equal(await h.page.isDisabled('#watch-trigger'), false);
  });
});

test('update controls', async (t) => {
  const available = { current_version: '1.7.1', latest_version: '1.8.0', update_available: true, last_check_at: '2026-12-16T09:00:00+00:00' };

  await t.test('refresh: banner and settings line, or up to date; the configured mode is selected', async (t) => {
    let h = await openPage(t, { updater: available, config: { update_mode: 'off' } });
    assert.equal(await h.visible('#update-banner'), true);
    assert.equal(await h.text('#update-text'), 'Update available: v1.7.1 \u2192 v1.8.0');
    assert.equal(await h.text('#update-status-line'), 'Update v1.8.0 ready to install.');
    assert.equal(await h.page.inputValue('#set-update-mode'), 'off');

    h = await openPage(t, { updater: { last_check_at: '2026-12-16T09:00:00+00:00' } });
    assert.equal(await h.visible('#update-banner'), false);
    const when = await h.page.evaluate(() => new Date('2026-12-16T09:00:00+00:00').toLocaleString());
    assert.equal(await h.text('#update-status-line'), `Up to date (v1.7.1, last checked ${when}).`);

    h = await openPage(t, {});
    assert.equal(await h.text('#update-status-line'), '', 'no check has run');
    await h.page.evaluate(() => { Object.assign(window.__stub.state.updater, { latest_version: '2.0.0', update_available: true }); });
    await h.emit('updater-status', {});
    await h.settle();
    assert.equal(await h.text('#update-text'), 'Update available: v1.7.1 \u2192 v2.0.0', 'updater-status refreshes');
  });

  await t.test('update-available shows the banner and logs; Later hides it', async (t) => {
    const h = await openPage(t);
    await h.emit('update-available', { current: '1.7.1', latest: '1.9.0', minimum_required: null });
    assert.equal(await h.text('#update-text'), 'Update available: v1.7.1 \u2192 v1.9.0');
    assert.deepEqual((await h.log()).at(-1), { kind: 'info', detail: 'Update available: v1.7.1 \u2192 v1.9.0', server: null });
    await h.page.click('#btn-later');
    assert.equal(await h.visible('#update-banner'), false);
    await h.emit('update-available', { current: '1.7.1' });
    assert.equal(await h.visible('#update-banner'), false, 'both versions are needed');
  });

  await t.test('Install now: success and failure', async (t) => {
    const h = await openPage(t, { updater: available });
    await h.hold('updater_install');
    await h.page.click('#btn-install');
    assert.equal(await h.text('#btn-install'), 'Installing...');
    assert.equal(await h.page.isDisabled('#btn-install'), true);
    await h.release('updater_install');
    await h.settle();
    assert.deepEqual((await h.log()).at(-1), { kind: 'info', detail: 'Installer started \u2014 app will exit so files can be replaced.', server: null });

    const h2 = await openPage(t, { updater: available, failAtStart: { updater_install: 'sha256 mismatch' } });
    await h2.page.click('#btn-install');
    await h2.settle();
    assert.deepEqual((await h2.log()).at(-1), { kind: 'error', detail: 'Install failed: sha256 mismatch', server: null });
    assert.deepEqual(await h2.toasts(), ['Install failed: sha256 mismatch']);
    assert.equal(await h2.text('#btn-install'), 'Install now');
    assert.equal(await h2.page.isDisabled('#btn-install'), false);
  });

  await t.test('the footer version checks for updates', async (t) => {
    const h = await openPage(t);
    await h.hold('updater_check_now');
    await h.page.click('#footer-version');
    assert.equal(await h.page.locator('#footer-version.dim').count(), 1);
    await h.release('updater_check_now');
    await h.settle();
    assert.equal(await h.page.locator('#footer-version.dim').count(), 0);
    assert.deepEqual(await h.toasts(), ['Update check complete']);
    assert.ok((await h.names()).lastIndexOf('updater_get_status') > (await h.names()).indexOf('updater_check_now'), 'refreshed after the check');
    await h.fail('updater_check_now', 'check already in flight');
    await h.page.click('#footer-version');
    await h.settle();
    assert.deepEqual(await h.toasts(), ['Update check complete', 'Update check failed: check already in flight']);
  });

  await t.test('settings: Check for updates now and the mode list', async (t) => {
    const h = await openPage(t);
    await h.page.click('#btn-settings');
    await h.settle();
    await h.hold('updater_check_now');
    await h.page.click('#btn-check-updates');
    assert.equal(await h.text('#btn-check-updates'), 'Checking...');
    assert.equal(await h.page.isDisabled('#btn-check-updates'), true);
    await h.release('updater_check_now');
    await h.settle();
    assert.equal(await h.text('#btn-check-updates'), 'Check for updates now');
    await h.fail('updater_check_now', 'HTTP 503');
    await h.page.click('#btn-check-updates');
    await h.settle();
    assert.deepEqual(await h.toasts(), ['Check failed: HTTP 503']);

    await h.page.selectOption('#set-update-mode', 'off');
    await h.settle();
    assert.deepEqual(await h.calls('updater_set_mode'), [{ mode: 'off' }]);
    assert.deepEqual((await h.toasts()).at(-1), 'Update mode: off');
    await h.fail('updater_set_mode', 'config locked');
    await h.page.selectOption('#set-update-mode', 'auto');
    await h.settle();
    assert.deepEqual((await h.toasts()).at(-1), 'Failed to set update mode: config locked');
  });
});
