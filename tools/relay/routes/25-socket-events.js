'use strict';
// The client's Socket.IO requests and the server's answers, plus presence pushes.
//
// Answers (each to the asking socket only):
//   "message_receive_test" -> "message_receive_test_response" {test_id, timestamp}
//   "connection_test"      -> "connection_test_response" {test_id, timestamp}
//   "get_online_devices"   -> "online_devices" {devices, timestamp}
//   "request_group_devices_status", "get_group_devices_status"
//                          -> one "group_devices_status" {groupId, devices, timestamp} per group
//   "request_device_status", "force_status_sync"
//                          -> "device_status_update" {device_statuses, timestamp}
//   "refresh_device_status", "sync_global_state"
//                          -> the group statuses and "online_devices"
//   "batch_device_status_request" -> what its "requests" list names
//   "get_recent_messages", "sync_messages", "quick_sync"
//                          -> "recent_messages" {messages, conversationId?, timestamp}
//   "get_offline_messages", "get_all_offline_messages", "sync_messages_since"
//                          -> "offline_messages" {messages, since, timestamp}
//   "sync_all_groups", "sync_all_group_messages", "force_sync_group_history",
//   "sync_group_messages"  -> "group_messages_synced" {messages, groupId?, timestamp}
//   "sync_all_private_chats", "sync_all_private_messages"
//                          -> "private_messages_synced" {messages, timestamp}
//   "force_sync_all_conversations" -> both "..._synced" events
// "device_activity_update", "app_resumed" and the "message" acknowledgement only stamp
// the device's last activity. Requests whose answer the client never reads
// ("get_unread_counts", "get_message_status_updates") get none.
//
// Presence pushes: when a device's first socket connects or its last one disconnects,
// every member of its groups hears "group_devices_status" for each shared group and
// "online_devices".
//
// Hooks used when present: onSocketConnection, onDeviceOnline/onDeviceOffline (socket
// module); groupsOfDevice, devicesOfGroup, findGroup, groupDevicesStatus (group module);
// messagesVisibleTo (message module); touchDevice (device module).

const DEFAULT_LIMIT = 50;
const MAX_LIMIT = 500;

function register(context) {
  const { store, hooks } = context;
  const devices = () => store.table('devices');
  const has = (name) => typeof hooks[name] === 'function';
  const now = () => new Date().toISOString();

  function groupIdsOf(deviceId) {
    return has('groupsOfDevice') ? hooks.groupsOfDevice(String(deviceId)).map(String) : [];
  }

  function membersOf(groupId) {
    return has('devicesOfGroup') ? hooks.devicesOfGroup(groupId).map(String) : [];
  }

  function isOnline(deviceId) {
    return has('isOnline') ? Boolean(hooks.isOnline(String(deviceId))) : false;
  }

  // The device itself and every device it shares a group with.
  function visibleDeviceIds(deviceId) {
    const ids = new Set([String(deviceId)]);
    for (const groupId of groupIdsOf(deviceId)) {
      for (const member of membersOf(groupId)) ids.add(member);
    }
    return [...ids];
  }

  function deviceStatus(deviceId) {
    const device = devices()[deviceId] || { id: deviceId };
    const online = isOnline(deviceId);
    return {
      id: device.id,
      name: device.name || '',
      type: device.type || '',
      platform: device.platform || '',
      lastActivity: device.lastActivity || null,
      isOnline: online,
      is_online: online,
      is_logged_out: Boolean(device.is_logged_out),
    };
  }

  function onlineDevices(viewerId) {
    return {
      devices: visibleDeviceIds(viewerId).filter(isOnline).map(deviceStatus),
      timestamp: now(),
    };
  }

  function groupStatuses(viewerId) {
    if (!has('findGroup') || !has('groupDevicesStatus')) return [];
    return groupIdsOf(viewerId)
      .map((groupId) => hooks.findGroup(groupId))
      .filter(Boolean)
      .map((group) => hooks.groupDevicesStatus(group, String(viewerId)));
  }

  function deviceStatuses(viewerId) {
    return { device_statuses: visibleDeviceIds(viewerId).map(deviceStatus), timestamp: now() };
  }

  function limitOf(payload, key = 'limit') {
    const value = Number.parseInt(payload && payload[key], 10);
    if (!Number.isFinite(value) || value <= 0) return DEFAULT_LIMIT;
    return Math.min(value, MAX_LIMIT);
  }

  function sinceOf(payload) {
    const text = payload && typeof payload.since === 'string' ? payload.since : '';
    if (!text) return undefined;
    return Number.isNaN(new Date(text).getTime()) ? undefined : text;
  }

  // "group_<id>" names a group conversation; anything else is not a filter we know.
  function groupOfConversation(conversationId) {
    if (typeof conversationId !== 'string' || !conversationId.startsWith('group_')) return undefined;
    return conversationId.slice('group_'.length);
  }

  function messagesFor(deviceId, { since, limit, groupId, type } = {}) {
    if (!has('messagesVisibleTo')) return [];
    // Filter before limiting, so a narrow request still gets its full page.
    let list = hooks.messagesVisibleTo(String(deviceId), { since, limit: MAX_LIMIT });
    if (type) list = list.filter((message) => message.type === type);
    if (groupId !== undefined) list = list.filter((message) => String(message.groupId) === String(groupId));
    return since ? list.slice(0, limit) : list.slice(Math.max(0, list.length - limit));
  }

  function touch(deviceId) {
    if (has('touchDevice')) hooks.touchDevice(String(deviceId));
  }

  function sendGroupStatuses(socket, deviceId) {
    for (const status of groupStatuses(deviceId)) socket.emit('group_devices_status', status);
  }

  function sendPresence(socket, deviceId) {
    sendGroupStatuses(socket, deviceId);
    socket.emit('online_devices', onlineDevices(deviceId));
  }

  function sendRecent(socket, deviceId, payload) {
    const groupId = groupOfConversation(payload && payload.conversationId);
    const answer = {
      messages: messagesFor(deviceId, { limit: limitOf(payload), groupId }),
      timestamp: now(),
    };
    if (payload && typeof payload.conversationId === 'string') answer.conversationId = payload.conversationId;
    socket.emit('recent_messages', answer);
  }

  function sendOffline(socket, deviceId, payload) {
    const since = sinceOf(payload);
    socket.emit('offline_messages', {
      messages: messagesFor(deviceId, { since, limit: limitOf(payload) }),
      since: since || null,
      timestamp: now(),
    });
  }

  function sendGroupSynced(socket, deviceId, payload) {
    const groupId = payload && payload.groupId !== undefined && payload.groupId !== null
      ? String(payload.groupId) : undefined;
    const limit = payload && payload.sync_limit !== undefined ? limitOf(payload, 'sync_limit') : limitOf(payload);
    const answer = {
      messages: messagesFor(deviceId, { since: sinceOf(payload), limit, groupId, type: 'group' }),
      timestamp: now(),
    };
    if (groupId !== undefined) answer.groupId = groupId;
    socket.emit('group_messages_synced', answer);
  }

  function sendPrivateSynced(socket, deviceId, payload) {
    const limit = payload && payload.sync_limit !== undefined ? limitOf(payload, 'sync_limit') : limitOf(payload);
    socket.emit('private_messages_synced', {
      messages: messagesFor(deviceId, { since: sinceOf(payload), limit, type: 'private' }),
      timestamp: now(),
    });
  }

  const answers = {
    message_receive_test: (socket, deviceId, payload) => {
      socket.emit('message_receive_test_response', { test_id: payload ? payload.test_id : null, timestamp: now() });
    },
    connection_test: (socket, deviceId, payload) => {
      socket.emit('connection_test_response', { test_id: payload ? payload.test_id : null, timestamp: now() });
    },
    get_online_devices: (socket, deviceId) => socket.emit('online_devices', onlineDevices(deviceId)),
    request_group_devices_status: (socket, deviceId) => sendGroupStatuses(socket, deviceId),
    get_group_devices_status: (socket, deviceId) => sendGroupStatuses(socket, deviceId),
    request_device_status: (socket, deviceId) => socket.emit('device_status_update', deviceStatuses(deviceId)),
    force_status_sync: (socket, deviceId) => socket.emit('device_status_update', deviceStatuses(deviceId)),
    refresh_device_status: (socket, deviceId) => sendPresence(socket, deviceId),
    sync_global_state: (socket, deviceId) => sendPresence(socket, deviceId),
    batch_device_status_request: (socket, deviceId, payload) => {
      const requests = payload && Array.isArray(payload.requests) ? payload.requests : [];
      for (const request of requests) {
        if (request === 'group_devices_status') sendGroupStatuses(socket, deviceId);
        else if (request === 'online_devices') socket.emit('online_devices', onlineDevices(deviceId));
        else if (request === 'device_status') socket.emit('device_status_update', deviceStatuses(deviceId));
        else if (request === 'activity_update') touch(deviceId);
      }
    },
    get_recent_messages: sendRecent,
    sync_messages: sendRecent,
    quick_sync: sendRecent,
    get_offline_messages: sendOffline,
    get_all_offline_messages: sendOffline,
    sync_messages_since: sendOffline,
    sync_all_groups: sendGroupSynced,
    sync_all_group_messages: sendGroupSynced,
    force_sync_group_history: sendGroupSynced,
    sync_group_messages: sendGroupSynced,
    sync_all_private_chats: sendPrivateSynced,
    sync_all_private_messages: sendPrivateSynced,
    force_sync_all_conversations: (socket, deviceId, payload) => {
      sendGroupSynced(socket, deviceId, payload);
      sendPrivateSynced(socket, deviceId, payload);
    },
    device_activity_update: (socket, deviceId) => touch(deviceId),
    app_resumed: (socket, deviceId) => touch(deviceId),
    message: (socket, deviceId) => touch(deviceId),
  };

  if (context.onSocketConnection) {
    context.onSocketConnection((socket, device) => {
      const deviceId = String(device.id);
      for (const [event, answer] of Object.entries(answers)) {
        socket.on(event, (payload) => {
          try {
            answer(socket, deviceId, payload && typeof payload === 'object' ? payload : {});
          } catch (error) {
            context.log(`socket event ${event} failed: ${error && error.message}`);
          }
        });
      }
    });
  }

  // Everyone who shares a group with the device hears its new presence.
  function pushPresence(deviceId) {
    if (!has('emitToDevice')) return;
    const audience = new Set();
    for (const groupId of groupIdsOf(deviceId)) {
      for (const member of membersOf(groupId)) {
        if (member !== String(deviceId) && isOnline(member)) audience.add(member);
      }
    }
    for (const member of audience) {
      for (const status of groupStatuses(member)) {
        if (groupIdsOf(deviceId).includes(String(status.groupId))) hooks.emitToDevice(member, 'group_devices_status', status);
      }
      hooks.emitToDevice(member, 'online_devices', onlineDevices(member));
    }
  }

  hooks.onDeviceOnline = hooks.onDeviceOnline || [];
  hooks.onDeviceOffline = hooks.onDeviceOffline || [];
  hooks.onDeviceOnline.push((deviceId) => pushPresence(deviceId));
  hooks.onDeviceOffline.push((deviceId) => pushPresence(deviceId));
}

module.exports = { register };
