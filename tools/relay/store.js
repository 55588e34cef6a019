'use strict';
// The relay's state: one JSON document in the data directory, written atomically
// (temporary file, then rename) after each change, so it survives a restart.
const fs = require('fs');
const path = require('path');

class Store {
  constructor(dataDir) {
    this.dataDir = dataDir;
    this.file = path.join(dataDir, 'state.json');
    this.filesDir = path.join(dataDir, 'files');
    fs.mkdirSync(this.filesDir, { recursive: true });
    this.state = {};
    if (fs.existsSync(this.file)) {
      try {
        this.state = JSON.parse(fs.readFileSync(this.file, 'utf8'));
      } catch (error) {
        const aside = `${this.file}.corrupt-${Date.now()}`;
        fs.renameSync(this.file, aside);
        console.log(`relay: state file unreadable, moved to ${aside}`);
      }
    }
    this.pending = null;
  }

  // A named collection (object) inside the state, created on first use.
  table(name) {
    if (!this.state[name] || typeof this.state[name] !== 'object') this.state[name] = {};
    return this.state[name];
  }

  // A monotonically increasing counter, for numeric ids.
  nextId(name) {
    const counters = this.table('counters');
    counters[name] = (counters[name] || 0) + 1;
    return counters[name];
  }

  save() {
    const temporary = `${this.file}.tmp`;
    fs.writeFileSync(temporary, JSON.stringify(this.state));
    fs.renameSync(temporary, this.file);
  }
}

module.exports = { Store };
