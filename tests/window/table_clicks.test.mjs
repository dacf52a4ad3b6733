// Clicks on the node table as a person makes them: one click opens the write dialog, a
// double-click copies the cell instead, by the desktop's own double-click time and also when
// the machine is too busy to deliver the second click in time.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { availableParallelism, tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePort, startApp, windowTest } from './lib/app.mjs';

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

    // The presses' own time stamps, as the X server gave them: a machine this busy can send the
    // second press later than the double-click time, and then the desktop counts no double-click.
    // Such an attempt is made again (a bounded number of times); the others must copy.
    await app.script(`window.__qvPresses = [];
        window.addEventListener('mousedown', (event) => window.__qvPresses.push(event.timeStamp), true);`);
    const ms = await app.script('return window.__quorvaneDoubleClickMs');
    const missed = [];
    const stretched = [];
    for (let attempt = 0; attempt < 20 && stretched.length < 20; ) {
        // A cell of another text each time, and never the last one's place, so that no two
        // attempts make one gesture; all in the table box's view.
        const place = attempt + stretched.length;
        const target = await cell(app, (place % 8) + 1, (Math.floor(place / 8) % 2) + 1);
        const text = await target.property('textContent');
        assert.notEqual(await clipboard(app), text, 'the clipboard does not hold the cell yet');
        await app.pastDoubleClickTime();
        const pressed = await app.script('return window.__qvPresses.length');
        await app.click(target, { repeat: 2, delay: 80 });
        await app.inputTaken();
        const [first, second] = (await app.script('return window.__qvPresses')).slice(pressed);
        if (second - first >= ms) {
            stretched.push(Math.round(second - first));
        } else {
            await app.waitFor(async () => (await clipboard(app)) === text, `"${text}" on the clipboard`);
            if (await dialogOpenAfterTheWait(app)) missed.push(attempt);
            ++attempt;
        }
        if ((await app.findAll(DIALOG)).length > 0) {
            await app.click(await app.button('Cancel'));
            await app.waitFor(async () => (await app.findAll(DIALOG)).length === 0, 'the dialog to close');
        }
    }
    assert.deepEqual(missed, [], `attempts that left the write dialog open (presses sent again, stretched apart: ${stretched.join(', ')} ms)`);
    assert.ok(stretched.length < 20, `the machine stretched every double-click: ${stretched.join(', ')} ms`);
});

// A second press that the page takes only after its wait has run out and the dialog has opened,
// as a machine too busy to deliver it in time hands it over: the page holds it back until the
// dialog is open, so that the late click always finds it. Soon after another click the web view
// counts neither press as a double-click's: the press's own time stamp has to tell. The page's
// copy is what is checked: the clipboard refuses a click handed over by a script.
windowTest('table clicks: a second click that reaches the page after the dialog opened still copies the cell and closes it', async (t) => {
    const app = await startApp(t);
    await app.script(`window.__qvCopied = [];
        const write = navigator.clipboard.writeText.bind(navigator.clipboard);
        navigator.clipboard.writeText = (text) => {
            window.__qvCopied.push(text);
            return write(text);
        };`);
    const caption = await app.byText('Device Template', 'div');
    const cases = [
        ['alone', [], await cell(app, 4, 1)],
        ['250 ms after a click on a caption', [{ target: caption }], await cell(app, 6, 1)],
    ];
    for (const [what, before, target] of cases) {
        await app.pastDoubleClickTime();
        const text = await target.property('textContent');
        await app.script('window.__qvCopied = []');
        await app.holdPresses({ from: before.length + 2, until: `document.querySelector('${DIALOG}') !== null` });
        await app.clickInTurn([...before, { target, after: before.length > 0 ? 250 : 0 }, { target, after: 80 }]);
        await app.waitFor(async () => (await app.script('return window.__qvHeld.handedOver')) >= 3, `the held press to be handed over (${what})`);
        assert.deepEqual(await app.script('return window.__qvCopied'), [text], `the cell copied once (${what})`);
        assert.equal(await dialogOpenAfterTheWait(app), false, `no dialog after the double-click (${what})`);
    }
});

// What a person did just before the double-click, and what it takes to get there.
const BEFORE = [
    ['a click on a caption', async (app) => ({ target: await app.byText('Device Template', 'div') })],
    [
        'clicking Write',
        async (app) => {
            await app.click(await cell(app, 1, 4));
            await app.waitFor(() => app.find(DIALOG), 'the write dialog');
            await app.pastDoubleClickTime();
            return {
                target: await app.xpath('//form[@role="dialog"]//button[normalize-space(.)="Write"]'),
                // The dialog above the table closes once the write is answered: the double-click
                // comes after that, and so at least the gap after the click.
                until: async () => (await app.findAll(DIALOG)).length === 0,
            };
        },
    ],
    ['copying a log line', async (app) => ({ target: (await app.findAll('[title="Click to copy"]'))[0] })],
];

for (const [what, prepare] of BEFORE) {
    windowTest(`table clicks: a double-click 110, 250 or 380 ms after ${what} copies the cell and opens no dialog`, async (t) => {
        const app = await startApp(t);
        const port = await freePort();
        await app.fill(await app.find('#qv-port'), String(port));
        await app.click(await app.button('Start Server'));
        await app.waitForLog(`Server started: opc.tcp://localhost:${port}`);
        await app.waitFor(async () => (await app.tableRows())[0][3] === '0', 'the first poll');
        for (const [i, gap] of [110, 250, 380].entries()) {
            const target = await cell(app, i + 3, 1);
            const text = await target.property('textContent');
            await app.pastDoubleClickTime();
            const before = await prepare(app);
            if (before.until) {
                const clicked = Date.now();
                await app.click(before.target);
                await app.waitFor(before.until, `the table to be free after ${what}`);
                await app.clickInTurn([{ target, after: Math.max(0, clicked + gap - Date.now()) }, { target, after: 80 }]);
            } else {
                await app.clickInTurn([before, { target, after: gap }, { target, after: 80 }]);
            }
            await app.waitFor(async () => (await clipboard(app)) === text, `"${text}" on the clipboard, ${gap} ms after ${what}`);
            await app.inputTaken();
            assert.equal(await dialogOpenAfterTheWait(app), false, `no dialog after the double-click ${gap} ms after ${what}`);
        }
    });
}

windowTest('table clicks: two quick double-clicks on neighbouring cells copy the second cell and open no dialog', async (t) => {
    const app = await startApp(t);
    const pairs = [
        [80, await cell(app, 2, 1), await cell(app, 3, 1)],
        [250, await cell(app, 5, 1), await cell(app, 5, 2)],
    ];
    for (const [gap, first, second] of pairs) {
        const text = await second.property('textContent');
        await app.pastDoubleClickTime();
        await app.clickInTurn([{ target: first }, { target: first, after: 80 }, { target: second, after: gap }, { target: second, after: 80 }]);
        await app.waitFor(async () => (await clipboard(app)) === text, `"${text}" on the clipboard, ${gap} ms after the first double-click`);
        await app.inputTaken();
        assert.equal(await dialogOpenAfterTheWait(app), false, `no dialog after the double-clicks ${gap} ms apart`);
    }
});
