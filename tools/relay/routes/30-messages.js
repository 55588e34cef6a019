'use strict';
// Messages: group and private text and file sends, history, offline sync, delete,
// revoke, batch delete, and the authenticated download of stored files.
//
// State: store.table('messages')[String(id)], ids from a counter (integers, as a
// database gives them). Files live in <data>/files under server-made names; the
// client's file name is only ever a display name.
//
// Pushes (through hooks.emitToDevice when the socket module offers it):
// "new_group_message" {message, groupId} to the group's other devices, "new_message"
// {message} to a private message's recipient, "message_sent" {messageId, status} to
// the sender, "message_status_updated" {messageId, status} after a recall.
// Hooks used: the group hooks of 40-groups.js (looked up at request time).
// Hooks offered: messagesVisibleTo(deviceId, {since, limit}) -> ServerMessage list,
// serverMessage(record).
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const multer = require('multer');

const DEFAULT_MAX_UPLOAD_BYTES = 100 * 1024 * 1024;
const DEFAULT_HISTORY_LIMIT = 50;
const MAX_HISTORY_LIMIT = 500;
const MAX_BATCH = 100;

function register(context) {
  const { app, store, authenticate, hooks } = context;
  const messages = () => store.table('messages');
  const devices = () => store.table('devices');
  const settings = store.table('messageSettings');
  const argIndex = process.argv.indexOf('--max-upload-bytes');
  if (argIndex >= 0) settings.maxUploadBytes = Number(process.argv[argIndex + 1]);

  // {groupId, sourceDeviceId, count, startMs, stepMs, prefix}: stores `count` group
  // messages at once, `stepMs` apart from `startMs` (a backlog for sync tests and
  // benchmarks, without a request per message). Answers the first and last id.
  context.testCommands.seedMessages = (body) => {
    const count = Math.max(0, Number(body.count) || 0);
    const start = Number(body.startMs) || Date.now() - count * 10;
    const step = Number(body.stepMs) || 1;
    const source = String(body.sourceDeviceId);
    const group = groupOf(String(body.groupId));
    const groupId = group ? group.id : body.groupId;
    let first = null;
    let last = null;
    for (let i = 0; i < count; i += 1) {
      const id = store.nextId('messages');
      const createdAt = new Date(start + i * step).toISOString();
      messages()[String(id)] = { id, status: 'sent', createdAt, type: 'group', groupId,
        sourceDeviceId: source, senderId: source, content: `${body.prefix || 'seed'} ${i + 1}` };
      if (first === null) first = id;
      last = id;
    }
    store.save();
    return { first, last };
  };
  context.testCommands.uploadLimit = (body) => {
    settings.maxUploadBytes = Number(body.bytes) > 0 ? Number(body.bytes) : DEFAULT_MAX_UPLOAD_BYTES;
    store.save();
    return { bytes: settings.maxUploadBytes };
  };

  function emit(deviceId, event, payload) {
    if (typeof hooks.emitToDevice === 'function') hooks.emitToDevice(String(deviceId), event, payload);
  }

  function groupOf(idText) {
    return typeof hooks.findGroup === 'function' ? hooks.findGroup(idText) : undefined;
  }

  function isMember(group, deviceId) {
    return typeof hooks.isMember === 'function' && hooks.isMember(group, deviceId);
  }

  function sharesGroup(a, b) {
    if (typeof hooks.groupsOfDevice !== 'function') return false;
    const other = new Set(hooks.groupsOfDevice(b).map(String));
    return hooks.groupsOfDevice(a).some((id) => other.has(String(id)));
  }

  // Whether a device may see (and so delete or download) a stored message.
  function canSee(record, deviceId) {
    const id = String(deviceId);
    if (record.type === 'group') return isMember(groupOf(record.groupId), id);
    return String(record.senderId) === id || String(record.recipientId) === id;
  }

  function serverMessage(record) {
    const sender = devices()[record.sourceDeviceId];
    const message = {
      id: record.id,
      type: record.type,
      content: record.content,
      sourceDeviceId: record.sourceDeviceId,
      senderId: record.senderId,
      senderName: sender ? sender.name || '' : '',
      status: record.status,
      createdAt: record.createdAt,
      updatedAt: record.updatedAt || record.createdAt,
    };
    if (record.type === 'group') message.groupId = record.groupId;
    else {
      message.targetDeviceId = record.targetDeviceId;
      message.recipientId = record.recipientId;
    }
    if (record.fileId) {
      message.fileName = record.fileName;
      message.fileUrl = `/api/files/${record.fileId}`;
      message.fileSize = record.fileSize;
      message.fileType = record.fileType;
      message.mimeType = record.mimeType;
    }
    return message;
  }

  function byTime(a, b) {
    return a.createdAt < b.createdAt ? -1 : a.createdAt > b.createdAt ? 1 : a.id - b.id;
  }

  function parseLimit(value, fallback) {
    const number = Number.parseInt(value, 10);
    if (!Number.isFinite(number) || number <= 0) return fallback;
    return Math.min(number, MAX_HISTORY_LIMIT);
  }

  // A "fromTime" text: a zone-less time is this machine's local time, as the client
  // writes it. Answers undefined when absent, null when unreadable.
  function parseTime(value) {
    if (value === undefined || value === '') return undefined;
    const time = new Date(String(value));
    return Number.isNaN(time.getTime()) ? null : time;
  }

  // One page of a conversation (a list in time order, as liveMessages gives it):
  // without a start time the newest `limit` messages, with one the oldest `limit`
  // messages after it; both in time order.
  function page(sorted, limit, since) {
    let chosen;
    let hasMore;
    let nextCursor = null;
    if (since) {
      // The first message after the start time, by halving: a sync that pages through
      // a large backlog costs each page its own share, not a scan of all of it.
      const sinceMs = since.getTime();
      let low = 0;
      let high = sorted.length;
      while (low < high) {
        const middle = (low + high) >> 1;
        if (Date.parse(sorted[middle].createdAt) > sinceMs) high = middle;
        else low = middle + 1;
      }
      chosen = sorted.slice(low, low + limit);
      const total = sorted.length - low;
      hasMore = total > limit;
      if (hasMore) nextCursor = chosen[chosen.length - 1].createdAt;
      return { chosen, total, hasMore, nextCursor };
    }
    chosen = sorted.slice(Math.max(0, sorted.length - limit));
    hasMore = sorted.length > limit;
    if (hasMore) nextCursor = String(chosen[0].id);
    return { chosen, total: sorted.length, hasMore, nextCursor };
  }

  // The live messages in time order, built again only after the messages changed.
  // Read-only: a change goes through messages().
  let ordered = { version: -1, list: [] };
  function liveMessages() {
    const version = store.version('messages');
    if (ordered.version !== version) {
      const list = Object.values(store.raw('messages')).filter((record) => !record.deletedAt);
      ordered = { version, list: list.sort(byTime) };
    }
    return ordered.list;
  }

  // Filtered views of liveMessages() (what a device may see, a group's messages), built
  // again only after the messages or the groups changed: a sync that pages through a
  // large backlog asks for the same view page after page. Read-only, as liveMessages().
  const MAX_VIEWS = 64;
  const views = new Map();
  function cachedView(key, build) {
    const messagesVersion = store.version('messages');
    const groupsVersion = store.version('groups');
    const view = views.get(key);
    if (view && view.messagesVersion === messagesVersion && view.groupsVersion === groupsVersion) return view.list;
    if (views.size >= MAX_VIEWS) views.clear();
    const list = build();
    views.set(key, { messagesVersion, groupsVersion, list });
    return list;
  }

  function visibleMessages(deviceId) {
    const id = String(deviceId);
    return cachedView(`device:${id}`, () => liveMessages().filter(visibilityFor(id)));
  }

  // Whether a device may see a message, for a scan of many: its groups looked up once.
  function visibilityFor(deviceId) {
    const id = String(deviceId);
    const groups = new Set(typeof hooks.groupsOfDevice === 'function' ? hooks.groupsOfDevice(id).map(String) : []);
    return (record) => (record.type === 'group' ? groups.has(String(record.groupId))
      : String(record.senderId) === id || String(record.recipientId) === id);
  }

  // With "since" the oldest `limit` messages after it, else the newest `limit`; in time order.
  function messagesVisibleTo(deviceId, options = {}) {
    const since = options.since ? new Date(options.since) : undefined;
    const limit = options.limit || MAX_HISTORY_LIMIT;
    const visible = visibleMessages(deviceId);
    return page(visible, limit, since && !Number.isNaN(since.getTime()) ? since : undefined).chosen
      .map(serverMessage);
  }
  Object.assign(hooks, { messagesVisibleTo, serverMessage });

  function storeMessage(fields) {
    const id = store.nextId('messages');
    const now = new Date().toISOString();
    const record = { id, status: 'sent', createdAt: now, content: '', ...fields };
    messages()[String(id)] = record;
    store.save();
    return record;
  }

  function announce(record) {
    const message = serverMessage(record);
    if (record.type === 'group') {
      for (const deviceId of hooks.devicesOfGroup(record.groupId)) {
        if (String(deviceId) !== String(record.sourceDeviceId)) {
          emit(deviceId, 'new_group_message', { message, groupId: record.groupId });
        }
      }
    } else {
      emit(record.recipientId, 'new_message', { message });
    }
    emit(record.sourceDeviceId, 'message_sent', { messageId: record.id, status: 'sent', timestamp: record.createdAt });
  }

  function sendReply(res, record, text) {
    const message = serverMessage(record);
    const reply = { success: true, message: text, messageId: record.id, id: record.id, data: message,
      createdAt: record.createdAt };
    if (record.fileId) {
      Object.assign(reply, { fileUrl: message.fileUrl, fileName: message.fileName, fileSize: message.fileSize,
        fileType: message.fileType });
    }
    res.status(201).json(reply);
  }

  // Checks the target of a send: a group the sender belongs to, or a device it shares
  // a group with. Sets req.target or answers.
  function groupTarget(req, res, next) {
    const group = groupOf(req.params.groupId);
    if (!group) {
      res.status(404).json({ success: false, message: '群组不存在' });
      return;
    }
    if (!isMember(group, req.device.id)) {
      res.status(403).json({ success: false, message: '您不在此群组中' });
      return;
    }
    req.target = { type: 'group', group };
    next();
  }

  function deviceTarget(req, res, next) {
    const target = devices()[req.params.deviceId];
    if (!target) {
      res.status(404).json({ success: false, message: '目标设备不存在' });
      return;
    }
    if (!sharesGroup(req.device.id, target.id)) {
      res.status(403).json({ success: false, message: '只能给同一群组的设备发送消息' });
      return;
    }
    req.target = { type: 'private', device: target };
    next();
  }

  function addressing(req) {
    if (req.target.type === 'group') {
      return { type: 'group', groupId: req.target.group.id, sourceDeviceId: req.device.id, senderId: req.device.id };
    }
    return {
      type: 'private',
      sourceDeviceId: req.device.id,
      senderId: req.device.id,
      targetDeviceId: req.target.device.id,
      recipientId: req.target.device.id,
    };
  }

  function textSend(req, res) {
    const content = req.body && req.body.content;
    if (typeof content !== 'string' || content.trim() === '') {
      res.status(400).json({ success: false, message: '消息内容不能为空' });
      return;
    }
    const record = storeMessage({ ...addressing(req), content });
    sendReply(res, record, '消息发送成功');
    announce(record);
  }

  const storage = multer.diskStorage({
    destination: (req, file, callback) => callback(null, store.filesDir),
    filename: (req, file, callback) => callback(null, crypto.randomBytes(16).toString('hex')),
  });

  // busboy reads the part's file name as Latin-1; clients send UTF-8 bytes there.
  function decodedFileName(name) {
    if (typeof name !== 'string') return '';
    if (![...name].every((character) => character.charCodeAt(0) <= 0xff)) return name;
    const bytes = Buffer.from(name, 'latin1');
    const text = bytes.toString('utf8');
    return Buffer.from(text, 'utf8').equals(bytes) ? text : name;
  }

  // A display name only: the last path segment, without control characters.
  function displayName(name) {
    const last = String(name).split(/[\\/]/).pop().replace(/[\u0000-\u001f\u007f]/g, '');
    return last === '.' || last === '..' ? '' : last;
  }

  function receiveFile(req, res, next) {
    const limit = settings.maxUploadBytes || DEFAULT_MAX_UPLOAD_BYTES;
    multer({ storage, limits: { files: 1, fields: 20, fileSize: limit } }).single('file')(
      req, res, (error) => {
        if (!error) {
          next();
          return;
        }
        if (error.code === 'LIMIT_FILE_SIZE') {
          res.status(413).json({ success: false, message: `文件过大，最大允许 ${limit} 字节` });
          return;
        }
        res.status(400).json({ success: false, message: `文件上传失败: ${error.message}` });
      });
  }

  function fileSend(req, res) {
    if (!req.file) {
      res.status(400).json({ success: false, message: '未收到文件' });
      return;
    }
    const body = req.body || {};
    const original = displayName(decodedFileName(req.file.originalname));
    const fileName = (typeof body.fileName === 'string' && displayName(body.fileName)) || original || 'file';
    const record = storeMessage({
      ...addressing(req),
      content: typeof body.content === 'string' ? body.content : '',
      fileId: req.file.filename,
      fileName,
      fileSize: req.file.size,
      fileType: typeof body.fileType === 'string' && body.fileType ? body.fileType : 'file',
      mimeType: req.file.mimetype || 'application/octet-stream',
    });
    context.log(`file message ${record.id} stored: ${fileName} (${req.file.size} bytes)`);
    sendReply(res, record, '文件发送成功');
    announce(record);
  }

  function historyReply(res, list, req, extra) {
    const since = parseTime(req.query.fromTime);
    if (since === null) {
      res.status(400).json({ success: false, message: '无效的时间格式' });
      return;
    }
    const result = page(list, parseLimit(req.query.limit, DEFAULT_HISTORY_LIMIT), since);
    res.json({
      success: true,
      ...extra,
      messages: result.chosen.map(serverMessage),
      pagination: { total: result.total, hasMore: result.hasMore, nextCursor: result.nextCursor },
    });
  }

  function removeFile(record) {
    if (!record.fileId) return;
    fs.rm(path.join(store.filesDir, record.fileId), { force: true }, () => {});
  }

  // Deletes one message for a device; answers the status and reply, or null on success.
  function deleteFor(idText, deviceId, force) {
    const record = messages()[String(idText)];
    if (!record || record.deletedAt) return { status: 404, message: '消息不存在或已被删除' };
    if (!canSee(record, deviceId)) return { status: 403, message: '无权限删除此消息' };
    if (force) {
      removeFile(record);
      delete messages()[String(idText)];
    } else {
      record.deletedAt = new Date().toISOString();
      record.deletedBy = deviceId;
    }
    return null;
  }

  app.post('/api/messages/group/:groupId/text', authenticate, groupTarget, textSend);
  app.post('/api/messages/group/:groupId/file', authenticate, groupTarget, receiveFile, fileSend);
  app.post('/api/messages/batch/delete', authenticate, (req, res) => {
    const body = req.body || {};
    if (!Array.isArray(body.messageIds)) {
      res.status(400).json({ success: false, message: 'messageIds 必须是列表' });
      return;
    }
    if (body.messageIds.length > MAX_BATCH) {
      res.status(400).json({ success: false, message: '一次最多只能删除100条消息' });
      return;
    }
    const failedIds = [];
    let deletedCount = 0;
    for (const id of body.messageIds) {
      if (deleteFor(id, req.device.id, false)) failedIds.push(id);
      else deletedCount += 1;
    }
    store.save();
    res.json({ success: true, message: '批量删除完成', deletedCount, failedIds,
      reason: typeof body.reason === 'string' ? body.reason : '' });
  });
  app.post('/api/messages/:deviceId/text', authenticate, deviceTarget, textSend);
  app.post('/api/messages/:deviceId/file', authenticate, deviceTarget, receiveFile, fileSend);

  app.get('/api/messages/group/:groupId', authenticate, (req, res) => {
    const group = groupOf(req.params.groupId);
    if (!group) {
      res.status(404).json({ success: false, message: '群组不存在' });
      return;
    }
    if (!isMember(group, req.device.id)) {
      res.status(403).json({ success: false, message: '您不在此群组中' });
      return;
    }
    const groupId = String(group.id);
    const list = cachedView(`group:${groupId}`, () => liveMessages().filter((record) => record.type === 'group'
      && String(record.groupId) === groupId));
    historyReply(res, list, req, { groupId: group.id, groupName: group.name });
  });

  app.get('/api/messages/sync/offline/:deviceId', authenticate, (req, res) => {
    if (String(req.params.deviceId) !== String(req.device.id)) {
      res.status(403).json({ success: false, message: '无权访问其他设备的消息' });
      return;
    }
    const since = parseTime(req.query.fromTime);
    if (since === null) {
      res.status(400).json({ success: false, message: '无效的时间格式' });
      return;
    }
    const from = since || new Date(0);
    const limit = parseLimit(req.query.limit, 200);
    const visible = visibleMessages(req.device.id);
    const result = page(visible, limit, from);
    res.json({
      success: true,
      data: {
        deviceId: req.device.id,
        messages: result.chosen.map(serverMessage),
        syncInfo: {
          total: result.total,
          returned: result.chosen.length,
          fromTime: from.toISOString(),
          syncedAt: new Date().toISOString(),
        },
      },
    });
  });

  app.get('/api/messages/:deviceId', authenticate, (req, res) => {
    const other = devices()[req.params.deviceId];
    if (!other) {
      res.status(404).json({ success: false, message: '目标设备不存在' });
      return;
    }
    const me = String(req.device.id);
    const peer = String(other.id);
    const list = liveMessages().filter((record) => record.type === 'private'
      && ((String(record.senderId) === me && String(record.recipientId) === peer)
        || (String(record.senderId) === peer && String(record.recipientId) === me)));
    historyReply(res, list, req, { deviceId: other.id });
  });

  app.delete('/api/messages/:messageId', authenticate, (req, res) => {
    const force = String(req.query.force) === 'true';
    const failure = deleteFor(req.params.messageId, req.device.id, force);
    if (failure) {
      res.status(failure.status).json({ success: false, message: failure.message });
      return;
    }
    store.save();
    res.json({ success: true, message: '消息已删除', messageId: Number(req.params.messageId) || req.params.messageId });
  });

  app.post('/api/messages/:messageId/revoke', authenticate, (req, res) => {
    const record = messages()[String(req.params.messageId)];
    if (!record || record.deletedAt) {
      res.status(404).json({ success: false, message: '消息不存在或已被删除' });
      return;
    }
    if (String(record.senderId) !== String(req.device.id)) {
      res.status(403).json({ success: false, message: '无权限撤回此消息' });
      return;
    }
    removeFile(record);
    Object.assign(record, { status: 'revoked', content: '', fileId: undefined, updatedAt: new Date().toISOString() });
    store.save();
    res.json({ success: true, message: '消息已撤回', messageId: record.id });
    const audience = record.type === 'group' ? hooks.devicesOfGroup(record.groupId)
      : [record.senderId, record.recipientId];
    for (const deviceId of audience) {
      emit(deviceId, 'message_status_updated', { messageId: record.id, status: 'revoked' });
    }
  });

  // Test-only faults of file downloads (POST /__test/fileFault): {fileId (any file when
  // absent), mode, times} where mode is "status" (+ status: that status and a JSON
  // body), "stall" (+ afterBytes: the real headers and that many bytes, then nothing
  // until the client gives up) or "trickle" (+ bytesPerSecond: the whole file, slowly).
  const fileFaults = [];
  context.resetHooks.push(() => { fileFaults.length = 0; });
  if (context.options.testControl) {
    context.testCommands.fileFault = (body) => {
      fileFaults.push({ fileId: body.fileId ? String(body.fileId) : undefined, mode: String(body.mode || 'status'),
        status: Number(body.status) || 500, afterBytes: Math.max(0, Number(body.afterBytes) || 0),
        bytesPerSecond: Math.max(1, Number(body.bytesPerSecond) || 1024), times: Number(body.times) || 1 });
      return { pending: fileFaults.length };
    };
    context.testCommands.clearFileFaults = () => { fileFaults.length = 0; return {}; };
  }
  function takeFileFault(fileId) {
    const index = fileFaults.findIndex((fault) => fault.fileId === undefined || fault.fileId === fileId);
    if (index < 0) return undefined;
    const fault = fileFaults[index];
    if (--fault.times <= 0) fileFaults.splice(index, 1);
    return fault;
  }
  function sendWithFault(req, res, file, fault) {
    if (fault.mode === 'status') {
      res.removeHeader('Content-Disposition');
      res.status(fault.status).json({ success: false, message: `scripted ${fault.status}` });
      return;
    }
    const size = fs.statSync(file).size;
    res.setHeader('Content-Length', String(size));
    const stream = fs.createReadStream(file, { highWaterMark: 16 * 1024 });
    let sent = 0;
    let stopped = false;
    const stop = () => { stopped = true; stream.destroy(); };
    req.on('close', stop);
    if (fault.mode === 'stall') {
      // The head of the file, then silence with the connection held open.
      stream.on('data', (chunk) => {
        const room = fault.afterBytes - sent;
        if (room > 0) res.write(chunk.subarray(0, Math.min(room, chunk.length)));
        sent += chunk.length;
        if (sent >= fault.afterBytes) stream.pause();
      });
      return;
    }
    // A trickle: bytesPerSecond in ten steps a second, to the end.
    const step = Math.max(1, Math.floor(fault.bytesPerSecond / 10));
    let pending = Buffer.alloc(0);
    stream.on('data', (chunk) => { pending = Buffer.concat([pending, chunk]); stream.pause(); });
    stream.on('end', () => { stream.ended = true; });
    const tick = () => {
      if (stopped) return;
      if (pending.length < step && !stream.ended) stream.resume();
      const piece = pending.subarray(0, step);
      pending = pending.subarray(piece.length);
      if (piece.length) res.write(piece);
      if (stream.ended && pending.length === 0) { res.end(); return; }
      setTimeout(tick, 100);
    };
    setTimeout(tick, 100);
  }

  app.get('/api/files/:fileId', authenticate, (req, res) => {
    const fileId = String(req.params.fileId);
    const record = /^[0-9a-f]{32}$/.test(fileId)
      ? Object.values(messages()).find((candidate) => candidate.fileId === fileId && !candidate.deletedAt)
      : undefined;
    if (!record || !canSee(record, req.device.id)) {
      res.status(404).json({ success: false, message: '文件不存在' });
      return;
    }
    const file = path.join(store.filesDir, fileId);
    if (!fs.existsSync(file)) {
      res.status(404).json({ success: false, message: '文件不存在' });
      return;
    }
    res.setHeader('Content-Type', record.mimeType || 'application/octet-stream');
    res.setHeader('Content-Disposition', `attachment; filename*=UTF-8''${encodeURIComponent(record.fileName)}`);
    const fault = takeFileFault(fileId);
    if (fault) {
      sendWithFault(req, res, file, fault);
      return;
    }
    res.sendFile(file, { dotfiles: 'deny' });
  });
}

module.exports = { register };
