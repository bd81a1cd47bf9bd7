// The shell's own page: proves the call and event paths until the control page is embedded, and
// runs the page-side checks of the shell tests when the test commands are there.
(function () {
  "use strict";
  var api = window.__VORN__;
  var report = {};
  report.apiAtStart = typeof api === "object" && api !== null;
  report.cspViolations = [];
  document.addEventListener("securitypolicyviolation", function (e) {
    report.cspViolations.push(e.violatedDirective);
  });

  function log(text) {
    var li = document.createElement("li");
    li.textContent = text;
    var ul = document.getElementById("log");
    if (ul) ul.appendChild(li);
  }

  function outcome(promise) {
    return promise.then(
      function (v) { return { ok: v }; },
      function (e) { return { err: e, errType: typeof e, isError: e instanceof Error }; }
    );
  }

  window.addEventListener("DOMContentLoaded", function () {
    if (!api) return;
    api.app.getVersion().then(function (v) {
      var p = document.getElementById("version");
      if (p) p.textContent = "Version " + v;
      report.version = v;
    });
    ["server-status", "activity-log", "aggregate-status", "tray-connect", "tray-disconnect", "tray-settings"]
      .forEach(function (name) {
        api.event.listen(name, function (e) { log(e.event + " " + JSON.stringify(e.payload)); });
      });

    // Every event of the window's life as it reached the page, and what had arrived when the page
    // last became visible.
    var received = [];
    window.__received = received;
    window.__atShow = null;
    ["server-status", "activity-log", "aggregate-status", "tray-connect", "shell-approval-request", "bridge-status"]
      .forEach(function (name) {
        api.event.listen(name, function (e) { received.push({ event: e.event, payload: e.payload }); });
      });
    document.addEventListener("visibilitychange", function () {
      if (document.visibilityState === "visible") window.__atShow = received.slice();
    });

    // What reached the page of a storm of events, reported when the storm's end arrives.
    // `runs`: the script runs the events came in (a run ends with its microtasks).
    var storm = { lines: 0, pings: 0, dropped: 0, statuses: 0, runs: 0 };
    var inRun = false;
    function noteRun() {
      if (inRun) return;
      inRun = true;
      storm.runs++;
      Promise.resolve().then(function () { inRun = false; });
    }
    api.event.listen("activity-log", function (e) {
      noteRun();
      if (e.payload.event === "ping") storm.pings++; else storm.lines++;
    });
    api.event.listen("activity-log-dropped", function (e) { noteRun(); storm.dropped += e.payload.count; });
    api.event.listen("server-status", function () { noteRun(); storm.statuses++; });
    api.event.listen("test-storm-done", function () {
      api.core.invoke("test_storm_report", { counts: storm }).catch(function () {});
    });

    // The test binary registers "test_*" commands; the agent answers "not found" for them.
    api.core.invoke("test_ready", {}).then(function (plan) {
      if (!plan) return;
      report.inlineScriptRan = window.inlineScriptRan === true;
      var received = [];
      api.event.listen("test-hostile", function (e) { received.push(e); }).then(function (unlisten) {
        report.unlistenType = typeof unlisten;
        return Promise.all([
          outcome(api.core.invoke("test_echo", { value: { a: [1, "two", null], b: "</script>" } })),
          outcome(api.core.invoke("test_fail", {})),
          outcome(api.core.invoke("test_late", { ms: 150 })),
          outcome(api.core.invoke("test_throws", {})),
          outcome(api.core.invoke("no_such_command", {})),
          outcome(api.core.invoke("TEST_ECHO", { value: 1 })),
          outcome(api.core.invoke("test_main", { value: 7 })),
          outcome(api.core.invoke("test_emit", {})),
        ]);
      }).then(function (results) {
        report.results = results;
        // The events raised by test_emit arrive before its answer is handled here or shortly after.
        setTimeout(function () {
          report.events = received;
          api.core.invoke("test_report", { report: report });
        }, 300);
      });
    }, function () { /* not a test build */ });
  });
})();
