// What could start the page afresh behind the back end's back: the web view's own right-click
// menu (its Reload, Back, Forward and Stop) and the loss of the web view's process.

import assert from 'node:assert/strict';
import { readlinkSync } from 'node:fs';
import { basename } from 'node:path';
import { attachAfter, freePort, startApp, windowTest } from './lib/app.mjs';
import { childrenOf } from './lib/processes.mjs';
import { waitUntil } from './lib/wait.mjs';

// The visible windows of the display; an open menu is one of its own.
async function visibleWindows(app) {
    const listed = await app.input.xdotool('search', '--onlyvisible', '--name', '.*').catch(() => '');
    return listed.trim().split('\n').filter(Boolean).length;
}

// Counts the right-clicks the page has seen, so a test knows the click arrived.
async function countContextMenus(app) {
    await app.script(`window.__qvMenus = 0;
        window.addEventListener('contextmenu', () => { window.__qvMenus += 1; }, true);`);
}

async function rightClick(app, element) {
    const seen = await app.script('return window.__qvMenus');
    await app.click(element, { button: 3 });
    await app.waitFor(async () => (await app.script('return window.__qvMenus')) > seen, 'the page to see the right-click');
}

windowTest('a right-click on the log or the table offers no menu; a field keeps its editing menu', async (t) => {
    const app = await startApp(t);
    await countContextMenus(app);
    const shown = await visibleWindows(app);

    // A text field's menu (cut, copy, paste, select all) still opens: the way menus are seen here
    // sees menus.
    await rightClick(app, await app.find('#qv-port'));
    await app.waitFor(async () => (await visibleWindows(app)) > shown, "the port field's menu to open");
    await app.key('Escape');
    await app.waitFor(async () => (await visibleWindows(app)) === shown, "the port field's menu to close");

    const targets = {
        log: await app.xpath(`//*[normalize-space(text())='Communication log will appear here']`),
        table: await app.xpath('//table/tbody/tr[1]/td[1]'),
    };
    for (const [name, element] of Object.entries(targets)) {
        await rightClick(app, element);
        // Everything there was to offer (back, forward, reload) is gone, so no menu opens at all.
        // Absence needs a bound: a menu that opens does so well within it.
        const opened = await waitUntil(async () => (await visibleWindows(app)) > shown, {
            what: `a menu on the ${name}`,
            timeoutMs: 2000,
        }).catch(() => false);
        if (opened) await app.key('Escape');
        assert.equal(opened, false, `a right-click on the ${name} opened a menu`);
    }
});

// The web view's processes below the application: it runs them inside a sandbox helper.
function webProcesses(pid) {
    const found = [];
    for (const child of childrenOf(pid)) {
        try {
            if (basename(readlinkSync(`/proc/${child}/exe`)) === 'WebKitWebProcess') found.push(child);
        } catch {
            // gone meanwhile
        }
        found.push(...webProcesses(child));
    }
    return found;
}

function occurrences(text, part) {
    return text.split(part).length - 1;
}

windowTest('the web view process ends while the server runs: the page comes back as at start and agrees with the back end', async (t) => {
    const app = await startApp(t);
    const port = await freePort();
    await app.fill(await app.find('#qv-port'), String(port));
    await app.click(await app.button('Start Server'));
    await app.waitForLog(`Server started: opc.tcp://localhost:${port}`);
    await app.button('Stop Server');

    const ended = webProcesses(app.appPid());
    assert.ok(ended.length > 0, 'the application runs a web process');
    // The driver's session ends with the process it drove; a second driver attaches afterwards.
    const again = await attachAfter(
        t,
        app,
        () => ended.forEach((pid) => process.kill(pid, 'SIGKILL')),
        "the web view's new process to start",
    );

    // The page is back in its start state: the server stopped, the log empty, port 4840.
    await again.button('Start Server');
    assert.deepEqual(await again.logLines(), []);
    assert.equal(await (await again.find('#qv-port')).property('value'), '4840');
    assert.equal(occurrences(app.output(), "the web view's process of window `main` ended"), 1);

    // The back end agrees: its server was stopped, so the port is free for a new one.
    await again.fill(await again.find('#qv-port'), String(port));
    await again.click(await again.button('Start Server'));
    const answer = await again.waitForLog((line) => line.message.startsWith('Server start'));
    assert.equal(answer.message, `Server started: opc.tcp://localhost:${port}`);
    await again.click(await again.button('Stop Server'));
    await again.waitForLog('Server stopped');
});
