'use strict';
// The Socket.IO side of the relay: the handshake check, one room per device and
// presence. What other modules get from here:
//   context.onSocketConnection(fn)       fn(socket, device) for every accepted socket,
//                                        called after the socket joined its room;
//   context.hooks.emitToDevice(deviceId, event, payload)
//   context.hooks.isOnline(deviceId)
//   context.hooks.onlineDeviceIds()      ids (as strings) of devices with a socket;
//   context.hooks.onDeviceOnline / onDeviceOffline: arrays of fn(deviceId, device),
//     called when a device's first socket connects / its last socket disconnects.
// Device ids are compared in their text form: the store keeps them as the server
// gave them, the handshake query carries text.
//
// Start options (also test commands, see below): --ping-interval MS, --ping-timeout MS,
// --transports polling[,websocket].

function parseStartOptions(argv) {
  const options = {};
  for (let i = 0; i < argv.length; i += 1) {
    if (argv[i] === '--ping-interval') options.pingInterval = Number(argv[++i]);
    else if (argv[i] === '--ping-timeout') options.pingTimeout = Number(argv[++i]);
    else if (argv[i] === '--transports') options.transports = String(argv[++i]).split(',');
  }
  return options;
}

function register(context) {
  const { io, store } = context;
  const engineOptions = io.engine.opts;

  // The engine reads these per new connection, so changing them applies to the next handshake.
  function configure(settings) {
    if (Number.isFinite(settings.pingInterval) && settings.pingInterval > 0) engineOptions.pingInterval = settings.pingInterval;
    if (Number.isFinite(settings.pingTimeout) && settings.pingTimeout > 0) engineOptions.pingTimeout = settings.pingTimeout;
    if (Array.isArray(settings.transports)) {
      const known = settings.transports.filter((name) => name === 'polling' || name === 'websocket');
      if (known.length > 0) engineOptions.transports = known;
    }
  }
  configure(parseStartOptions(process.argv.slice(2)));

  // deviceId (text) -> { device, sockets: Set }
  const online = new Map();
  const connectionHandlers = [];
  let handshakeMode = 'accept'; // test control: 'accept' | 'refuse' | 'hold'
  const startSettings = {
    pingInterval: engineOptions.pingInterval,
    pingTimeout: engineOptions.pingTimeout,
    transports: engineOptions.transports,
  };
  context.resetHooks.push(() => {
    io.disconnectSockets(true);
    handshakeMode = 'accept';
    configure(startSettings);
  });

  context.hooks.onDeviceOnline = context.hooks.onDeviceOnline || [];
  context.hooks.onDeviceOffline = context.hooks.onDeviceOffline || [];

  function deviceOfHandshake(query) {
    const deviceId = typeof query.deviceId === 'string' ? query.deviceId : '';
    const token = typeof query.token === 'string' ? query.token : '';
    if (!deviceId || !token) return undefined;
    const owner = store.table('tokens')[token];
    if (owner === undefined || String(owner) !== deviceId) return undefined;
    return store.table('devices')[owner];
  }

  function callEach(callbacks, ...args) {
    for (const callback of callbacks || []) {
      try {
        callback(...args);
      } catch (error) {
        context.log(`socket hook failed: ${error && error.message}`);
      }
    }
  }

  io.use((socket, next) => {
    if (handshakeMode === 'hold') return; // never answered: the client's time-out ends it
    const device = handshakeMode === 'refuse' ? undefined : deviceOfHandshake(socket.handshake.query || {});
    if (!device) {
      next(new Error('认证失败'));
      return;
    }
    socket.data.deviceId = String(socket.handshake.query.deviceId);
    socket.data.device = device;
    next();
  });

  // Why sockets went, newest last, so tests can tell a client's disconnect packet from a dropped link.
  const disconnectReasons = [];
  // A reset relay has no history: the ids of the next class's devices start again at 1.
  context.resetHooks.push(() => { disconnectReasons.length = 0; });

  io.on('connection', (socket) => {
    const { deviceId, device } = socket.data;
    socket.join(`device:${deviceId}`);
    let entry = online.get(deviceId);
    const first = !entry;
    if (!entry) {
      entry = { device, sockets: new Set() };
      online.set(deviceId, entry);
    }
    entry.sockets.add(socket);

    if (context.options.testControl) {
      // Echo for the client's tests and benchmarks: every argument comes back as sent.
      socket.on('__echo', (...args) => socket.emit('__echo_reply', ...args));
      // What arrived, so tests can prove what the client never sends.
      socket.data.received = [];
      socket.onAny((event) => {
        socket.data.received.push(event);
        if (socket.data.received.length > 1000) socket.data.received.shift();
      });
      socket.data.heartbeats = 0;
      socket.conn.on('heartbeat', () => { socket.data.heartbeats += 1; });
    }
    socket.on('disconnect', (reason) => {
      if (context.options.testControl) {
        disconnectReasons.push({ deviceId: String(deviceId), reason });
        if (disconnectReasons.length > 1000) disconnectReasons.shift();
      }
      const current = online.get(deviceId);
      if (!current) return;
      current.sockets.delete(socket);
      if (current.sockets.size === 0) {
        online.delete(deviceId);
        callEach(context.hooks.onDeviceOffline, deviceId, current.device);
      }
    });
    for (const handler of connectionHandlers) {
      try {
        handler(socket, device);
      } catch (error) {
        context.log(`socket connection handler failed: ${error && error.message}`);
      }
    }
    if (first) callEach(context.hooks.onDeviceOnline, deviceId, device);
  });

  context.onSocketConnection = (handler) => connectionHandlers.push(handler);
  context.hooks.emitToDevice = (deviceId, event, payload) => io.to(`device:${deviceId}`).emit(event, payload);
  context.hooks.isOnline = (deviceId) => online.has(String(deviceId));
  context.hooks.onlineDeviceIds = () => [...online.keys()];

  // ---- test controls (reachable only with --test-control) ----
  const commands = context.testCommands;
  const socketsOf = (deviceId) => {
    const entry = online.get(String(deviceId));
    return entry ? [...entry.sockets] : [];
  };
  const everySocket = () => [...online.values()].flatMap((entry) => [...entry.sockets]);
  const targets = (body) => (body.deviceId !== undefined ? socketsOf(body.deviceId) : everySocket());

  // A device and its token, for tests that run before device registration exists.
  commands['socket-register-device'] = (body) => {
    const deviceId = String(body.deviceId);
    const devices = store.table('devices');
    if (!devices[deviceId]) devices[deviceId] = { id: deviceId, name: body.name || `device ${deviceId}` };
    store.table('tokens')[String(body.token)] = deviceId;
    store.save();
    return { deviceId };
  };
  // Socket.IO settings for the next handshakes: {pingInterval, pingTimeout, transports}.
  commands['socket-config'] = (body) => {
    configure(body);
    return {
      pingInterval: engineOptions.pingInterval,
      pingTimeout: engineOptions.pingTimeout,
      transports: engineOptions.transports,
    };
  };
  // {mode: 'accept' | 'refuse' | 'hold'}: refuse answers CONNECT_ERROR, hold never answers.
  commands['socket-handshakes'] = (body) => {
    if (['accept', 'refuse', 'hold'].includes(body.mode)) handshakeMode = body.mode;
    return { mode: handshakeMode };
  };
  // Closes the Engine.IO connection under the socket without a DISCONNECT packet.
  commands['socket-drop-transport'] = (body) => {
    const sockets = targets(body);
    for (const socket of sockets) socket.conn.close();
    return { dropped: sockets.length };
  };
  // A server-side DISCONNECT packet ("io server disconnect" at the client).
  commands['socket-disconnect'] = (body) => {
    const sockets = targets(body);
    for (const socket of sockets) socket.disconnect(true);
    return { disconnected: sockets.length };
  };
  // {paused}: the server stops (or resumes) its heartbeat on the device's connections,
  // so the client's ping watchdog has to notice the silence.
  commands['socket-pause-pings'] = (body) => {
    const sockets = targets(body);
    for (const socket of sockets) {
      const conn = socket.conn;
      if (body.paused === false) {
        delete conn.schedulePing;
        if (!conn.pingIntervalTimer) conn.schedulePing();
        continue;
      }
      clearTimeout(conn.pingIntervalTimer);
      clearTimeout(conn.pingTimeoutTimer);
      conn.pingIntervalTimer = null;
      conn.pingTimeoutTimer = null;
      conn.schedulePing = () => {};
    }
    return { paused: sockets.length };
  };
  // {deviceId, event, payload, fill?}: a server event to the device's room. With fill
  // {chunk, count}, every "__FILL__" in the payload's strings becomes chunk repeated count
  // times: a push of many megabytes that the control request's own size limit would refuse.
  // With devices N, every "__DEVICES__" becomes a list of N devices.
  commands['socket-emit'] = (body) => {
    let payload = body.payload;
    if (body.fill && typeof body.fill === 'object') {
      const big = String(body.fill.chunk || 'x').repeat(Math.max(0, Number(body.fill.count) || 0));
      const fill = (value) => {
        if (typeof value === 'string' && value.includes('__FILL__')) return value.split('__FILL__').join(big);
        if (Array.isArray(value)) return value.map(fill);
        if (value && typeof value === 'object') {
          return Object.fromEntries(Object.entries(value).map(([key, item]) => [key, fill(item)]));
        }
        return value;
      };
      payload = fill(payload);
    }
    if (body.devices) payload = context.expandDevices(payload, Number(body.devices));
    context.hooks.emitToDevice(String(body.deviceId), String(body.event), payload);
    return {};
  };
  // {deviceId, event, payloads, count, perSecond}: a flood of server events to the
  // device's room, round robin over the payloads, in 10 ms ticks; answers {sent} once
  // the last one is out.
  commands['socket-flood'] = (body) => new Promise((resolve) => {
    const payloads = Array.isArray(body.payloads) && body.payloads.length > 0 ? body.payloads : [body.payload];
    const count = Math.max(0, Number(body.count) || 0);
    const perTick = Math.max(1, Math.round((Number(body.perSecond) || 1000) / 100));
    let sent = 0;
    const timer = setInterval(() => {
      for (let i = 0; i < perTick && sent < count; i += 1, sent += 1) {
        context.hooks.emitToDevice(String(body.deviceId), String(body.event), payloads[sent % payloads.length]);
      }
      if (sent >= count) {
        clearInterval(timer);
        resolve({ sent });
      }
    }, 10);
  });
  // {deviceId, packet}: a raw Engine.IO message (a Socket.IO packet as text), for
  // feeding the client malformed input.
  commands['socket-raw'] = (body) => {
    const sockets = targets(body);
    for (const socket of sockets) socket.conn.sendPacket('message', String(body.packet));
    return { sent: sockets.length };
  };
  // What the server sees: online devices and, per socket, its transport, the events
  // it received and the heartbeats (pongs) it answered.
  // {deviceId?}: the reasons the server gave for the sockets that went ("client namespace
  // disconnect" after the client's DISCONNECT packet, "transport close" when the link dropped).
  commands['socket-disconnect-reasons'] = (body) => ({
    reasons: disconnectReasons
      .filter((entry) => body.deviceId === undefined || entry.deviceId === String(body.deviceId))
      .map((entry) => entry.reason),
  });
  commands['socket-status'] = () => ({
    online: [...online.keys()],
    sockets: everySocket().map((socket) => ({
      id: socket.id,
      deviceId: socket.data.deviceId,
      transport: socket.conn.transport.name,
      received: socket.data.received || [],
      heartbeats: socket.data.heartbeats || 0,
    })),
    mode: handshakeMode,
  });
}

module.exports = { register };
