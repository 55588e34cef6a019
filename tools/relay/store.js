'use strict';
// The relay's state: named collections (tables) of JSON records, kept in memory and made
// durable as a snapshot (state.json) plus an append-only journal (journal.log). A change
// costs what it changes: save() appends one journal line per record touched since the
// last save, so a text post at 50,000 stored messages writes one record, not 13 MB, and
// a request that changes nothing writes nothing. The journal is folded into a new
// snapshot (written aside, then renamed over the old one) at start-up and whenever it
// has grown past the snapshot, so its replay stays short.
//
// Routes keep using the tables as plain objects: the objects they get are proxies that
// note which top-level record of which table a write (at any depth) touched.
//
// Survives a restart and a kill -9: every appended line is in the file before the
// request answers; a torn last line (the process killed mid-write) is skipped at replay.
const fs = require('fs');
const path = require('path');

const MIN_COMPACT_BYTES = 8 * 1024 * 1024;

class Store {
  constructor(dataDir) {
    this.dataDir = dataDir;
    this.file = path.join(dataDir, 'state.json');
    this.journalFile = path.join(dataDir, 'journal.log');
    this.filesDir = path.join(dataDir, 'files');
    fs.mkdirSync(this.filesDir, { recursive: true });
    this.state = {};
    this.tables = new Map(); // name -> proxy
    this.wrapped = new WeakMap(); // nested object -> { table, key, proxy }
    this.dirty = new Map(); // name -> Set of keys
    this.versions = new Map(); // name -> change count, for caches built over a table
    this.snapshotBytes = 0;
    this.loadSnapshot();
    const replayed = this.replayJournal();
    this.journalFd = null;
    if (replayed > 0 || !fs.existsSync(this.file)) this.compact();
    this.openJournal();
  }

  loadSnapshot() {
    if (!fs.existsSync(this.file)) return;
    try {
      const text = fs.readFileSync(this.file, 'utf8');
      this.state = JSON.parse(text);
      if (!this.state || typeof this.state !== 'object' || Array.isArray(this.state)) throw new Error('not an object');
      this.snapshotBytes = Buffer.byteLength(text);
    } catch (error) {
      this.state = {};
      const aside = `${this.file}.corrupt-${Date.now()}`;
      fs.renameSync(this.file, aside);
      console.log(`relay: state file unreadable, moved to ${aside}`);
    }
  }

  // Applies the journal's lines in order; answers how many were applied.
  replayJournal() {
    if (!fs.existsSync(this.journalFile)) return 0;
    const lines = fs.readFileSync(this.journalFile, 'utf8').split('\n');
    let applied = 0;
    for (const line of lines) {
      if (!line) continue;
      let entry;
      try {
        entry = JSON.parse(line);
      } catch (error) {
        console.log('relay: skipped an unreadable journal line (a write cut short)');
        continue;
      }
      if (!entry || typeof entry.t !== 'string' || typeof entry.k !== 'string') continue;
      const table = this.rawTable(entry.t);
      if (entry.d) delete table[entry.k];
      else table[entry.k] = entry.v;
      applied += 1;
    }
    return applied;
  }

  rawTable(name) {
    if (!this.state[name] || typeof this.state[name] !== 'object') this.state[name] = {};
    return this.state[name];
  }

  markDirty(name, key) {
    let keys = this.dirty.get(name);
    if (!keys) {
      keys = new Set();
      this.dirty.set(name, keys);
    }
    keys.add(key);
    this.versions.set(name, (this.versions.get(name) || 0) + 1);
  }

  // A proxy over an object inside record `key` of table `name`: writes mark that record.
  wrap(value, name, key) {
    if (value === null || typeof value !== 'object') return value;
    // Only what JSON holds: a proxied Date or Map would break its own methods.
    if (!Array.isArray(value) && Object.getPrototypeOf(value) !== Object.prototype) return value;
    const known = this.wrapped.get(value);
    if (known && known.table === name && known.key === key) return known.proxy;
    const store = this;
    const proxy = new Proxy(value, {
      get(target, property, receiver) {
        return store.wrap(Reflect.get(target, property, receiver), name, key);
      },
      set(target, property, next) {
        target[property] = store.unwrap(next);
        store.markDirty(name, key);
        return true;
      },
      deleteProperty(target, property) {
        delete target[property];
        store.markDirty(name, key);
        return true;
      },
      defineProperty(target, property, descriptor) {
        Reflect.defineProperty(target, property, descriptor);
        store.markDirty(name, key);
        return true;
      },
    });
    this.wrapped.set(value, { table: name, key, proxy, target: value });
    this.wrapped.set(proxy, { table: name, key, proxy, target: value });
    return proxy;
  }

  unwrap(value) {
    if (value === null || typeof value !== 'object') return value;
    const known = this.wrapped.get(value);
    return known && known.proxy === value ? known.target : value;
  }

  // A named collection (object) inside the state, created on first use.
  table(name) {
    let proxy = this.tables.get(name);
    if (proxy) return proxy;
    const raw = this.rawTable(name);
    const store = this;
    proxy = new Proxy(raw, {
      get(target, property, receiver) {
        const value = Reflect.get(target, property, receiver);
        return typeof property === 'string' ? store.wrap(value, name, property) : value;
      },
      set(target, property, value) {
        target[property] = store.unwrap(value);
        if (typeof property === 'string') store.markDirty(name, property);
        return true;
      },
      deleteProperty(target, property) {
        delete target[property];
        if (typeof property === 'string') store.markDirty(name, property);
        return true;
      },
    });
    this.tables.set(name, proxy);
    return proxy;
  }

  // A table's plain records, for scans that only read (no proxy per record). A change
  // made through them would not be saved.
  raw(name) {
    return this.rawTable(name);
  }

  // How often a table has changed: caches built over it compare this.
  version(name) {
    return this.versions.get(name) || 0;
  }

  // A monotonically increasing counter, for numeric ids.
  nextId(name) {
    const counters = this.table('counters');
    counters[name] = (counters[name] || 0) + 1;
    return counters[name];
  }

  openJournal() {
    this.journalFd = fs.openSync(this.journalFile, 'a');
    this.journalBytes = fs.fstatSync(this.journalFd).size;
  }

  // Makes the records changed since the last save durable.
  save() {
    if (this.dirty.size === 0) return;
    const lines = [];
    for (const [name, keys] of this.dirty) {
      const table = this.rawTable(name);
      for (const key of keys) {
        lines.push(Object.prototype.hasOwnProperty.call(table, key)
          ? JSON.stringify({ t: name, k: key, v: table[key] })
          : JSON.stringify({ t: name, k: key, d: 1 }));
      }
    }
    this.dirty.clear();
    const text = `${lines.join('\n')}\n`;
    fs.writeSync(this.journalFd, text);
    this.journalBytes += Buffer.byteLength(text);
    if (this.journalBytes > Math.max(MIN_COMPACT_BYTES, this.snapshotBytes)) this.compact();
  }

  // Test-only: every table emptied in place (routes and proxies hold on to the table
  // objects), caches told the tables changed, and the empty state made durable.
  clear() {
    for (const name of Object.keys(this.state)) {
      const table = this.state[name];
      if (table && typeof table === 'object') {
        for (const key of Object.keys(table)) delete table[key];
      } else {
        delete this.state[name];
      }
      this.versions.set(name, (this.versions.get(name) || 0) + 1);
    }
    this.compact();
  }

  // A new snapshot of everything, then an empty journal. A crash between the two
  // replays the journal over the new snapshot, which changes nothing: each line sets
  // or removes a whole record.
  compact() {
    const text = JSON.stringify(this.state);
    const temporary = `${this.file}.tmp`;
    fs.writeFileSync(temporary, text);
    fs.renameSync(temporary, this.file);
    this.snapshotBytes = Buffer.byteLength(text);
    if (this.journalFd !== null) {
      fs.ftruncateSync(this.journalFd, 0);
    } else if (fs.existsSync(this.journalFile)) {
      fs.truncateSync(this.journalFile, 0);
    }
    this.journalBytes = 0;
    this.dirty.clear();
  }
}

module.exports = { Store };
