'use strict';
// The reference Socket.IO client measured against the relay, for comparison with the
// desktop client's own (bench/socketio_bench.cpp runs this script in the same run).
// The relay must run with --test-control (it answers "__echo" with "__echo_reply").
//   node bench-client.js --url http://127.0.0.1:PORT --device ID [--round-trips N]
//                        [--events N] [--runs N] [--transport websocket|polling]
// The token comes from the environment (BENCH_TOKEN), not the command line.
// Prints one line: BENCH_RESULT {"medianRttUs":..., "eventsPerSecond":..., ...}
const { io } = require('socket.io-client');

function parseArguments(argv) {
  const options = { url: 'http://127.0.0.1:8787', device: '', roundTrips: 2000, events: 10000, runs: 3, transport: 'websocket' };
  for (let i = 0; i < argv.length; i += 1) {
    const argument = argv[i];
    if (argument === '--url') options.url = argv[++i];
    else if (argument === '--device') options.device = argv[++i];
    else if (argument === '--round-trips') options.roundTrips = Number(argv[++i]);
    else if (argument === '--events') options.events = Number(argv[++i]);
    else if (argument === '--runs') options.runs = Number(argv[++i]);
    else if (argument === '--transport') options.transport = argv[++i];
  }
  return options;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

// Sequential round trips: each event is sent when the previous reply arrived.
function roundTrips(socket, count) {
  return new Promise((resolve) => {
    const samples = [];
    let sentAt = 0n;
    const sendNext = () => {
      sentAt = process.hrtime.bigint();
      socket.emit('__echo', { seq: samples.length, text: 'ping' });
    };
    const onReply = () => {
      samples.push(Number(process.hrtime.bigint() - sentAt) / 1000);
      if (samples.length === count) {
        socket.off('__echo_reply', onReply);
        resolve(samples);
      } else {
        sendNext();
      }
    };
    socket.on('__echo_reply', onReply);
    sendNext();
  });
}

// count events sent back to back; the time until the last reply arrived.
function pipelined(socket, count) {
  return new Promise((resolve) => {
    let received = 0;
    const started = process.hrtime.bigint();
    const onReply = () => {
      received += 1;
      if (received === count) {
        socket.off('__echo_reply', onReply);
        resolve(Number(process.hrtime.bigint() - started) / 1e9);
      }
    };
    socket.on('__echo_reply', onReply);
    for (let i = 0; i < count; i += 1) socket.emit('__echo', { seq: i, text: 'ping' });
  });
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  const socket = io(options.url, {
    path: '/ws',
    transports: [options.transport],
    query: { deviceId: options.device, token: process.env.BENCH_TOKEN || '' },
    forceNew: true,
    reconnection: false,
    timeout: 8000,
  });
  await new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('connect_error', (error) => reject(new Error(`connect error: ${error.message}`)));
  });
  await roundTrips(socket, 200); // warm-up
  const samples = await roundTrips(socket, options.roundTrips);
  await pipelined(socket, 1000); // warm-up
  const rates = [];
  for (let run = 0; run < options.runs; run += 1) rates.push(options.events / (await pipelined(socket, options.events)));
  socket.disconnect();
  const result = {
    medianRttUs: median(samples),
    roundTrips: options.roundTrips,
    eventsPerSecond: median(rates),
    events: options.events,
    runs: options.runs,
  };
  console.log(`BENCH_RESULT ${JSON.stringify(result)}`);
}

main().catch((error) => {
  console.error(`bench-client: ${error.message}`);
  process.exit(1);
});
