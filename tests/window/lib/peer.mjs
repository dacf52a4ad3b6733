// An independent OPC UA server (node-opcua, tests/interop/connector/test_server.js) for a window
// test to connect to. It runs in the test's private HOME, so its certificate folder is the test's
// own, and it ends with the test (and also when its standard input closes).
//
//   const peer = await startPeerServer(t, app, 'users-only');
//   await app.fill(endpointField, peer.url);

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
    return { ...peer, port: Number(port), url: `opc.tcp://localhost:${port}` };
}
