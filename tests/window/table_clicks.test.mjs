// Clicks on the node table as a person makes them: one click opens the write dialog, a
// double-click copies the cell instead, by the desktop's own double-click time and also when
// the machine is too busy to deliver the second click in time.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { availableParallelism, tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, windowTest } from './lib/app.mjs';

const DIALOG = '[role="dialog"][aria-label="Write value"]';

// A fresh scratch folder whose HOME sets GTK's double-click time.
function homeWithDoubleClickTime(ms) {
    const dir = mkdtempSync(join(tmpdir(), 'qv-window-'));
    const gtk = join(dir, 'home', '.config', 'gtk-4.0');
    mkdirSync(gtk, { recursive: true });
    writeFileSync(join(gtk, 'settings.ini'), `[Settings]\ngtk-double-click-time=${ms}\n`);
    return dir;
}

function cell(app, row, column) {
    return app.xpath(`//table/tbody/tr[${row}]/td[${column}]`);
}

async function clipboard(app) {
    return app.clipboard().catch(() => '');
}

// Whether a dialog is open once the page's own timers have run past one double-click time: a
// click still waiting to open the dialog has fired by then. The page's timers, not the test's,
// so that a slow page is waited for.
function dialogOpenAfterTheWait(app) {
    return app.asyncScript(`await new Promise((resolve) => setTimeout(resolve, window.__quorvaneDoubleClickMs + 200));
        return document.querySelectorAll('${DIALOG}').length > 0;`);
}

// Double-clicks the cell and waits for its text on the clipboard; answers whether a dialog
// stayed open.
async function doubleClickCopies(app, target, delay) {
    const text = await target.property('textContent');
    assert.notEqual(await clipboard(app), text, 'the clipboard does not hold the cell yet');
    await app.click(target, { repeat: 2, delay });
    await app.waitFor(async () => (await clipboard(app)) === text, `"${text}" on the clipboard`);
    return dialogOpenAfterTheWait(app);
}

// Clicks 500 ms apart are two clicks by the default time; the desktop's longer time leaves room
// for a busy machine to deliver the second click late and still within it.
windowTest('table clicks: with a 1000 ms double-click time, clicks 500 ms apart copy the cell and open no dialog; one click opens it', async (t) => {
    const app = await startApp(t, { dir: homeWithDoubleClickTime(1000) });
    assert.equal(await app.script('return window.__quorvaneDoubleClickMs'), 1000, 'the page knows the desktop setting');

    assert.equal(await doubleClickCopies(app, await cell(app, 3, 1), 500), false, 'no dialog after the double-click');

    const single = await cell(app, 5, 1);
    await app.click(single);
    await app.waitFor(() => app.find(DIALOG), 'one click to open the write dialog');
    assert.equal(await (await app.find('[data-testid="write-address"]')).property('textContent'), await single.property('textContent'));
});

windowTest('table clicks: on a busy machine a quick double-click copies the cell and leaves no dialog, 20 times in 20', async (t) => {
    const app = await startApp(t);
    // One spinning process per core, each ending by itself after two minutes at the latest.
    const spinners = [];
    t.after(() => {
        for (const spinner of spinners) spinner.kill('SIGKILL');
    });
    for (let i = 0; i < availableParallelism(); ++i) {
        spinners.push(spawn(process.execPath, ['-e', 'const end = Date.now() + 120000; while (Date.now() < end);'], { stdio: 'ignore' }));
    }

    const missed = [];
    for (let attempt = 0; attempt < 20; ++attempt) {
        // A cell of another text each time, and never the last one's place, so that no two
        // attempts make one gesture; all in the table box's view.
        const target = await cell(app, (attempt % 8) + 1, (Math.floor(attempt / 8) % 2) + 1);
        if (await doubleClickCopies(app, target, 80)) {
            missed.push(attempt);
            await app.click(await app.button('Cancel'));
            await app.waitFor(async () => (await app.findAll(DIALOG)).length === 0, 'the dialog to close');
        }
    }
    assert.deepEqual(missed, [], 'attempts that left the write dialog open');
});

windowTest('table clicks: a second click that reaches the page after the dialog opened still copies the cell and closes it', async (t) => {
    // A long double-click time leaves room to hold the second click back in between.
    const app = await startApp(t, { dir: homeWithDoubleClickTime(1500) });
    // The window counts the second click as a double-click's, but the page, busy with the first
    // click once its own handler has run, takes the second only after its wait has run out, as
    // on a machine too busy to deliver it in time. The clicks are recorded as they arrive, before
    // the page's own handlers see them.
    await app.script(`window.__qvClicks = [];
        window.addEventListener('click', (event) => {
            window.__qvClicks.push({ detail: event.detail, dialog: document.querySelectorAll('${DIALOG}').length > 0 });
        }, true);
        window.addEventListener('click', () => {
            if (window.__qvClicks.length !== 1) return;
            const end = performance.now() + window.__quorvaneDoubleClickMs + 500;
            while (performance.now() < end);
        });`);
    // Whether the dialog has been drawn by the time the late click comes is the page's own
    // scheduling: each row is one attempt, until the click has found the dialog open once.
    const found = [];
    for (let row = 4; row <= 8 && !found.includes('the open dialog'); ++row) {
        const target = await cell(app, row, 1);
        const text = await target.property('textContent');
        await app.script('window.__qvClicks = []');
        await app.click(target, { repeat: 2, delay: 300 });
        await app.waitFor(async () => (await clipboard(app)) === text, `"${text}" on the clipboard`);
        const clicks = await app.script('return window.__qvClicks');
        assert.deepEqual(clicks.map((click) => click.detail), [1, 2], 'the window counted a double-click');
        assert.equal(await dialogOpenAfterTheWait(app), false, 'no dialog after the double-click');
        found.push(clicks[1].dialog ? 'the open dialog' : 'the table');
    }
    assert.ok(found.includes('the open dialog'), `the second click came to: ${found.join(', ')}`);
});
