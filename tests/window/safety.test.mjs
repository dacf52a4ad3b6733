// What the window must never do: show a page that is not the application's, and keep anything of
// the old process (its server's port) across a restart.

import assert from 'node:assert/strict';
import { freePort, restartAndAttach, startApp, windowTest } from './lib/app.mjs';
import { listening } from './lib/processes.mjs';

const APP_PAGE = /^quorvane:\/\/localhost\//;

async function startServer(app, port) {
    await app.fill(await app.find('#qv-port'), String(port));
    await app.click(await app.button('Start Server'));
    await app.waitForLog(`Server started: opc.tcp://localhost:${port}`);
}

windowTest('safety: the window refuses to leave its page and opens no other window', async (t) => {
    const app = await startApp(t);
    assert.match(await app.session.url(), APP_PAGE);
    await app.script('window.__qvSamePage = true');

    // A new window for a web page, the location set to a local file, and a link a person clicks.
    // The link's refusal comes last, after the two before it have been decided.
    await app.script("window.open('https://example.org/opened'); return true");
    await app.script("location.href = 'file:///etc/passwd'; return true");
    await app.script(`const link = document.createElement('a');
        link.id = 'qv-away';
        link.href = 'https://example.org/clicked';
        link.textContent = 'away';
        link.style.cssText = 'position: fixed; left: 400px; top: 300px; z-index: 5000; padding: 20px; background: red';
        document.body.append(link);`);
    await app.click(await app.find('#qv-away'));
    await app.waitFor(
        () => app.output().includes('refused a navigation to https://example.org/clicked'),
        'the clicked link to be refused',
    );

    assert.match(await app.session.url(), APP_PAGE);
    assert.equal(await app.script('return window.__qvSamePage === true'), true, 'the page was never replaced');
    assert.equal((await app.windowHandles()).length, 1, 'no second window');
    // And the page still works.
    await startServer(app, await freePort());
});

windowTest('safety: a restart while the server runs leaves its port free in the new process', async (t) => {
    const app = await startApp(t);
    const port = await freePort();
    await startServer(app, port);
    assert.ok(listening(port), 'the server listens before the restart');

    // The restart the page asks for once an update is installed. The old image may be gone
    // before its answer to the script reaches the driver; whether the restart came is what the
    // attach waits for.
    const restart = "window.webkit.messageHandlers.quorvane.postMessage({ cmd: 'plugin:process|restart', args: {} })";
    const again = await restartAndAttach(t, app, () => app.script(restart).catch(() => {}));
    assert.match(await again.session.url(), APP_PAGE);
    assert.deepEqual(await again.logLines(), [], 'the new process starts afresh');
    await again.button('Start Server');
    assert.ok(!listening(port), 'nothing listens on the port after the restart');

    await startServer(again, port);
    assert.ok(listening(port));
});
