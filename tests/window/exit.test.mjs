// How the program ends when the desktop asks it to: a session's logout sends SIGTERM, a terminal's
// Ctrl+C SIGINT. Either ends it as closing its window does, with its orderly stop: exit status 0
// and the built-in server's port free the moment the process is gone.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { appBinary, freePort, launchApp, privateEnv, windowTest } from './lib/app.mjs';
import { startDisplay } from './lib/display.mjs';
import { startPeerServer } from './lib/peer.mjs';
import { listening, startProcess, stopGroup } from './lib/processes.mjs';
import { waitUntil } from './lib/wait.mjs';

for (const signal of ['SIGTERM', 'SIGINT']) {
    windowTest(`exit: ${signal} while the server serves ends the program with status 0 and frees the port`, async (t) => {
        const app = await launchApp(t);
        const port = await freePort();
        await app.fill(await app.find('#qv-port'), String(port));
        await app.click(await app.button('Start Server'));
        await app.waitForLog(`Server started: opc.tcp://localhost:${port}`);
        assert.ok(listening(port), 'the server listens');

        let ended = null;
        app.process.exited.then((how) => {
            ended = how;
        });
        process.kill(app.process.pid, signal);
        await waitUntil(() => ended, { what: `the program to end after ${signal}`, timeoutMs: 30000 });
        assert.equal(listening(port), false, 'the port is free once the program is gone');
        assert.deepEqual(ended, { code: 0, signal: null }, app.output());
        for (const report of ['AddressSanitizer', 'runtime error']) {
            assert.ok(!app.output().includes(report), app.output());
        }
    });
}

// Once the event loop has ended, a signal has its default effect again: a second SIGTERM ends a
// clean-up that waits, here for a server that stopped answering while the client was connected.
windowTest('exit: SIGTERM repeated while the clean-up waits for a silent server ends the program', async (t) => {
    const app = await launchApp(t);
    const peer = await startPeerServer(t, app, 'full');
    const resume = () => {
        try {
            process.kill(peer.pid, 'SIGCONT');
        } catch {
            // gone
        }
    };
    t.after(resume);
    await app.click(await app.button('Client'));
    await app.fill(await app.waitFor(() => app.find('#qv-field-endpointUrl'), 'the connection form'), peer.url);
    await app.click(await app.button('Connect'));
    await app.waitForLog(`Connected to ${peer.url}`, 20000);
    // The server is still there but answers nothing: the client's close waits for it.
    process.kill(peer.pid, 'SIGSTOP');

    let ended = null;
    app.process.exited.then((how) => {
        ended = how;
    });
    const repeat = setInterval(() => {
        try {
            process.kill(app.process.pid, 'SIGTERM');
        } catch {
            // gone
        }
    }, 20);
    try {
        await waitUntil(() => ended, { what: 'the program to end under repeated SIGTERM', timeoutMs: 30000 });
    } finally {
        clearInterval(repeat);
    }
    resume();
    assert.deepEqual(ended, { code: null, signal: 'SIGTERM' }, `a later SIGTERM ended the clean-up\n${app.output()}`);
});

// The built-in check (--self-test) runs the same window. Cut short, it has not passed: status 1
// and the reason, after the same orderly stop. Its script starts the server and never answers.
windowTest('exit: a self-test cut short by SIGTERM fails with status 1 and still frees the port', async (t) => {
    const dir = mkdtempSync(join(tmpdir(), 'qv-window-'));
    const env = privateEnv(dir, {});
    const display = await startDisplay({ logPath: join(dir, 'xvfb.log'), env });
    const port = await freePort();
    const script = join(dir, 'serve.js');
    writeFileSync(
        script,
        `window.webkit.messageHandlers.quorvane.postMessage(JSON.stringify({ cmd: 'server_start', args: { port: ${port} } }));
        await new Promise(() => {});`,
    );
    const app = startProcess(appBinary(), ['--self-test', script], {
        env: { ...env, DISPLAY: display.name },
        logPath: join(dir, 'app.log'),
    });
    t.after(async () => {
        await stopGroup(app.pid);
        await stopGroup(display.pid);
        rmSync(dir, { recursive: true, force: true });
    });
    let ended = null;
    app.exited.then((how) => {
        ended = how;
    });
    await waitUntil(() => listening(port) || ended, { what: 'the self-test to start the server', timeoutMs: 60000 });
    assert.equal(ended, null, app.log());

    process.kill(app.pid, 'SIGTERM');
    await waitUntil(() => ended, { what: 'the program to end after SIGTERM', timeoutMs: 30000 });
    assert.equal(listening(port), false, 'the port is free once the program is gone');
    assert.deepEqual(ended, { code: 1, signal: null }, app.log());
    assert.match(app.log(), /^self-test: interrupted before the probe answered$/m);
});
