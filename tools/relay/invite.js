'use strict';
// The invitation of a group, for a second device to join it: its code, the invitation
// text that the client's join screen reads from a QR code ({"type": "velmora_group_join",
// "joinCode", "groupId"}), and that text as a QR code in a PNG file.
//
//   node server.js invite GROUP_ID --data DIR [--out FILE.png]
//   node server.js invite --data DIR          (lists the groups it holds)
//
// Reads DIR's state without writing to it, so it may run beside a relay that uses DIR.
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const qrcode = require('qrcode-generator');

const INVITATION_TYPE = 'velmora_group_join';
const MODULE_PIXELS = 8;
const QUIET_MODULES = 4;

// The stored state as the relay would load it: the snapshot, then the journal's lines.
function readState(dataDir) {
  const snapshot = path.join(dataDir, 'state.json');
  const journal = path.join(dataDir, 'journal.log');
  const state = fs.existsSync(snapshot) ? JSON.parse(fs.readFileSync(snapshot, 'utf8')) : {};
  if (fs.existsSync(journal)) {
    for (const line of fs.readFileSync(journal, 'utf8').split('\n')) {
      let entry;
      try {
        entry = line ? JSON.parse(line) : undefined;
      } catch (error) {
        entry = undefined; // a write cut short
      }
      if (!entry || typeof entry.t !== 'string' || typeof entry.k !== 'string') continue;
      if (!state[entry.t] || typeof state[entry.t] !== 'object') state[entry.t] = {};
      if (entry.d) delete state[entry.t][entry.k];
      else state[entry.t][entry.k] = entry.v;
    }
  }
  return state;
}

function invitationOf(group) {
  return { type: INVITATION_TYPE, joinCode: group.joinCode, groupId: group.id };
}

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n += 1) {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(buffer) {
  let c = 0xffffffff;
  for (const byte of buffer) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

// The text as a QR code: a greyscale PNG, black modules on white with a quiet zone.
function qrPng(text) {
  const code = qrcode(0, 'M');
  code.addData(text, 'Byte');
  code.make();
  const modules = code.getModuleCount() + 2 * QUIET_MODULES;
  const size = modules * MODULE_PIXELS;
  const rows = Buffer.alloc((size + 1) * size, 0xff);
  for (let y = 0; y < size; y += 1) {
    rows[y * (size + 1)] = 0; // filter: none
    const row = Math.floor(y / MODULE_PIXELS) - QUIET_MODULES;
    for (let x = 0; x < size; x += 1) {
      const column = Math.floor(x / MODULE_PIXELS) - QUIET_MODULES;
      const inside = row >= 0 && column >= 0 && row < code.getModuleCount() && column < code.getModuleCount();
      if (inside && code.isDark(row, column)) rows[y * (size + 1) + 1 + x] = 0;
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8; // bit depth
  header[9] = 0; // greyscale
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(rows)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

function usage() {
  return 'usage: node server.js invite [GROUP_ID] --data DIR [--out FILE.png]';
}

// One line per group: its id, its name and its invitation code.
function groupLines(groups) {
  return Object.values(groups).map((group) => `${group.id} "${group.name}" join code ${group.joinCode}`);
}

// Answers the process's exit code; prints the code, the invitation and the PNG's path.
function runInvite(argv, out = console.log, err = console.error) {
  let groupId;
  let dataDir = path.join(__dirname, 'data');
  let output;
  for (let i = 0; i < argv.length; i += 1) {
    if (argv[i] === '--data') dataDir = argv[++i];
    else if (argv[i] === '--out') output = argv[++i];
    else if (groupId === undefined) groupId = argv[i];
  }
  if (!dataDir || (argv.includes('--out') && !output) || groupId === '') {
    err(usage());
    return 2;
  }
  let state;
  try {
    state = readState(dataDir);
  } catch (error) {
    err(`cannot read the relay's state in ${dataDir}: ${error.message}`);
    return 1;
  }
  const groups = state.groups || {};
  if (groupId === undefined) {
    // Without a group: which groups there are, to choose one from.
    const lines = groupLines(groups);
    if (lines.length) lines.forEach((line) => out(line));
    else out(`no groups in ${dataDir}`);
    return 0;
  }
  const group = groups[String(groupId)];
  if (!group) {
    const known = Object.values(groups).map((candidate) => `${candidate.id} "${candidate.name}"`);
    err(`no group ${groupId} in ${dataDir}` + (known.length ? `; groups: ${known.join(', ')}` : '; it holds no groups'));
    return 1;
  }
  const text = JSON.stringify(invitationOf(group));
  const file = output || path.join(dataDir, `invite-${String(group.id).replace(/[^A-Za-z0-9_-]/g, '_')}.png`);
  fs.writeFileSync(file, qrPng(text));
  out(`group ${group.id} "${group.name}"`);
  out(`invitation code: ${group.joinCode}`);
  out(`invitation: ${text}`);
  out(`QR code: ${file}`);
  return 0;
}

module.exports = { runInvite, qrPng, readState, invitationOf, INVITATION_TYPE };
