// The page API, injected at document start into the top frame before any page script runs.
(function () {
  "use strict";
  if (window.top !== window || !window.webkit || !window.webkit.messageHandlers) return;
  var channel = window.webkit.messageHandlers.vorn;
  var listeners = new Map();
  var nextListener = 1;

  function invoke(command, args) {
    var text;
    try {
      text = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return channel.postMessage(text).then(
      function (reply) {
        var answer = JSON.parse(reply);
        // Errors reach the page as plain strings, never as Error objects.
        if (Object.prototype.hasOwnProperty.call(answer, "err")) throw String(answer.err);
        return answer.ok;
      },
      function (e) {
        throw String(e && e.message ? e.message : e);
      }
    );
  }

  function listen(name, handler) {
    var id = nextListener++;
    var key = String(name);
    if (!listeners.has(key)) listeners.set(key, new Map());
    listeners.get(key).set(id, handler);
    return Promise.resolve(function () {
      var set = listeners.get(key);
      if (set) set.delete(id);
    });
  }

  // Called by the shell with one batch of events as JSON text ([[name, payload], ...]): data, not
  // script. Each event reaches its handlers in the order raised.
  function dispatch(eventsText) {
    var events = JSON.parse(eventsText);
    if (!Array.isArray(events)) return;
    events.forEach(function (e) {
      if (!Array.isArray(e)) return;
      var name = String(e[0]);
      var set = listeners.get(name);
      if (!set) return;
      var payload = e[1];
      Array.from(set.values()).forEach(function (handler) {
        try {
          handler({ event: name, payload: payload });
        } catch (err) {
          console.error(err);
        }
      });
    });
  }

  Object.defineProperty(window, "__VORN_DISPATCH__", { value: dispatch });
  var api = Object.freeze({
    core: Object.freeze({ invoke: invoke }),
    event: Object.freeze({ listen: listen }),
    app: Object.freeze({ getVersion: function () { return Promise.resolve(__VERSION__); } }),
  });
  Object.defineProperty(window, "__VORN__", { value: api, enumerable: true });
})();
