// A fresh start as a person sees it in the real window.

import assert from 'node:assert/strict';
import { startApp, windowTest } from './lib/app.mjs';

windowTest('a fresh start: title, inner size, server mode on port 4840, sixteen unread rows, empty log', async (t) => {
    const app = await startApp(t);
    assert.equal(await app.session.title(), 'Quorvane');
    assert.deepEqual(await app.innerSize(), { width: 960, height: 640 });
    assert.deepEqual(app.input.offset, { x: 0, y: 0 }, 'without a window manager the viewport starts at the screen corner');
    // The menu entry's StartupWMClass names this class, so a desktop groups the window under it.
    const classed = await app.input.xdotool('search', '--onlyvisible', '--class', '^quorvane$').catch(() => '');
    assert.notEqual(classed.trim(), '', "the window's X11 class is the program's name, quorvane");

    assert.equal(await (await app.byText('Server', 'button')).attribute('aria-pressed'), 'true');
    assert.equal(await (await app.find('#qv-port')).property('value'), '4840');
    await app.button('Start Server');

    const rows = await app.tableRows();
    assert.equal(rows.length, 16);
    assert.deepEqual(rows.map((cells) => cells[3]), Array(16).fill('—'));
    assert.equal(rows[0][0], 'ns=2;s=Reactor.Temperature');
    assert.equal(rows[15][0], 'ns=2;s=Boiler.SafetyValve');

    assert.deepEqual(await app.logLines(), []);
    assert.match(await app.bodyText(), /Communication log will appear here/);
});
