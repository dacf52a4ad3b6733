// The update endpoint of the update flow's tests: an HTTPS server on the prepared loopback address
// with the certificate that only the test program trusts. Each scenario says what the check is
// answered and which files can be downloaded; a file can be held back in parts that the test
// releases one by one, so that every progress step can be seen in the window.

import { readFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { waitUntil } from '../lib/wait.mjs';

class HeldFile {
    constructor(bytes, parts) {
        this.bytes = bytes;
        const cuts = Array.from({ length: parts + 1 }, (_, i) => Math.floor((bytes.length * i) / parts));
        this.parts = cuts.slice(1).map((end, i) => bytes.subarray(cuts[i], end));
        this.held = parts > 1;
        this.released = 0;
        this.waiters = [];
    }
    // Lets the next `count` parts go out.
    release(count = 1) {
        this.released += count;
        for (const wake of this.waiters.splice(0)) wake();
    }
    async send(response) {
        response.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': this.bytes.length });
        response.flushHeaders();
        for (const [i, part] of this.parts.entries()) {
            while (this.held && this.released <= i) {
                await new Promise((wake) => this.waiters.push(wake));
                if (response.destroyed) return;
            }
            response.write(part);
        }
        response.end();
    }
}

export class UpdateServer {
    static async start(world) {
        const server = new UpdateServer(world);
        await new Promise((resolveListen, reject) => {
            server.https.once('error', (error) =>
                reject(new Error(`the update server cannot listen on ${world.host}:${world.port} (${error.message}); prepare the test program again`)),
            );
            server.https.listen(world.port, world.host, resolveListen);
        });
        return server;
    }

    constructor(world) {
        this.origin = `https://${world.host}:${world.port}`;
        this.https = createServer({ key: readFileSync(world.keyFile), cert: readFileSync(world.certFile) }, (request, response) =>
            this.answer(request, response),
        );
        this.reset();
    }

    // Back to a server that answers every check with 204 and has no files.
    reset() {
        this.requests = [];
        this.check = { status: 204 };
        this.files = new Map();
    }

    url(path) {
        return this.origin + path;
    }

    // The answer to update checks: { status: 204 } or { description }.
    answerChecks(answer) {
        this.check = answer;
    }

    // Serves `bytes` at `path`; with `parts` above 1 each part waits for the file's release().
    offerFile(path, bytes, { parts = 1 } = {}) {
        const file = new HeldFile(bytes, parts);
        this.files.set(path, file);
        return file;
    }

    requestsTo(prefix) {
        return this.requests.filter((request) => request.path.startsWith(prefix));
    }

    // Waits until `count` requests whose path starts with `prefix` have arrived.
    waitForRequests(prefix, count = 1, timeoutMs) {
        return waitUntil(() => this.requestsTo(prefix).length >= count && this.requestsTo(prefix), {
            what: `${count} request(s) to ${prefix}`,
            timeoutMs,
        });
    }

    answer(request, response) {
        this.requests.push({ method: request.method, path: request.url, accept: request.headers.accept });
        if (request.url.startsWith('/update/')) {
            if (this.check.status === 204) {
                response.writeHead(204).end();
                return;
            }
            const body = JSON.stringify(this.check.description);
            response.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) }).end(body);
            return;
        }
        const file = this.files.get(request.url);
        if (!file) {
            response.writeHead(404).end();
            return;
        }
        file.send(response).catch(() => response.destroy());
    }

    close() {
        this.https.closeAllConnections();
        for (const file of this.files.values()) file.release(Infinity);
        return new Promise((resolveClose) => this.https.close(() => resolveClose()));
    }
}
