// Serves ui/ on 127.0.0.1 with the page's CSP, drives Debian's Chromium headless through
// playwright-core, and opens the control page with the stand-in page API object and a fake clock.
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const CHROMIUM = process.env.VORN_CHROMIUM || '/usr/bin/chromium';
export const CSP = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'";

const here = path.dirname(fileURLToPath(import.meta.url));
const uiDir = path.resolve(process.env.VORN_UI_DIR || path.join(here, '../../ui'));
const backendSource = fs.readFileSync(path.join(here, 'fake-backend.js'), 'utf8');
const clockSource = fs.readFileSync(path.join(here, 'fake-clock.js'), 'utf8');
const DEFAULT_VIEWPORT = { width: 900, height: 650 };

// CTest counts exit code 77 as skipped.
if (!fs.existsSync(CHROMIUM)) {
  console.log(`SKIP: ${CHROMIUM} not found`);
  process.exit(77);
}

const { chromium } = await import('playwright-core');

export const START = new Date('2026-12-16T10:00:00Z');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};

function startServer() {
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const rel = url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname).replace(/^\/+/, '');
    const file = path.resolve(uiDir, rel);
    if (!file.startsWith(uiDir + path.sep)) { res.writeHead(404).end(); return; }
    try {
      const body = await fsp.readFile(file);
      res.writeHead(200, {
        'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream',
        'Content-Security-Policy': CSP,
        'Cache-Control': 'no-store',
      });
      res.end(body);
    } catch {
      res.writeHead(404, { 'Content-Security-Policy': CSP }).end();
    }
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

let server;
let browser;
let page;
let baseUrl;
let problems = [];

before(async () => {
  server = await startServer();
  baseUrl = `http://127.0.0.1:${server.address().port}/index.html`;
  // Playwright gives the browser its own temporary --user-data-dir and removes it at close.
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    // Chromium's own sandbox refuses to start as root (as CI runs); everyone else keeps it.
    args: ['--headless', ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), '--disable-gpu',
      '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  // One page for the whole file: each test loads the page afresh with its own seed, which is
  // much cheaper than a new renderer per test.
  const context = await browser.newContext({ viewport: DEFAULT_VIEWPORT });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(baseUrl).origin });
  page = await context.newPage();
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (/Content Security Policy|Refused to/i.test(m.text())) problems.push(`console: ${m.text()}`);
  });
  // A load still in flight when the next test navigates (the icon, a font) is aborted; that is no
  // fault of the page. A missing file shows as a 404 below, a blocked one as a CSP violation.
  page.on('requestfailed', (r) => {
    const why = r.failure() ? r.failure().errorText : '';
    if (why !== 'net::ERR_ABORTED') problems.push(`request failed: ${r.url()} ${why}`);
  });
  page.on('response', (r) => { if (r.status() >= 400) problems.push(`HTTP ${r.status()}: ${r.url()}`); });
  page.on('dialog', (d) => { problems.push(`native dialog: ${d.message()}`); d.dismiss(); });
  // The stand-ins read their seed from the query string, so every load starts from a clean state.
  await page.addInitScript({
    content: `(() => {
      if (location.pathname !== '/index.html') return;
      const q = new URLSearchParams(location.search).get('seed');
      const seed = q ? JSON.parse(q) : {};
      (${clockSource})(Date.parse(seed.start || ${JSON.stringify(START.toISOString())}));
      (${backendSource})(seed);
    })();`,
  });
});

after(async () => {
  if (browser) await browser.close();
  if (server) await new Promise((r) => server.close(r));
});

// Loads the page for test context t. seed configures the stand-in back end (see fake-backend.js).
// The page's clock is fake: timers run only through h.tick(). When the test ends, the page is
// checked for page errors, failed requests and CSP violations.
export async function openPage(t, seed = {}, { viewport = DEFAULT_VIEWPORT } = {}) {
  problems = [];
  const mine = problems;
  const size = page.viewportSize();
  if (size.width !== viewport.width || size.height !== viewport.height) await page.setViewportSize(viewport);
  await page.goto(`${baseUrl}?seed=${encodeURIComponent(JSON.stringify(seed))}`);
  await page.evaluate(() => window.__clock.tick(0));

  t.after(async () => {
    const violations = await page.evaluate(() => window.__cspViolations || []);
    mine.push(...violations.map((v) => `CSP violation: ${v}`));
    assert.deepEqual(mine, [], 'the page must run without errors or policy violations');
  });

  const h = {
    page,
    tick: (ms) => page.evaluate((n) => window.__clock.tick(n), ms),
    calls: (command) => page.evaluate((c) => window.__stub.callsOf(c), command),
    names: () => page.evaluate(() => window.__stub.names()),
    clearCalls: () => page.evaluate(() => window.__stub.clearCalls()),
    state: () => page.evaluate(() => JSON.parse(JSON.stringify(window.__stub.state))),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__stub.emit(e, p), [event, payload]),
    fail: (command, text) => page.evaluate(([c, x]) => window.__stub.fail(c, x), [command, text]),
    succeed: (command) => page.evaluate((c) => window.__stub.succeed(c), command),
    hold: (command, n = 1) => page.evaluate(([c, k]) => window.__stub.hold(c, k), [command, n]),
    held: () => page.evaluate(() => window.__stub.heldCommands()),
    release: (command) => page.evaluate((c) => window.__stub.release(c), command),
    text: (selector) => page.locator(selector).first().textContent(),
    visible: (selector) => page.locator(selector).first().isVisible(),
    log: () => page.$$eval('#log .log-entry', (entries) => entries.map((e) => ({
      kind: e.querySelector('.log-kind').textContent,
      detail: e.querySelector('.log-detail').textContent,
      server: e.querySelector('.log-server') ? e.querySelector('.log-server').textContent : null,
    }))),
    logDetails: async () => (await h.log()).map((e) => e.detail),
    toasts: () => page.$$eval('#toasts .toast', (ts) => ts.map((x) => x.textContent)),
    // Lets the page's promise chains finish: every stand-in answer is already settled.
    settle: () => page.evaluate(() => Promise.resolve()),
  };
  return h;
}

// A configured server as get_config holds it.
export function srv(id, name, url, extra = {}) {
  return Object.assign({ id, name, url, auth_token: `token-of-${id}`, auto_connect: true, enabled: true }, extra);
}
