'use strict';
// Test control (--test-control): a log of the requests to the device, group, message and
// file routes (never the token), and scripted replies that stand in for those routes.
// Registered before every route module: a route that answers a request ends it there, so
// a logger registered after the module that owns a route never sees its requests.
// Commands: requestLog, clearRequestLog, scriptReply.

function register(context) {
  if (!context.options.testControl) return;
  const { app } = context;
  const requestLog = [];
  const scripted = [];
  context.resetHooks.push(() => {
    requestLog.length = 0;
    scripted.length = 0;
  });
  app.use(['/api/messages', '/api/files', '/api/device-auth'], (req, res, next) => {
    const headers = { ...req.headers };
    delete headers.authorization;
    const entry = { method: req.method, url: req.originalUrl, path: req.baseUrl + req.path, headers,
      authorized: Boolean(req.headers.authorization) };
    if (req.body && typeof req.body === 'object' && !Array.isArray(req.body) && Object.keys(req.body).length) {
      entry.body = req.body;
    }
    requestLog.push(entry);
    if (requestLog.length > 500) requestLog.shift();
    const index = scripted.findIndex((reply) => reply.method === req.method && reply.path === entry.path);
    if (index < 0) {
      next();
      return;
    }
    const reply = scripted[index];
    if (--reply.times <= 0) scripted.splice(index, 1);
    setTimeout(() => {
      if (!context.sendScriptedReply(req, res, reply)) res.status(reply.status).end();
    }, reply.delayMs || 0);
  });
  context.testCommands.requestLog = () => ({ requests: requestLog.slice() });
  context.testCommands.clearRequestLog = () => {
    requestLog.length = 0;
    scripted.length = 0;
    return {};
  };
  // {method, path, status, body | raw | rawBase64 (+ type) | location | prefix, repeat, count, suffix,
  // chunkBytes, devices, delayMs, times}: the next matching request(s) get this reply instead of the route's.
  // location: a redirect (with a 3xx status) to that address, or "trap" for the trap
  // server's origin. repeat: a huge body, prefix + repeat x count + suffix, streamed.
  context.testCommands.scriptReply = (body) => {
    scripted.push({ method: String(body.method || 'GET').toUpperCase(), path: String(body.path),
      status: Number(body.status) || 200, body: body.body, raw: body.raw, rawBase64: body.rawBase64,
      type: body.type || (body.raw !== undefined ? 'text/plain' : undefined),
      location: body.location, prefix: body.prefix, repeat: body.repeat, count: body.count, suffix: body.suffix,
      chunkBytes: body.chunkBytes, devices: body.devices,
      delayMs: Number(body.delayMs) || 0, times: Number(body.times) || 1 });
    return {};
  };
}

module.exports = { register };
