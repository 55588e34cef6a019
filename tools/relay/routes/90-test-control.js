'use strict';
// Test controls, only with --test-control: tests steer the relay through
// POST /__test/<command>. Other modules add commands to context.testCommands.
function register(context) {
  if (!context.options.testControl) return;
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
