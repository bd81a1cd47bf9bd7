// A fake clock for the page, added as an init script before any page script runs: Date,
// setTimeout and setInterval follow a virtual time that moves only when the test calls
// window.__clock.tick(ms). Between two timer callbacks the page gets one real task turn, so the
// promise chains a callback starts (stand-in answers are already settled) finish in order.
(startMs) => {
  const RealDate = Date;
  const realSetTimeout = window.setTimeout.bind(window);
  let now = startMs;
  let nextId = 1;
  const timers = new Map(); // id -> {due, fn, args, every}
  let fired = 0;            // timer callbacks run so far

  class FakeDate extends RealDate {
    constructor(...args) {
      if (args.length === 0) super(now);
      else super(...args);
    }
    static now() { return now; }
  }
  window.Date = FakeDate;

  function add(fn, ms, args, repeat) {
    const delay = Math.max(0, Number(ms) || 0);
    const id = nextId++;
    timers.set(id, { due: now + delay, fn, args, every: repeat ? Math.max(1, delay) : 0, seq: id });
    return id;
  }
  window.setTimeout = (fn, ms, ...args) => add(fn, ms, args, false);
  window.setInterval = (fn, ms, ...args) => add(fn, ms, args, true);
  window.clearTimeout = (id) => { timers.delete(id); };
  window.clearInterval = (id) => { timers.delete(id); };

  const yieldTask = () => new Promise((r) => realSetTimeout(r, 0));

  window.__clock = {
    now: () => now,
    pending: () => timers.size,
    fired: () => fired,
    async tick(ms) {
      const end = now + ms;
      await yieldTask();
      for (;;) {
        let next = null;
        for (const [id, t] of timers) {
          if (t.due <= end && (!next || t.due < next[1].due || (t.due === next[1].due && t.seq < next[1].seq))) next = [id, t];
        }
        if (!next) break;
        const [id, t] = next;
        now = Math.max(now, t.due);
        if (t.every) { t.due += t.every; t.seq = nextId++; } else timers.delete(id);
        fired += 1;
        if (typeof t.fn === 'function') t.fn(...t.args);
        await yieldTask();
      }
      now = end;
      await yieldTask();
    },
  };
}
