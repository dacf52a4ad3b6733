// What could start the page afresh behind the back end's back: the web view's own right-click
// menu (its Reload, Back, Forward and Stop) and the loss of the web view's process.

import assert from 'node:assert/strict';
import { readlinkSync } from 'node:fs';
import { basename } from 'node:path';
import { attachAfter, attachAgain, freePort, startApp, windowTest } from './lib/app.mjs';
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

windowTest('a web view process that keeps ending is given up after the third time: the page is not loaded again and the window says why', async (t) => {
    // The program's own output is in the log of the driver that started it.
    const first = await startApp(t);
    let app = first;
    const pid = app.appPid();
    const gaveUp = "the web view's process of window `main` ended 3 times within 30 s; the page is not loaded again";
    const killed = new Set();
    const times = [];
    for (;;) {
        // The page has loaded in the process that is killed (a process killed while it starts
        // takes WebKit's own launcher down with it).
        const running = webProcesses(pid).filter((web) => !killed.has(web));
        assert.ok(running.length > 0, 'a web process runs the page');
        for (const web of running) {
            killed.add(web);
            process.kill(web, 'SIGKILL');
        }
        times.push(Date.now());
        const next = await waitUntil(
            () => (first.output().includes(gaveUp) ? 'gave up' : webProcesses(pid).some((web) => !killed.has(web)) && 'reloaded'),
            { what: 'the page to be loaded again or given up', timeoutMs: 60000 },
        );
        if (next === 'gave up') break;
        assert.ok(times.length < 10, 'the page is given up at some point');
        app = await attachAgain(t, app);
    }
    // On a machine slow enough to spread three losses over more than 30 s the first falls out.
    if (times[2] - times[0] < 30000) assert.equal(times.length, 3, 'given up at the third loss');
    assert.equal(occurrences(first.output(), gaveUp), 1);

    // Nothing starts a web process again; a reload would within this bound.
    const reloaded = await waitUntil(() => webProcesses(pid).some((web) => !killed.has(web)), {
        what: 'a new web process',
        timeoutMs: 3000,
    }).catch(() => false);
    assert.equal(reloaded, false, 'the page was loaded again');

    // The window shows the message in the page's place, selectable, so it can be copied.
    const window = (await app.input.xdotool('search', '--onlyvisible', '--name', '^Quorvane$')).trim().split('\n')[0];
    await app.input.xdotool('windowfocus', '--sync', window);
    await app.input.xdotool('mousemove', '--window', window, '480', '320', 'click', '1');
    await app.key('ctrl+a', 'ctrl+c');
    const shown = await app.waitFor(() => app.clipboard().catch(() => ''), 'the message on the clipboard');
    assert.match(shown, /^The page stopped working: its web process ended 3 times within 30 seconds\./);
});
