// An independent OPC UA server (node-opcua, tests/interop/connector/test_server.js) for a window
// test to connect to. It runs in the test's private HOME, so its certificate folder is the test's
// own, and it ends with the test (and also when its standard input closes).
//
//   const peer = await startPeerServer(t, app, 'users-only');
//   await app.fill(endpointField, peer.url);
//   assert.equal(await peer.valueOf('Int64'), '8');

import { join } from 'node:path';
import { startProcess, stopGroup } from './processes.mjs';
import { waitUntil } from './wait.mjs';

const SCRIPT = new URL('../../interop/connector/test_server.js', import.meta.url).pathname;

// `mode`: "full" (anonymous or user1/pass1), "users-only" (user1/pass1 only) or "empty".
export async function startPeerServer(t, app, mode = 'full') {
    const peer = startProcess('node', [SCRIPT, '0', mode], {
        env: { ...process.env, HOME: app.home },
        logPath: join(app.dir, `peer-${mode}.log`),
        stdin: 'pipe',
    });
    t.after(() => stopGroup(peer.pid));
    let exited = null;
    peer.exited.then((how) => {
        exited = how;
    });
    const port = await waitUntil(
        () => {
            if (exited) throw new Error(`the peer server ended at start (${JSON.stringify(exited)}): ${peer.log()}`);
            return peer.log().match(/^READY (\d+)$/m)?.[1];
        },
        { what: 'the node-opcua server to listen', timeoutMs: 60000 },
    );
    // The text of the value that the variable Demo.<name> holds now, as the server holds it.
    let asked = 0;
    const valueOf = (name) => {
        const tag = ++asked;
        peer.child.stdin.write(`value ${tag} ${name}\n`);
        return waitUntil(() => peer.log().match(new RegExp(`^VALUE ${tag} (.*)$`, 'm'))?.[1], {
            what: `the peer to tell the value of ${name}`,
        });
    };
    return { ...peer, port: Number(port), url: `opc.tcp://localhost:${port}`, valueOf };
}
