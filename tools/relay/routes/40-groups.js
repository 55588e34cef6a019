'use strict';
// Device groups: list, details, members, create (with an 8-character join code), join by
// code or by the text of an invitation, rename a group, rename a device, remove a device
// from a group (the owner removes others; every member may remove itself, which is
// leaving).
//
// State: store.table('groups')[String(id)] = { id, name, description, joinCode,
// createdBy, ownerId, createdAt, members: { [deviceId]: { joinedAt } } }. The owner is
// the creator until it leaves; then the member that joined first takes over, and a
// group whose last member leaves is deleted. Group ids are texts
// ("grp_" and hex) unless the relay runs with --numeric-ids (or the test command
// "idMode" switches it), when new groups get integer ids as a database would give them.
//
// Hooks offered: groupsOfDevice(deviceId) -> [groupId], devicesOfGroup(groupId) ->
// [deviceId], findGroup(idText) -> the stored group, isMember(group, deviceId),
// groupRecord(group, viewerId), groupDevicesStatus(group, viewerId) -> the
// "group_devices_status" payload, registrationGroup(device), profileGroups(deviceId).
// Hooks used when present: emitToDevice, isOnline (socket module).
const crypto = require('crypto');

const JOIN_CODE_ALPHABET = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789';
const JOIN_CODE_LENGTH = 8;
const MAX_NAME_LENGTH = 100;
const INVITATION_TYPE = 'velmora_group_join';

function register(context) {
  const { app, store, authenticate, hooks } = context;
  const groups = () => store.table('groups');
  const devices = () => store.table('devices');
  const settings = store.table('groupSettings');
  if (process.argv.includes('--numeric-ids')) settings.numericIds = true;

  function emit(deviceId, event, payload) {
    if (typeof hooks.emitToDevice === 'function') hooks.emitToDevice(String(deviceId), event, payload);
  }

  function isOnline(deviceId) {
    return typeof hooks.isOnline === 'function' ? Boolean(hooks.isOnline(String(deviceId))) : false;
  }

  function newGroupId() {
    if (settings.numericIds) return store.nextId('groups');
    return `grp_${crypto.randomBytes(8).toString('hex')}`;
  }

  function newJoinCode() {
    const taken = new Set(Object.values(groups()).map((group) => group.joinCode));
    for (;;) {
      const bytes = crypto.randomBytes(JOIN_CODE_LENGTH);
      let code = '';
      for (const byte of bytes) code += JOIN_CODE_ALPHABET[byte % JOIN_CODE_ALPHABET.length];
      if (!taken.has(code)) return code;
    }
  }

  function findGroup(idText) {
    if (idText === undefined || idText === null) return undefined;
    return groups()[String(idText)];
  }

  function isMember(group, deviceId) {
    return Boolean(group && group.members && group.members[String(deviceId)]);
  }

  function ownerOf(group) {
    return String(group.ownerId !== undefined ? group.ownerId : group.createdBy);
  }

  function isOwner(group, deviceId) {
    return ownerOf(group) === String(deviceId);
  }

  // Only the owner removes other devices; nobody "removes" itself here, that is leaving.
  function canRemove(group, viewerId, deviceId) {
    return isOwner(group, viewerId) && String(deviceId) !== String(viewerId);
  }

  function groupsOfDevice(deviceId) {
    return Object.values(groups())
      .filter((group) => isMember(group, deviceId))
      .map((group) => group.id);
  }

  function devicesOfGroup(groupId) {
    const group = findGroup(groupId);
    return group ? Object.keys(group.members) : [];
  }

  function deviceEntry(deviceId, viewerId, group) {
    const device = devices()[deviceId] || { id: deviceId };
    const online = isOnline(deviceId);
    const entry = {
      id: device.id,
      name: device.name || '',
      type: device.type || '',
      platform: device.platform || '',
      model: device.model || '',
      lastActivity: device.lastActivity || null,
      is_online: online,
      isOnline: online,
      isCurrentDevice: String(device.id) === String(viewerId),
      is_logged_out: Boolean(device.is_logged_out),
    };
    if (group) {
      entry.isOwner = isOwner(group, deviceId);
      entry.canRemove = canRemove(group, viewerId, deviceId);
    }
    return entry;
  }

  function groupRecord(group, viewerId) {
    const memberIds = Object.keys(group.members);
    return {
      id: group.id,
      name: group.name,
      description: group.description || '',
      joinCode: group.joinCode,
      createdBy: group.createdBy,
      createdAt: group.createdAt,
      deviceCount: memberIds.length,
      ownerId: ownerOf(group),
      devices: memberIds.map((deviceId) => deviceEntry(deviceId, viewerId, group)),
    };
  }

  // One member as the group's device list shows it: the member fields and the device
  // fields side by side, since the management and the device screens read one list.
  function memberEntry(group, deviceId, viewerId) {
    const device = devices()[deviceId] || { id: deviceId };
    const online = isOnline(deviceId);
    return {
      deviceId: device.id,
      id: device.id,
      name: device.name || '',
      platform: device.platform || '',
      model: device.model || '',
      type: device.type || '',
      joinedAt: group.members[deviceId].joinedAt,
      lastActivity: device.lastActivity || null,
      isMe: String(device.id) === String(viewerId),
      status: online ? 'online' : 'offline',
      is_online: online,
      isOnline: online,
      isOwner: isOwner(group, deviceId),
      canRemove: canRemove(group, viewerId, deviceId),
    };
  }

  function groupDevicesStatus(group, viewerId) {
    return {
      groupId: group.id,
      devices: Object.keys(group.members).map((deviceId) => deviceEntry(deviceId, viewerId, group)),
      timestamp: new Date().toISOString(),
    };
  }

  // Every member hears the group's device list, each from its own point of view.
  function pushGroupDevicesStatus(group) {
    for (const deviceId of Object.keys(group.members)) {
      emit(deviceId, 'group_devices_status', groupDevicesStatus(group, deviceId));
    }
  }

  function createGroup(creator, name, description) {
    const id = newGroupId();
    const now = new Date().toISOString();
    const group = {
      id,
      name,
      description: description || '',
      joinCode: newJoinCode(),
      createdBy: creator.id,
      ownerId: String(creator.id),
      createdAt: now,
      members: { [String(creator.id)]: { joinedAt: now } },
    };
    groups()[String(id)] = group;
    // Where a second device's user finds the code to type in the client's join screen.
    context.log(`group ${id} "${name}" created by device ${creator.id}, join code ${group.joinCode}`
      + ` (QR code: node tools/relay/server.js invite ${id} --data ${context.options.data})`);
    return group;
  }

  function validName(value) {
    return typeof value === 'string' && value.trim().length > 0 && value.trim().length <= MAX_NAME_LENGTH;
  }

  // A member's view of a group, or an answer that explains why there is none.
  function memberGroup(req, res, idText) {
    const group = findGroup(idText);
    if (!group) {
      res.status(404).json({ success: false, message: '群组不存在' });
      return undefined;
    }
    if (!isMember(group, req.device.id)) {
      res.status(403).json({ success: false, message: '您不在此群组中' });
      return undefined;
    }
    return group;
  }

  Object.assign(hooks, {
    groupsOfDevice,
    devicesOfGroup,
    findGroup,
    isMember,
    groupRecord,
    groupDevicesStatus,
    registrationGroup(device) {
      const own = groupsOfDevice(device.id);
      const group = own.length > 0
        ? findGroup(own[0])
        : createGroup(device, `${device.name || '我的设备'}的群组`, '');
      store.save();
      return groupRecord(group, device.id);
    },
    profileGroups(deviceId) {
      return groupsOfDevice(deviceId).map((id) => groupRecord(findGroup(id), deviceId));
    },
  });

  context.testCommands.idMode = (body) => {
    settings.numericIds = Boolean(body.numeric);
    store.save();
    return { numeric: settings.numericIds };
  };

  app.get('/api/device-auth/groups', authenticate, (req, res) => {
    const list = groupsOfDevice(req.device.id).map((id) => groupRecord(findGroup(id), req.device.id));
    res.json({ success: true, groups: list, message: '获取群组列表成功' });
  });

  app.get('/api/device-auth/groups/:groupId', authenticate, (req, res) => {
    const group = memberGroup(req, res, req.params.groupId);
    if (group) res.json({ success: true, group: groupRecord(group, req.device.id) });
  });

  app.get('/api/device-auth/groups/:groupId/devices', authenticate, (req, res) => {
    const group = memberGroup(req, res, req.params.groupId);
    if (!group) return;
    const list = Object.keys(group.members).map((deviceId) => memberEntry(group, deviceId, req.device.id));
    res.json({ success: true, devices: list, total: list.length });
  });

  app.post('/api/device-auth/create-group', authenticate, (req, res) => {
    const body = req.body || {};
    if (!validName(body.groupName)) {
      res.status(400).json({ success: false, message: '群组名称不能为空且不能超过100个字符' });
      return;
    }
    const description = typeof body.description === 'string' ? body.description.trim() : '';
    const group = createGroup(req.device, body.groupName.trim(), description);
    store.save();
    res.status(201).json({ success: true, message: '群组创建成功', group: groupRecord(group, req.device.id) });
  });

  function codeText(value) {
    if (typeof value === 'string') return value.trim().toUpperCase();
    if (typeof value === 'number' && Number.isFinite(value)) return String(value);
    return '';
  }

  // The code and group id of a join request. A client may send the invitation's whole
  // text as the code ({"type": "velmora_group_join", "joinCode", "groupId"}); its fields
  // count then, and a group id beside it in the body wins.
  function joinRequest(body) {
    let code = body.joinCode;
    let groupId = body.groupId;
    if (typeof code === 'string' && code.trim().startsWith('{')) {
      try {
        const invitation = JSON.parse(code);
        if (invitation && typeof invitation === 'object' && !Array.isArray(invitation)
            && (invitation.type === undefined || invitation.type === INVITATION_TYPE)
            && invitation.joinCode !== undefined) {
          code = invitation.joinCode;
          if (groupId === undefined || groupId === null) groupId = invitation.groupId;
        }
      } catch (error) {
        // Not an invitation: the text is taken as a code and will not match one.
      }
    }
    return { code: codeText(code), groupId };
  }

  app.get('/api/device-auth/groups/:groupId/invitation', authenticate, (req, res) => {
    const group = memberGroup(req, res, req.params.groupId);
    if (!group) return;
    const invitation = { type: INVITATION_TYPE, joinCode: group.joinCode, groupId: group.id };
    res.json({ success: true, joinCode: group.joinCode, groupId: group.id, qrData: JSON.stringify(invitation) });
  });

  app.post('/api/device-auth/join-group', authenticate, (req, res) => {
    const body = req.body || {};
    const { code, groupId } = joinRequest(body);
    if (!code) {
      res.status(400).json({ success: false, message: '邀请码不能为空' });
      return;
    }
    const group = Object.values(groups()).find((candidate) => candidate.joinCode === code);
    const groupIdMatches = groupId === undefined || groupId === null || groupId === ''
      || (group && String(groupId) === String(group.id));
    if (!group || !groupIdMatches) {
      res.status(404).json({ success: false, message: '邀请码无效或群组不存在' });
      return;
    }
    if (isMember(group, req.device.id)) {
      res.status(409).json({ success: false, message: '您已在该群组中' });
      return;
    }
    group.members[String(req.device.id)] = { joinedAt: new Date().toISOString() };
    store.save();
    context.log(`device ${req.device.id} joined group ${group.id}`);
    res.json({ success: true, message: '加入群组成功', group: groupRecord(group, req.device.id) });
    for (const deviceId of Object.keys(group.members)) {
      emit(deviceId, 'device_joined_group', {
        groupId: group.id, deviceId: req.device.id, device: deviceEntry(req.device.id, deviceId, group),
      });
    }
    pushGroupDevicesStatus(group);
  });

  app.put('/api/device-auth/rename-group', authenticate, (req, res) => {
    const body = req.body || {};
    if (body.groupId === undefined || body.groupId === null || String(body.groupId) === '' || !validName(body.newName)) {
      res.status(400).json({ success: false, message: '群组ID或名称无效' });
      return;
    }
    const group = memberGroup(req, res, body.groupId);
    if (!group) return;
    const oldName = group.name;
    group.name = body.newName.trim();
    store.save();
    res.json({ success: true, message: '群组重命名成功', oldName, group: groupRecord(group, req.device.id) });
  });

  app.put('/api/device-auth/rename-device', authenticate, (req, res) => {
    const body = req.body || {};
    if (!validName(body.newName)) {
      res.status(400).json({ success: false, message: '设备名称不能为空且不能超过100个字符' });
      return;
    }
    req.device.name = body.newName.trim();
    store.save();
    res.json({ success: true, message: '设备重命名成功', device: req.device });
    for (const groupId of groupsOfDevice(req.device.id)) pushGroupDevicesStatus(findGroup(groupId));
  });

  app.delete('/api/device-auth/remove-device', authenticate, (req, res) => {
    const body = req.body || {};
    if (body.groupId === undefined || body.groupId === null || body.targetDeviceId === undefined
        || body.targetDeviceId === null) {
      res.status(400).json({ success: false, message: '缺少群组ID或设备ID' });
      return;
    }
    const group = memberGroup(req, res, body.groupId);
    if (!group) return;
    const target = String(body.targetDeviceId);
    if (!isMember(group, target)) {
      res.status(404).json({ success: false, message: '该设备不在此群组中' });
      return;
    }
    const leaving = target === String(req.device.id);
    if (!leaving && !isOwner(group, req.device.id)) {
      res.status(403).json({ success: false, message: '只有群主才能移除其他设备' });
      return;
    }
    delete group.members[target];
    const remaining = Object.entries(group.members)
      .sort((a, b) => String(a[1].joinedAt).localeCompare(String(b[1].joinedAt)));
    if (remaining.length === 0) {
      delete groups()[String(group.id)];
    } else if (ownerOf(group) === target) {
      group.ownerId = remaining[0][0];
    }
    store.save();
    context.log(`device ${target} ${leaving ? 'left' : 'removed from'} group ${group.id}`
      + (remaining.length === 0 ? ', which is now deleted' : ''));
    res.json({ success: true, message: leaving ? '已退出群组' : '设备已移除' });
    for (const deviceId of [...Object.keys(group.members), target]) {
      emit(deviceId, 'device_left_group', { groupId: group.id, deviceId: body.targetDeviceId, byDeviceId: req.device.id });
    }
    if (remaining.length > 0) pushGroupDevicesStatus(group);
  });
}

module.exports = { register };
