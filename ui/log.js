// The activity log: at most 500 entries, ping and pong hidden unless asked for.
// Kinds are plain texts; an entry is built in one place (addLog), so new payload fields go there.

import { $, el, obj, str } from './text.js';

const LOG_LIMIT = 500;

// One formatter for every entry: toLocaleTimeString() makes a new one at each call, and a burst of
// entries (many servers connecting at once) then leaves megabytes of them to the collector.
// Its default fields are these three, so the text is the same.
const TIME_FORMAT = new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: 'numeric', second: 'numeric' });

export function addLog(kind, detail, server, timestamp) {
  const log = $('log');
  const kindText = str(kind) || 'info';
  let when = timestamp ? new Date(timestamp) : new Date();
  if (Number.isNaN(when.getTime())) when = new Date();

  const entry = el('div', 'log-entry');
  if (kindText === 'ping' || kindText === 'pong') entry.classList.add('pingpong');
  entry.appendChild(el('span', 'log-time', TIME_FORMAT.format(when)));
  if (server) entry.appendChild(el('span', 'log-server', str(server)));
  const tag = el('span', 'log-kind', kindText);
  tag.dataset.kind = kindText;
  entry.appendChild(tag);
  entry.appendChild(el('span', 'log-detail', str(detail)));
  log.appendChild(entry);
  while (log.children.length > LOG_LIMIT) log.firstElementChild.remove();
  log.scrollTop = log.scrollHeight;
}

export function setupLog() {
  $('pingpong-toggle').addEventListener('change', (ev) => {
    $('log').classList.toggle('show-pingpong', ev.target.checked);
  });
}

export function onActivity(payload) {
  const p = obj(payload);
  let detail = '';
  if (p.detail !== undefined && p.detail !== null) detail = p.detail;
  else if (p.title !== undefined && p.title !== null) detail = p.title;
  else if (p.body !== undefined && p.body !== null) detail = p.body;
  addLog(p.event, detail, p.server, p.timestamp);
}

// The back end dropped older lines of a burst the log would not have kept anyway.
export function onActivityDropped(payload) {
  const n = Number(obj(payload).count) || 0;
  if (n > 0) addLog('dropped', `${n} older ${n === 1 ? 'entry' : 'entries'} not shown`);
}
