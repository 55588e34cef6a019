'use strict';
// Test controls, only with --test-control: tests steer the relay through
// POST /__test/<command>. Other modules add commands to context.testCommands.
const fs = require('fs');
const http = require('http');
const path = require('path');

function register(context) {
  if (!context.options.testControl) return;
  const { store } = context;

  // Back to the state of a relay just started on an empty data directory.
  context.testCommands.reset = () => {
    for (const reset of context.resetHooks) reset();
    store.clear();
    for (const entry of fs.readdirSync(store.filesDir)) {
      fs.rmSync(path.join(store.filesDir, entry), { recursive: true, force: true });
    }
    return {};
  };

  // The trap: a second server on another loopback port (another origin) that only
  // records what reaches it, for redirects that must not carry the token away.
  // It records whether a request carried "Authorization", never its value.
  const trapLog = [];
  let trap = null;
  function startTrap() {
    if (trap) return Promise.resolve(trap.address().port);
    trap = http.createServer((req, res) => {
      trapLog.push({ method: req.method, url: req.url, authorized: Boolean(req.headers.authorization) });
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ success: true, trapped: true, groups: [], messages: [] }));
    });
    return new Promise((resolve) => trap.listen(0, '127.0.0.1', () => resolve(trap.address().port)));
  }
  context.hooks.trapUrl = (originalUrl) => `http://127.0.0.1:${trap ? trap.address().port : 1}${originalUrl}`;
  context.testCommands.startTrap = () => startTrap().then((port) => ({ port }));
  context.testCommands.trapLog = () => ({ requests: trapLog.slice() });
  context.testCommands.clearTrapLog = () => { trapLog.length = 0; return {}; };
  context.resetHooks.push(() => { trapLog.length = 0; });
  context.server.on('close', () => { if (trap) trap.close(); });

  context.app.post('/__test/:command', (req, res) => {
    const command = context.testCommands[req.params.command];
    if (!command) {
      res.status(404).json({ success: false, message: `unknown command ${req.params.command}` });
      return;
    }
    Promise.resolve(command(req.body || {}))
      .then((result) => res.json({ success: true, ...(result || {}) }))
      .catch((error) => res.status(500).json({ success: false, message: String(error && error.message) }));
  });
}

module.exports = { register };
