// A slow link: a loopback TCP proxy in front of a server that holds every byte for half a round
// trip in each direction, in order. It reads the OPC UA chunks passing through (security None,
// so their bodies are plain) and records each service request and answer with its request id,
// so that a test can count what was out at once and in which order things passed.
//
// The session is opened over a quick link (`openingRoundTripMs`) and the link turns slow with
// the first Browse, so that the session's opening stays within the client's connect wait.
//
//   const link = await startDelayProxy(t, peer.port, 1200);
//   await app.fill(endpointField, link.url);
//   assert.equal(link.mostOut('poll'), 1);

import { createConnection, createServer } from 'node:net';

// Binary encoding ids of the services a test tells apart.
const SERVICES = new Map([
    [631, ['read', 'request']],
    [634, ['read', 'answer']],
    [673, ['write', 'request']],
    [676, ['write', 'answer']],
    [527, ['browse', 'request']],
    [530, ['browse', 'answer']],
    [473, ['close', 'request']],
    [476, ['close', 'answer']],
    [397, ['fault', 'answer']],
]);
const CHUNK_HEADER = 8;
const SEQUENCE_END = 24; // header, channel id, token id, sequence number, request id
const MAX_CHUNK = 16 * 1024 * 1024;
const TIMESTAMPS_BOTH = 2;

// Reads an encoded NodeId at `at`: { id, end }, or null when it runs past the buffer.
function readNodeId(buffer, at) {
    const need = (n) => (at + n <= buffer.length ? true : null);
    switch (buffer[at]) {
        case 0x00:
            return need(2) && { id: buffer[at + 1], end: at + 2 };
        case 0x01:
            return need(4) && { id: buffer.readUInt16LE(at + 2), end: at + 4 };
        case 0x02:
            return need(7) && { id: buffer.readUInt32LE(at + 3), end: at + 7 };
        case 0x03:
        case 0x05: {
            if (!need(7)) return null;
            const length = Math.max(0, buffer.readInt32LE(at + 3));
            return need(7 + length) && { id: null, end: at + 7 + length };
        }
        case 0x04:
            return need(19) && { id: null, end: at + 19 };
        default:
            return null;
    }
}

// A read request that asks for both timestamps, with its node count: the page's polls do; the
// session's keep-alive and the browse's data-type reads ask for neither.
function isPoll(body, at) {
    const token = readNodeId(body, at);
    if (!token) return false;
    let cursor = token.end + 8 + 4 + 4; // timestamp, request handle, return diagnostics
    if (cursor + 4 > body.length) return false;
    cursor += 4 + Math.max(0, body.readInt32LE(cursor)); // audit entry id
    cursor += 4; // timeout hint
    const extension = readNodeId(body, cursor);
    if (!extension || extension.end >= body.length) return false;
    cursor = extension.end;
    const encoding = body[cursor];
    cursor += 1;
    if (encoding !== 0) {
        if (cursor + 4 > body.length) return false;
        cursor += 4 + Math.max(0, body.readInt32LE(cursor));
    }
    cursor += 8; // max age
    if (cursor + 8 > body.length || body.readUInt32LE(cursor) !== TIMESTAMPS_BOTH) return false;
    return { nodes: body.readInt32LE(cursor + 4) };
}

// Splits what one direction carries into chunks and records the first chunk of each message.
function chunkReader(record) {
    let pending = Buffer.alloc(0);
    return (data) => {
        pending = Buffer.concat([pending, data]);
        while (pending.length >= CHUNK_HEADER) {
            const size = pending.readUInt32LE(4);
            if (size < CHUNK_HEADER || size > MAX_CHUNK) {
                pending = Buffer.alloc(0); // not OPC UA any more; pass it on unread
                return;
            }
            if (pending.length < size) return;
            const chunk = pending.subarray(0, size);
            pending = pending.subarray(size);
            if (chunk.toString('latin1', 0, 3) !== 'MSG' || chunk.length < SEQUENCE_END + 4) continue;
            const type = readNodeId(chunk, SEQUENCE_END);
            const service = type && SERVICES.get(type.id);
            if (!service) continue;
            const [name, way] = service;
            const poll = name === 'read' && way === 'request' && isPoll(chunk, type.end);
            record({ service: poll ? 'poll' : name, way, requestId: chunk.readUInt32LE(20), ...(poll || {}) });
        }
    };
}

// Holds what one direction carries for `delayMs()` at the time it came, then writes it on, in
// order.
function delayedWriter(socket, delayMs) {
    const queue = [];
    let timer = null;
    const flush = () => {
        timer = null;
        const now = Date.now();
        while (queue.length > 0 && queue[0].due <= now) {
            const { data, end } = queue.shift();
            if (end) socket.end();
            else if (!socket.destroyed) socket.write(data);
        }
        if (queue.length > 0) timer = setTimeout(flush, queue[0].due - now);
    };
    const push = (entry) => {
        queue.push({ ...entry, due: Date.now() + delayMs() });
        if (!timer) timer = setTimeout(flush, Math.max(0, queue[0].due - Date.now()));
    };
    return {
        write: (data) => push({ data }),
        end: () => push({ end: true }),
        stop: () => clearTimeout(timer),
    };
}

export async function startDelayProxy(t, upstreamPort, roundTripMs, { openingRoundTripMs = 100 } = {}) {
    let slow = false;
    const half = () => Math.round((slow ? roundTripMs : openingRoundTripMs) / 2);
    // { at, service, way, requestId, connection }, in the order they left the proxy.
    const events = [];
    const sockets = new Set();
    let connections = 0;
    const proxy = createServer((client) => {
        const connection = ++connections;
        const upstream = createConnection(upstreamPort, '127.0.0.1');
        sockets.add(client);
        sockets.add(upstream);
        const toServer = delayedWriter(upstream, half);
        const toClient = delayedWriter(client, half);
        // An answer takes the name of its request: a poll's answer is a poll too.
        const open = new Map();
        const record = (event) => {
            const service = event.way === 'request' ? event.service : (open.get(event.requestId) ?? event.service);
            if (event.service === 'browse') slow = true;
            if (event.way === 'request') open.set(event.requestId, event.service);
            else open.delete(event.requestId);
            events.push({ ...event, service, connection, at: Date.now() });
        };
        const seenUp = chunkReader(record);
        const seenDown = chunkReader(record);
        // A request counts when it leaves for the server, an answer when it leaves for the client.
        client.on('data', (data) => toServer.write(data));
        upstream.on('data', (data) => toClient.write(data));
        const upWrite = upstream.write.bind(upstream);
        upstream.write = (data, ...rest) => (seenUp(data), upWrite(data, ...rest));
        const downWrite = client.write.bind(client);
        client.write = (data, ...rest) => (seenDown(data), downWrite(data, ...rest));
        const drop = () => {
            toServer.stop();
            toClient.stop();
            client.destroy();
            upstream.destroy();
        };
        client.on('error', drop);
        upstream.on('error', drop);
        // A side that closes is closed on the other after what it sent before.
        client.on('close', () => toServer.end());
        upstream.on('close', () => toClient.end());
    });
    await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
    t.after(() => {
        for (const socket of sockets) socket.destroy();
        proxy.close();
    });

    // The most requests of `service` that were out at once on one connection.
    const mostOut = (service) => {
        const out = new Map();
        let most = 0;
        for (const event of events) {
            if (event.service !== service) continue;
            const now = (out.get(event.connection) ?? 0) + (event.way === 'request' ? 1 : -1);
            out.set(event.connection, now);
            most = Math.max(most, now);
        }
        return most;
    };
    const port = proxy.address().port;
    return {
        port,
        url: `opc.tcp://localhost:${port}`,
        events,
        mostOut,
        // Events since index `from` that match `service` and `way`.
        count: (from, service, way) => events.slice(from).filter((e) => e.service === service && e.way === way).length,
    };
}
