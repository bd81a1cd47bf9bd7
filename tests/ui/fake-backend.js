// Stand-in for the shell's page API object, added to the page as an init script before any page
// script runs. It keeps a small back end in page memory (configuration, link states, bridges,
// approvals, updater), records every call, checks argument keys and JSON types the way the agent's
// command bridge does, rejects with plain strings, and lets the test fire events, make a command
// fail, or hold a command's answer until the test releases it.
(seed) => {
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const S = {
    config: Object.assign({
      servers: [], kicad_library_paths: [], file_receive_directory: '/home/user/Vorn', project_watch: null, update_mode: 'prompt',
    }, clone(seed.config) || {}),
    links: clone(seed.links) || {},          // server id -> {status, sent, received}
    autostart: !!seed.autostart,
    pendingApproval: seed.pendingApproval || null,
    bridges: clone(seed.bridges) || [
      { name: 'kicad', port: '8772', status: 'stopped' },
      { name: 'fusion360', port: '8773', status: 'stopped' },
      { name: 'browser', port: '8851', status: 'stopped' },
    ],
    updater: Object.assign({
      current_version: '1.7.1', latest_version: null, update_available: false, last_check_at: null,
      last_check_error: null, minimum_required: null, manifest: null, installing: false,
    }, clone(seed.updater) || {}),
    forceKillReport: clone(seed.forceKillReport) || {
      auto_approve_revoked: false, denied_approvals: [], killed_processes: [], summary: 'Force-killed 0 process(es), denied 0 pending approval(s)',
    },
    nextId: 1,
  };
  // Auto-approval runs out by the clock, as the agent's does: `autoApprove` reads the whole seconds
  // left and, written, starts a new span.
  let autoUntil = Date.now() + (seed.autoApprove || 0) * 1000;
  Object.defineProperty(S, 'autoApprove', {
    enumerable: true,
    get: () => Math.max(0, Math.floor((autoUntil - Date.now()) / 1000)),
    set: (secs) => { autoUntil = Date.now() + secs * 1000; },
  });
  const calls = [];
  const failures = Object.assign({}, seed.failAtStart); // command -> error text (every call) until cleared
  const holds = {};      // command -> count of calls to hold
  const held = [];       // {command, release()}
  const listeners = {};

  const TEXT = 'text';
  const BOOL = 'bool';
  const UINT = 'uint';
  const CONFIG = 'config';
  const ARGS = {
    get_config: [], save_settings: [['config', CONFIG]], get_config_path: [], open_config_file: [], open_config_folder: [],
    get_autostart: [], set_autostart: [['enabled', BOOL]],
    add_server: [['name', TEXT], ['url', TEXT], ['authToken', TEXT]],
    update_server: [['serverId', TEXT], ['name', TEXT], ['url', TEXT], ['authToken', TEXT], ['autoConnect', BOOL], ['enabled', BOOL]],
    remove_server: [['serverId', TEXT]], connect_server: [['serverId', TEXT]], disconnect_server: [['serverId', TEXT]],
    connect_all_enabled: [], disconnect_all: [], get_all_server_statuses: [],
    approve_shell_command: [['id', TEXT], ['approved', BOOL]], set_shell_auto_approve: [['durationSecs', UINT]],
    get_shell_auto_approve: [], force_kill_all: [], restart_bridge: [['name', TEXT]], get_bridge_statuses: [],
    trigger_project_watch: [], test_notification: [], updater_get_status: [], updater_check_now: [],
    updater_set_mode: [['mode', TEXT]], updater_install: [],
  };
  const typeOk = {
    [TEXT]: (v) => typeof v === 'string',
    [BOOL]: (v) => typeof v === 'boolean',
    [UINT]: (v) => Number.isInteger(v) && v >= 0,
    [CONFIG]: (v) => configProblem(v) === null,
  };

  // What the agent's configuration reader refuses: missing or mistyped fields, negative or
  // fractional seconds, an unknown update mode. Unknown keys are ignored, as there.
  function configProblem(v) {
    const isObj = (x) => x !== null && typeof x === 'object' && !Array.isArray(x);
    const u64 = (x) => Number.isSafeInteger(x) && x >= 0;
    if (!isObj(v)) return 'not a struct AppConfig';
    if (!Array.isArray(v.servers)) return 'servers';
    for (const e of v.servers) {
      if (!isObj(e)) return 'server entry';
      for (const k of ['id', 'name', 'url', 'auth_token']) if (typeof e[k] !== 'string') return `server ${k}`;
      for (const k of ['auto_connect', 'enabled']) if (typeof e[k] !== 'boolean') return `server ${k}`;
    }
    if (!Array.isArray(v.kicad_library_paths) || !v.kicad_library_paths.every((x) => typeof x === 'string')) return 'kicad_library_paths';
    if (typeof v.file_receive_directory !== 'string') return 'file_receive_directory';
    const w = v.project_watch;
    if (w !== undefined && w !== null) {
      if (!isObj(w) || typeof w.enabled !== 'boolean' || typeof w.project_path !== 'string') return 'project_watch';
      for (const k of ['poll_interval_secs', 'debounce_secs']) if (k in w && !u64(w[k])) return `project_watch ${k}`;
    }
    if ('update_mode' in v && !['prompt', 'auto', 'off'].includes(v.update_mode)) return 'update_mode';
    return null;
  }

  function readArgs(command, args) {
    for (const [key, type] of ARGS[command]) {
      if (args === null || typeof args !== 'object' || !(key in args)) {
        throw `invalid args \`${key}\` for command \`${command}\`: command ${command} missing required key ${key}`;
      }
      if (!typeOk[type](args[key])) {
        const why = type === CONFIG ? configProblem(args[key]) : 'invalid type';
        throw `invalid args \`${key}\` for command \`${command}\`: ${why}`;
      }
    }
  }

  const server = (id) => S.config.servers.find((s) => s.id === id);

  const BODIES = {
    get_config: () => clone(S.config),
    save_settings: (a) => { S.config = clone(a.config); return null; },
    get_config_path: () => '/home/user/.vorn/config.json',
    open_config_file: () => null,
    open_config_folder: () => null,
    get_autostart: () => S.autostart,
    set_autostart: (a) => { S.autostart = a.enabled; return null; },
    add_server: (a) => {
      const id = `srv-${S.nextId++}`;
      S.config.servers.push({ id, name: a.name, url: a.url, auth_token: a.authToken || 'dev-token-000000000', auto_connect: true, enabled: true });
      return id;
    },
    update_server: (a) => {
      const s = server(a.serverId);
      if (!s) throw `Server not found: ${a.serverId}`;
      s.name = a.name; s.url = a.url;
      if (a.authToken !== '') s.auth_token = a.authToken;
      s.auto_connect = a.autoConnect; s.enabled = a.enabled;
      return null;
    },
    remove_server: (a) => { S.config.servers = S.config.servers.filter((s) => s.id !== a.serverId); delete S.links[a.serverId]; return null; },
    connect_server: (a) => {
      const s = server(a.serverId);
      if (!s) throw `Server not found: ${a.serverId}`;
      if (S.links[a.serverId]) throw `Server '${s.name}' is already connected or connecting`;
      S.links[a.serverId] = { status: 'connected', sent: 0, received: 0 };
      return null;
    },
    disconnect_server: (a) => {
      if (!S.links[a.serverId]) throw `No active connection for server: ${a.serverId}`;
      delete S.links[a.serverId];
      return null;
    },
    connect_all_enabled: () => null,
    disconnect_all: () => null,
    get_all_server_statuses: () => S.config.servers.map((s) => {
      const link = S.links[s.id];
      return {
        autoConnect: s.auto_connect, enabled: s.enabled, id: s.id, name: s.name,
        stats: link ? { connected_since: null, messages_received: link.received || 0, messages_sent: link.sent || 0, uptime_seconds: 0 } : null,
        status: link ? link.status : 'disconnected', url: s.url,
      };
    }),
    approve_shell_command: (a) => {
      if (S.pendingApproval !== a.id) throw 'No pending approval with that id';
      S.pendingApproval = null;
      return null;
    },
    set_shell_auto_approve: (a) => { S.autoApprove = a.durationSecs; return null; },
    get_shell_auto_approve: () => S.autoApprove,
    force_kill_all: () => clone(S.forceKillReport),
    restart_bridge: (a) => {
      if (!['kicad', 'fusion360', 'browser'].includes(a.name)) throw `Unknown bridge: ${a.name}`;
      return null;
    },
    get_bridge_statuses: () => clone(S.bridges),
    trigger_project_watch: () => 'Triggered project watch update (3 files)',
    test_notification: () => null,
    updater_get_status: () => clone(S.updater),
    updater_check_now: () => clone(S.updater),
    updater_set_mode: (a) => {
      if (!['prompt', 'auto', 'off'].includes(a.mode)) throw `unknown update_mode '${a.mode}'; expected auto/prompt/off`;
      S.config.update_mode = a.mode;
      return null;
    },
    updater_install: () => null,
  };

  function run(command, args) {
    if (!Object.prototype.hasOwnProperty.call(BODIES, command)) throw `Command ${command} not found`;
    readArgs(command, args);
    if (failures[command] !== undefined) throw failures[command];
    return BODIES[command](clone(args));
  }

  function invoke(command, args) {
    calls.push({ command, args: clone(args) });
    const answer = () => {
      try { return Promise.resolve(clone(run(command, args))); } catch (e) { return Promise.reject(e); }
    };
    if (holds[command] > 0) {
      holds[command] -= 1;
      return new Promise((resolve, reject) => {
        held.push({ command, release: () => answer().then(resolve, reject) });
      });
    }
    return answer();
  }

  window.__stub = {
    state: S,
    calls,
    callsOf: (command) => calls.filter((c) => c.command === command).map((c) => c.args),
    names: () => calls.map((c) => c.command),
    clearCalls: () => { calls.length = 0; },
    fail: (command, text) => { failures[command] = text; },
    succeed: (command) => { delete failures[command]; },
    hold: (command, n = 1) => { holds[command] = (holds[command] || 0) + n; },
    heldCommands: () => held.map((h) => h.command),
    release: (command) => {
      const i = held.findIndex((h) => h.command === command);
      if (i < 0) throw new Error(`nothing held for ${command}`);
      const [h] = held.splice(i, 1);
      h.release();
    },
    emit: (event, payload) => {
      for (const handler of (listeners[event] || []).slice()) handler({ event, payload: clone(payload) });
    },
    listenerCount: (event) => (listeners[event] || []).length,
  };

  const apiObject = {
    core: { invoke },
    event: {
      listen(name, handler) {
        (listeners[name] = listeners[name] || []).push(handler);
        return Promise.resolve(() => {
          listeners[name] = (listeners[name] || []).filter((h) => h !== handler);
        });
      },
    },
    app: { getVersion: () => Promise.resolve(seed.version || '1.7.1') },
  };
  if (seed.apiDelayMs) setTimeout(() => { window.__VORN__ = apiObject; }, seed.apiDelayMs);
  else if (!seed.noApi) window.__VORN__ = apiObject;

  // Every policy violation is recorded for the test's closing check.
  window.__cspViolations = [];
  document.addEventListener('securitypolicyviolation', (ev) => {
    window.__cspViolations.push(`${ev.violatedDirective} ${ev.blockedURI}`);
  });
}
