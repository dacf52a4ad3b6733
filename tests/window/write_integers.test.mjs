// The 64-bit integers a person types are what the server stores, digit for digit, and what the
// table shows when it reads them back; one beyond the type is refused and the server keeps its
// value.

import assert from 'node:assert/strict';
import { startApp, windowTest } from './lib/app.mjs';
import { startPeerServer } from './lib/peer.mjs';

// Connects to the peer in client mode and answers the table's row index of each variable by name.
async function connectedRows(app, peer) {
    await app.click(await app.button('Client'));
    await app.fill(await app.waitFor(() => app.find('#qv-field-endpointUrl'), 'the connection form'), peer.url);
    await app.click(await app.button('Connect'));
    await app.waitForLog(`Connected to ${peer.url}`, 20000);
    const rows = await app.waitFor(async () => {
        const shown = await app.tableRows();
        return shown.some((cells) => cells[0] === 'ns=1;s=Demo.Int64' && cells[3] !== '—') && shown;
    }, 'the table to show the read values');
    return new Map(rows.map((cells, i) => [cells[1], i]));
}

const shownValue = async (app, row) => (await app.tableRows())[row][3];

// Writes `text` to the table row at `row` once the row is scrolled into view: a click lands on
// its value cell only when the cell is what lies under the pointer.
async function writeRow(app, row, text) {
    const cell = await app.xpath(`//table/tbody/tr[${row + 1}]/td[4]`);
    await app.script('arguments[0].scrollIntoView({ block: "center" })', cell);
    await app.waitFor(
        () =>
            app.script(
                `const box = arguments[0].getBoundingClientRect();
                return arguments[0].contains(document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2))`,
                cell,
            ),
        `row ${row} to be in view`,
    );
    await app.writeValue(row, text);
}

windowTest('write: 64-bit integers reach the server exactly as typed and read back exactly', async (t) => {
    const app = await startApp(t);
    const peer = await startPeerServer(t, app, 'full');
    const rows = await connectedRows(app, peer);

    const cases = [
        // variable, typed, stored (and shown)
        ['Int64', '9007199254740993', '9007199254740993'],
        ['Int64', '-9223372036854775808', '-9223372036854775808'],
        ['Int64', '9223372036854775807', '9223372036854775807'],
        ['UInt64', '18446744073709551615', '18446744073709551615'],
        ['UInt64', '9007199254740993', '9007199254740993'],
    ];
    for (const [name, typed, stored] of cases) {
        const nodeId = `ns=1;s=Demo.${name}`;
        await writeRow(app, rows.get(name), typed);
        await app.waitForLog(`Write ${stored} to ${nodeId}`);
        assert.equal(await peer.valueOf(name), stored, `the server's ${name} after ${typed}`);
        await app.waitFor(async () => (await shownValue(app, rows.get(name))) === stored, `the table to show ${stored}`);
    }
    assert.deepEqual((await app.logLines()).filter((line) => line.label === '✗'), [], 'no write failed');

    // One past each edge: refused with the type's range, and the server keeps what it had.
    const refused = [
        ['Int64', '9223372036854775808', 'value out of range for Int64 (-9223372036854775808 to 9223372036854775807)'],
        ['Int64', '-9223372036854775809', 'value out of range for Int64 (-9223372036854775808 to 9223372036854775807)'],
        ['UInt64', '18446744073709551616', 'value out of range for UInt64 (0 to 18446744073709551615)'],
        ['UInt64', '-1', 'expected unsigned integer'],
    ];
    for (const [name, typed, reason] of refused) {
        const before = await peer.valueOf(name);
        const failures = (await app.logLines()).filter((line) => line.label === '✗').length;
        await writeRow(app, rows.get(name), typed);
        const failed = await app.waitFor(
            async () => (await app.logLines()).filter((line) => line.label === '✗')[failures],
            `the write of ${typed} to ${name} to fail`,
        );
        assert.ok(failed.message.endsWith(reason), failed.message);
        assert.equal(await peer.valueOf(name), before, `the server's ${name} after ${typed}`);
    }
});
