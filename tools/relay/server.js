'use strict';
// Local relay for the desktop client: the REST interface under /api and Socket.IO
// on /ws. Start: node server.js --port 8787 --data ./data [--test-control] [--exit-with-parent]
// An invitation to a group (its code and its QR code as a PNG): node server.js invite GROUP_ID --data DIR
// Prints "RELAY_LISTENING <port>" once it accepts connections. With --exit-with-parent it
// shuts down once the process that started it is gone (a test binary that crashed).
const fs = require('fs');
const path = require('path');
const http = require('http');
const express = require('express');
const { Server } = require('socket.io');
const { Store } = require('./store');

function parseArguments(argv) {
  const options = { port: 8787, data: path.join(__dirname, 'data'), host: '127.0.0.1', testControl: false,
    exitWithParent: false };
  for (let i = 0; i < argv.length; i += 1) {
    const argument = argv[i];
    if (argument === '--port') options.port = Number(argv[++i]);
    else if (argument === '--data') options.data = argv[++i];
    else if (argument === '--host') options.host = argv[++i];
    else if (argument === '--test-control') options.testControl = true;
    else if (argument === '--exit-with-parent') options.exitWithParent = true;
  }
  return options;
}

// Writes prefix + chunk x count + suffix without holding the whole body in memory.
function sendRepeated(res, prefix, chunk, count, suffix, chunkBytes) {
  const tail = Buffer.from(chunk);
  if (chunkBytes > 0) {
    // No length announced: the body goes out chunked, chunkBytes bytes of the repeated
    // part a chunk.
    const piece = Buffer.from(chunk.repeat(Math.ceil(chunkBytes / Math.max(1, tail.length)))).subarray(0, chunkBytes);
    let left = tail.length * count;
    if (prefix) res.write(prefix);
    const pump = () => {
      while (left > 0) {
        const ok = res.write(left >= piece.length ? piece : piece.subarray(0, left));
        left -= Math.min(left, piece.length);
        if (!ok) { res.once('drain', pump); return; }
      }
      res.end(suffix);
    };
    pump();
    return;
  }
  const perBlock = Math.max(1, Math.floor(65536 / Math.max(1, tail.length)));
  const block = Buffer.from(chunk.repeat(perBlock));
  res.set('Content-Length', String(Buffer.byteLength(prefix) + tail.length * count + Buffer.byteLength(suffix)));
  res.write(prefix);
  let left = count;
  const pump = () => {
    while (left > 0) {
      const ok = res.write(left >= perBlock ? block : Buffer.from(chunk.repeat(left)));
      left -= Math.min(left, perBlock);
      if (!ok) { res.once('drain', pump); return; }
    }
    res.end(suffix);
  };
  pump();
}

// Every "__DEVICES__" string in value becomes a list of count devices ("d0", "d1", ...,
// every other one online): a group too large for a control request to carry.
function expandDevices(value, count) {
  if (value === '__DEVICES__') {
    return Array.from({ length: count }, (unused, i) => ({ id: `d${i}`, isOnline: i % 2 === 0 }));
  }
  if (Array.isArray(value)) return value.map((item) => expandDevices(item, count));
  if (value && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([key, item]) => [key, expandDevices(item, count)]));
  }
  return value;
}

function createRelay(options) {
  fs.mkdirSync(options.data, { recursive: true });
  const store = new Store(options.data);
  const app = express();
  app.disable('x-powered-by');
  app.use(express.json({ limit: '5mb' }));
  const server = http.createServer(app);
  const io = new Server(server, {
    path: '/ws',
    serveClient: false,
    cors: { origin: '*' },
    maxHttpBufferSize: 5e6,
  });

  // Bearer-token check for authenticated routes: sets req.device or answers 401.
  function authenticate(req, res, next) {
    const header = req.get('Authorization') || '';
    const match = /^Bearer (.+)$/.exec(header);
    const tokens = store.table('tokens');
    const deviceId = match ? tokens[match[1]] : undefined;
    const device = deviceId !== undefined ? store.table('devices')[deviceId] : undefined;
    if (!device) {
      res.status(401).json({ success: false, message: '未授权，请重新登录' });
      return;
    }
    req.device = device;
    req.token = match[1];
    next();
  }

  // Device id of a token, or undefined.
  function deviceForToken(token) {
    const deviceId = store.table('tokens')[token];
    return deviceId !== undefined ? store.table('devices')[deviceId] : undefined;
  }

  const context = {
    expandDevices,
    app, io, server, store, options, authenticate, deviceForToken,
    // Each line also goes to DIR/relay.log, which outlives the console (the invitation
    // codes of the groups made are found there).
    log: (line) => {
      console.log(`relay: ${line}`);
      try {
        fs.appendFileSync(path.join(options.data, 'relay.log'), `${new Date().toISOString()} ${line}\n`);
      } catch (error) {
        // The console has it.
      }
    },
    // Hooks that route modules offer each other (e.g. presence on connect).
    hooks: {},
    testCommands: {},
    // Test-only: what each module forgets when a test binary hands the relay to its
    // next test class (POST /__test/reset), so every class starts on a fresh relay.
    resetHooks: [],
  };

  // Test-only (--test-control): the next matching request may be delayed, answered with
  // a given status and body, or with a raw text, so clients' handling of slow and broken
  // replies can be exercised against the real relay. Set through POST /__test/nextReply.
  const scriptedReplies = [];
  // Sends a scripted reply's content; answers false when it names none. Besides body, raw
  // and rawBase64 (+ type): location, a redirect to that address ("trap": the same path on the trap
  // server of 90-test-control.js, another origin); prefix + repeat x count + suffix, a
  // huge body streamed without being held in memory (with chunkBytes: without a length,
  // in chunks of that many bytes); with devices N, "__DEVICES__" in body becomes N devices.
  context.sendScriptedReply = (req, res, reply) => {
    const status = reply.status || 200;
    if (reply.location !== undefined) {
      const target = reply.location === 'trap' && typeof context.hooks.trapUrl === 'function'
        ? context.hooks.trapUrl(req.originalUrl) : String(reply.location);
      res.status(status).set('Location', target).end();
    } else if (reply.repeat !== undefined) {
      res.status(status).type(reply.type || 'application/json');
      sendRepeated(res, String(reply.prefix || ''), String(reply.repeat), Number(reply.count) || 0, String(reply.suffix || ''),
        Number(reply.chunkBytes) || 0);
    } else if (reply.rawBase64 !== undefined) {
      // Bytes as they are, also ones that are no valid UTF-8.
      res.status(status).type(reply.type || 'application/json').send(Buffer.from(String(reply.rawBase64), 'base64'));
    } else if (reply.raw !== undefined) {
      res.status(status).type(reply.type || 'application/json').send(String(reply.raw));
    } else if (reply.body !== undefined) {
      res.status(status).json(reply.devices ? expandDevices(reply.body, Number(reply.devices)) : reply.body);
    } else {
      return false;
    }
    return true;
  };
  if (options.testControl) {
    context.testCommands.nextReply = (body) => {
      scriptedReplies.push({ ...body, method: (body.method || 'GET').toUpperCase() });
      return { pending: scriptedReplies.length };
    };
    context.resetHooks.push(() => { scriptedReplies.length = 0; });
    app.use((req, res, next) => {
      const index = scriptedReplies.findIndex((reply) => reply.method === req.method && reply.path === req.path);
      if (index < 0) { next(); return; }
      const [reply] = scriptedReplies.splice(index, 1);
      setTimeout(() => {
        if (context.sendScriptedReply(req, res, reply)) return;
        if (reply.status !== undefined) res.status(reply.status).end();
        else next();
      }, Number(reply.delayMs) || 0);
    });
  }

  app.get('/health', (req, res) => res.json({ status: 'ok', success: true }));
  app.get('/api/health', (req, res) => res.json({ status: 'ok', success: true }));

  // Route modules register themselves in file-name order.
  const routesDir = path.join(__dirname, 'routes');
  for (const file of fs.readdirSync(routesDir).filter((name) => name.endsWith('.js')).sort()) {
    require(path.join(routesDir, file)).register(context);
  }

  app.use((req, res) => res.status(404).json({ success: false, message: 'Not found' }));
  // eslint-disable-next-line no-unused-vars
  app.use((error, req, res, next) => {
    const status = error.status || error.statusCode || 500;
    res.status(status).json({ success: false, message: error.message || 'Server error' });
  });
  return context;
}

if (require.main === module && process.argv[2] === 'invite') {
  process.exitCode = require('./invite').runInvite(process.argv.slice(3));
} else if (require.main === module) {
  const options = parseArguments(process.argv.slice(2));
  const relay = createRelay(options);
  relay.server.listen(options.port, options.host, () => {
    console.log(`RELAY_LISTENING ${relay.server.address().port}`);
  });
  const shutdown = () => {
    relay.io.close();
    relay.server.close(() => process.exit(0));
    setTimeout(() => process.exit(0), 1000).unref();
  };
  process.on('SIGTERM', shutdown);
  process.on('SIGINT', shutdown);
  if (options.exitWithParent) {
    // An orphan is adopted by another process: its parent id changes.
    const parent = process.ppid;
    setInterval(() => {
      if (process.ppid !== parent) {
        console.log('RELAY_PARENT_GONE');
        shutdown();
      }
    }, 500).unref();
  }
}

module.exports = { createRelay, parseArguments, expandDevices };
