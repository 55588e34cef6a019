'use strict';
// Devices: registration with a bearer token, profile, logout and the client version check.
//
// State: store.table('devices')[id] is the server's device record (id is a text);
// store.table('tokens')[token] = device id. A device that registers again with the same
// local "deviceId" keeps its server record and gets a fresh token; its older tokens are
// revoked, since the client keeps only the newest one.
//
// Hooks offered: hooks.touchDevice(id) stamps a device's lastActivity.
// Hooks used when another module offers them: hooks.registrationGroup(device) -> the group
// record to hand back with a registration; hooks.profileGroups(deviceId) -> the device's
// group records (each with its "devices").
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const DESCRIPTION_KEYS = ['name', 'type', 'platform', 'model', 'language'];

// What the version check announces; an operator may put release.json in the data directory.
const DEFAULT_RELEASE = {
  latest_version: '1.1.0',
  latest_build_number: '1',
  force_update: false,
  update_message: '',
  download_url: '',
  min_supported_version: '1.0.0',
  app_store_config: {},
};

function register(context) {
  const { app, store, authenticate, hooks } = context;
  const devices = () => store.table('devices');
  const tokens = () => store.table('tokens');

  function touchDevice(deviceId) {
    const device = devices()[deviceId];
    if (device) device.lastActivity = new Date().toISOString();
  }
  hooks.touchDevice = (deviceId) => {
    touchDevice(deviceId);
    store.save();
  };

  function revokeTokensOf(deviceId) {
    for (const [token, owner] of Object.entries(tokens())) {
      if (owner === deviceId) delete tokens()[token];
    }
  }

  function readRelease() {
    const file = path.join(context.options.data, 'release.json');
    if (!fs.existsSync(file)) return DEFAULT_RELEASE;
    try {
      return { ...DEFAULT_RELEASE, ...JSON.parse(fs.readFileSync(file, 'utf8')) };
    } catch (error) {
      context.log(`release.json unreadable, using defaults: ${error.message}`);
      return DEFAULT_RELEASE;
    }
  }

  app.post('/api/device-auth/register', (req, res) => {
    const body = req.body && typeof req.body === 'object' ? req.body : {};
    const localId = typeof body.deviceId === 'string' ? body.deviceId.trim() : '';
    if (!localId) {
      res.status(400).json({ success: false, message: '缺少设备ID' });
      return;
    }
    let device = Object.values(devices()).find((record) => record.deviceId === localId);
    if (!device) {
      const id = String(store.nextId('devices'));
      device = { id, deviceId: localId, createdAt: new Date().toISOString() };
      devices()[id] = device;
    }
    for (const key of DESCRIPTION_KEYS) {
      if (typeof body[key] === 'string') device[key] = body[key];
    }
    device.is_logged_out = false;
    touchDevice(device.id);
    revokeTokensOf(device.id);
    const token = crypto.randomBytes(32).toString('hex');
    tokens()[token] = device.id;
    const reply = { success: true, message: '设备注册成功', token, device };
    if (hooks.registrationGroup) {
      const group = hooks.registrationGroup(device);
      if (group) reply.group = group;
    }
    store.save();
    context.log(`device ${device.id} registered`);
    res.json(reply);
  });

  app.get('/api/device-auth/profile', authenticate, (req, res) => {
    // A read writes nothing: the stamp goes out with the next change that is saved.
    touchDevice(req.device.id);
    const groups = hooks.profileGroups ? hooks.profileGroups(req.device.id) : [];
    res.json({ success: true, device: req.device, groups });
  });

  app.post('/api/device-auth/logout', authenticate, (req, res) => {
    delete tokens()[req.token];
    req.device.is_logged_out = true;
    touchDevice(req.device.id);
    store.save();
    context.log(`device ${req.device.id} logged out`);
    res.json({ success: true, message: '登出成功' });
  });

  app.get('/api/app/version-check', (req, res) => {
    res.json({ success: true, ...readRelease() });
  });
}

module.exports = { register };
