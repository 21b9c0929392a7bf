// Asks for the configuration while the page's bundle is still loading: the
// start waits a fixed time after this answer. The bundle's IPC layer takes the
// call over (lib/ipc.ts, adoptStartCall) and hands its answer to the first
// get_config of the page. Loaded without blocking the page, it may run after
// the bundle: once the bundle has its receiver, the bundle asks itself.
(function () {
  var bridge = window.__VELMOR_IPC__;
  if (!bridge || window.__VELMOR_START__ || window.__VELMOR_IPC_RECEIVE__) return;
  var start = { command: "get_config", success: 1, failure: 2, answers: [] };
  window.__VELMOR_START__ = start;
  window.__VELMOR_IPC_RECEIVE__ = function (id, value) {
    start.answers.push([id, value]);
  };
  bridge.post(JSON.stringify({ name: start.command, success: start.success, failure: start.failure, payload: {} }));
})();
