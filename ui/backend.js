// The back end: the shell's page API object, window commands, and the one queue every
// configuration change runs through, built from the saved state when it runs.

import { obj, str } from './text.js';

let api = null;

export function setApi(found) {
  api = found;
}

export function getApi() {
  return api;
}

export function invoke(command, args) {
  return api.core.invoke(command, args === undefined ? {} : args);
}

// Every page call that changes the configuration runs through this one queue. A `save_settings`
// writes the whole configuration it read, so anything that changes the server list between its
// read and its write would be undone; one at a time, nothing can slip in between.
let configQueue = Promise.resolve();
export function enqueueConfig(job) {
  const run = configQueue.then(job);
  configQueue = run.catch(() => {});
  return run;
}

// The stored record of one server, read when a queued job runs: a change sends only what the
// user changed, on top of what is saved by then (a card save or another toggle just before).
async function storedServer(id) {
  const cfg = obj(await invoke('get_config'));
  const found = (Array.isArray(cfg.servers) ? cfg.servers : []).map(obj).find((x) => str(x.id) === id);
  if (!found) throw `Server not found: ${id}`;
  return found;
}

// `update_server` arguments: the stored record with the user's changes; an empty token keeps the
// stored one.
export function updateArgs(stored, changes) {
  return Object.assign({
    serverId: str(stored.id),
    name: str(stored.name),
    url: str(stored.url),
    authToken: '',
    autoConnect: stored.auto_connect !== false,
    enabled: stored.enabled !== false,
  }, changes);
}

export function updateStored(id, changes) {
  return enqueueConfig(async () => invoke('update_server', updateArgs(await storedServer(id), changes)));
}
