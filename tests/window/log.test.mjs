// The communication log in the real window: its filters, Copy All and the copy of one line
// through the X clipboard, and the CSV export into the private HOME's Downloads folder.

import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { freePort, startApp, windowTest } from './lib/app.mjs';

const LABELS = { info: '──', error: '✗', tx: 'TX' };

async function openExportMenu(app) {
    await app.click(await app.button('Export'));
    return app.waitFor(() => app.find('[role="menu"]'), 'the export menu');
}

// A log with every direction the page writes: info lines of the server, a refused write of a text
// with a quote and a comma (an error line, then its tx line), a good write.
async function fillTheLog(app) {
    const port = await freePort();
    await app.fill(await app.find('#qv-port'), String(port));
    await app.click(await app.button('Start Server'));
    await app.waitForLog(`Server started: opc.tcp://localhost:${port}`);
    await app.writeValue(0, 'say "hi", ok');
    await app.waitForLog('Write say "hi", ok to ns=2;s=Reactor.Temperature (server)');
    await app.writeValue(1, '2.5');
    await app.waitForLog('Write 2.5 to ns=2;s=Reactor.Pressure (server)');
    const lines = await app.logLines();
    assert.deepEqual(
        lines.map((line) => line.label),
        [LABELS.info, LABELS.error, LABELS.tx, LABELS.tx],
        JSON.stringify(lines),
    );
    return lines;
}

const asCopied = (line) => `${line.time} ${line.label} ${line.message}`;

windowTest('the log: each filter shows only its lines, Copy All and one line go to the clipboard', async (t) => {
    const app = await startApp(t);
    const all = await fillTheLog(app);

    const filters = [
        { button: 'TX', shows: [LABELS.tx] },
        { button: 'RX', shows: [] },
        { button: 'Info', shows: [LABELS.info] },
        { button: 'All', shows: [LABELS.info, LABELS.error, LABELS.tx] },
    ];
    for (const filter of filters) {
        const button = await app.button(filter.button);
        await app.click(button);
        await app.waitFor(async () => (await button.attribute('aria-pressed')) === 'true', `${filter.button} to be pressed`);
        const expected = all.filter((line) => filter.shows.includes(line.label));
        assert.deepEqual(await app.logLines(), expected, filter.button);
        if (expected.length === 0) assert.match(await app.bodyText(), /No matching entries/);
    }

    await openExportMenu(app);
    await app.click(await app.button('Copy All to Clipboard'));
    await app.waitForText('Copied to clipboard');
    await app.waitFor(async () => (await app.findAll('[role="menu"]')).length === 0, 'the menu to close');
    assert.equal(await app.waitFor(() => app.clipboard()), all.map(asCopied).join('\n'));

    // A click on a line copies that line alone and marks it.
    const lines = await app.findAll('[title="Click to copy"]');
    await app.click(lines[1]);
    await app.waitFor(async () => (await lines[1].text()).endsWith('Copied'), 'the line to show "Copied"');
    assert.equal(await app.clipboard(), asCopied(all[1]));
});

windowTest('the log: Export to CSV saves the lines in ~/Downloads under the name shown', async (t) => {
    const app = await startApp(t);
    const lines = await fillTheLog(app);

    await openExportMenu(app);
    const before = Date.now();
    await app.click(await app.button('Export to CSV'));
    const note = await app.waitFor(async () => (await app.bodyText()).match(/Saved: ~\/Downloads\/(\S+)/), 'the saved note');
    const name = note[1];
    const stamp = name.match(/^quorvane-log-(\d{4}-\d\d-\d\d)T(\d\d)-(\d\d)-(\d\d)\.csv$/);
    assert.ok(stamp, name);
    const named = Date.parse(`${stamp[1]}T${stamp[2]}:${stamp[3]}:${stamp[4]}Z`);
    assert.ok(named >= Math.floor(before / 1000) * 1000 && named <= Date.now(), `${name} carries the UTC time of the export`);
    await app.waitForLog(`Log exported to ${name}`);

    const downloads = join(app.home, 'Downloads');
    const path = join(downloads, name);
    const bytes = await app.waitFor(() => {
        if (!existsSync(path)) return null;
        const content = readFileSync(path);
        // complete once the last line has arrived
        return content.toString('utf8').endsWith(`"${lines.at(-1).message}"`) && content;
    }, `${path} to be written`);
    assert.deepEqual(readdirSync(downloads), [name], 'nothing else is saved');
    assert.notDeepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf], 'no byte-order mark');
    const text = bytes.toString('utf8');
    assert.ok(!text.endsWith('\n'), 'no line feed after the last line');

    const [header, ...rows] = text.split('\n');
    assert.equal(header, 'Timestamp,Direction,Message');
    assert.equal(rows.length, lines.length, 'one row per line, without the export line itself');
    rows.forEach((row, i) => {
        const line = lines[i];
        const quoted = `"${line.message.replaceAll('"', '""')}"`;
        assert.match(row, /^\d\d:\d\d:\d\d\.\d{3},/, row);
        assert.equal(row.slice(0, 8), line.time, 'the time of day as shown');
        assert.equal(row.slice(12), `,${line.label},${quoted}`);
    });
    assert.equal(rows[2].slice(12), ',TX,"Write say ""hi"", ok to ns=2;s=Reactor.Temperature (server)"');
});

windowTest('the log: a second export within the same second is saved under a numbered name, which the note and the log name', async (t) => {
    const app = await startApp(t);
    const port = await freePort();
    await app.fill(await app.find('#qv-port'), String(port));
    await app.click(await app.button('Start Server'));
    await app.waitForLog(`Server started: opc.tcp://localhost:${port}`);
    const downloads = join(app.home, 'Downloads');
    const exportedNames = async () =>
        (await app.logLines()).filter((line) => line.message.startsWith('Log exported to ')).map((line) => line.message.slice(16));

    // Both exports must fall within one second: the page's clock is held at one instant for
    // them, as a fast pair of clicks would find it, whatever the load on the machine.
    await app.script(`const Native = Date;
        const instant = Native.now();
        window.Date = class extends Native {
            constructor(...args) {
                super(...(args.length === 0 ? [instant] : args));
            }
        };`);
    for (let i = 0; i < 2; ++i) {
        await openExportMenu(app);
        await app.click(await app.button('Export to CSV'));
        await app.waitFor(async () => (await app.findAll('[role="menu"]')).length === 0, 'the menu to close');
    }
    const names = await app.waitFor(async () => {
        const all = await exportedNames();
        return all.length === 2 && all;
    }, 'two export lines');
    const first = names[0].match(/^(quorvane-log-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d)\.csv$/);
    assert.ok(first, names[0]);
    assert.equal(names[1], `${first[1]} (1).csv`, 'the second line names the numbered file');
    await app.waitForText(`Saved: ~/Downloads/${names[1]}`);
    for (const name of names) {
        await app.waitFor(() => existsSync(join(downloads, name)), `${name} to be written`);
    }
    assert.deepEqual(new Set(await exportedNames()), new Set(readdirSync(downloads)), 'the log names exactly the files saved');
});
