// Asks for the configuration as the document starts, before the page's
// bundle is fetched: the start waits a fixed time after this answer. The shell
// runs this file in the app's top frame at document start (the page's policy
// forbids inline scripts; the shell's are not the page's). The
// bundle's IPC layer takes the call over (lib/ipc.ts, adoptStartCall) and
// hands its answer to the first get_config of the page. Once the bundle has
// its receiver, the bundle asks itself.
(function () {
  var bridge = window.__VELMOR_IPC__;
  if (!bridge || window.__VELMOR_START__ || window.__VELMOR_IPC_RECEIVE__) return;
  var start = { command: "get_config", success: 1, failure: 2, answers: [] };
  window.__VELMOR_START__ = start;
  window.__VELMOR_IPC_RECEIVE__ = function (id, value) {
    // The page's ready wait counts from here.
    if (start.answeredAt === undefined) start.answeredAt = performance.now();
    start.answers.push([id, value]);
  };
  var message = JSON.stringify({ name: start.command, success: start.success, failure: start.failure, payload: {} });
  // Not taken: the shell's bridge is not listening yet, and says when it is.
  if (bridge.post(message) !== true)
    document.addEventListener("velmor-ipc-ready", function () { bridge.post(message); }, { once: true });
})();
