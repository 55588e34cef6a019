'use strict';
// Test controls, only with --test-control: tests steer the relay through
// POST /__test/<command>. Other modules add commands to context.testCommands.
const fs = require('fs');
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
