// Client mode over a slow link: a proxy that holds every byte for half a round trip each way, in
// front of the node-opcua server, from the browse on. One poll is out at a time; the browsed values come with the
// first poll of the browsed list; a write and a disconnect never queue behind reads; a server that
// goes away is reported as lost, once. What is checked are counts and the order in which things
// passed the proxy, never how long they took.

import assert from 'node:assert/strict';
import { startApp, windowTest } from './lib/app.mjs';
import { startDelayProxy } from './lib/delay_proxy.mjs';
import { startPeerServer } from './lib/peer.mjs';

// Only the round trip differs between the cases: below and above the page's poll interval.
const ROUND_TRIPS_MS = [300, 1200];
// The browse reads each variable's data type in a round trip of its own; far above that.
const BROWSE_WAIT_MS = 150000;

async function connectThrough(app, link) {
    await app.click(await app.button('Client'));
    const endpoint = await app.waitFor(() => app.find('#qv-field-endpointUrl'), 'the connection form');
    await app.fill(endpoint, link.url);
    await app.click(await app.button('Connect'));
    await app.waitForLog(`Connected to ${link.url}`, BROWSE_WAIT_MS);
    const messages = (await app.logLines()).map((line) => line.message);
    const discovered = Number(messages.at(-2).match(/^Discovered (\d+) nodes via Browse$/)?.[1]);
    assert.ok(discovered > 0, messages.at(-2));
    return discovered;
}

async function rowsOnceRead(app, timeoutMs) {
    return app.waitFor(
        async () => {
            const rows = await app.tableRows();
            return rows.every((cells) => cells[3] !== '—') && rows;
        },
        'the table to show read values',
        timeoutMs,
    );
}

const pollAnswers = (events) => events.filter((e) => e.service === 'poll' && e.way === 'answer').length;
const statusBar = (app) => app.script('return document.querySelector(\'[data-testid="status-bar"]\').innerText');

for (const roundTripMs of ROUND_TRIPS_MS) {
    windowTest(`client mode over a ${roundTripMs} ms round trip: one poll out at a time, values right after the browse, a write and a disconnect ahead of reads`, async (t) => {
        const app = await startApp(t);
        const peer = await startPeerServer(t, app, 'full');
        const link = await startDelayProxy(t, peer.port, roundTripMs);
        const discovered = await connectThrough(app, link);
        const rows = await rowsOnceRead(app, BROWSE_WAIT_MS);
        assert.equal(rows.length, discovered);

        // The browse ends with its last data-type read; the browsed list's first poll answers
        // after at most the one poll that was out then.
        const firstBrowsed = link.events.findIndex((e) => e.service === 'poll' && e.way === 'request' && e.nodes === discovered);
        assert.ok(firstBrowsed > 0, 'a poll of the browsed list went out');
        const browseEnd = link.events.slice(0, firstBrowsed).findLastIndex((e) => e.service === 'read' && e.way === 'answer');
        const firstValues = link.events.findIndex(
            (e, i) => i > firstBrowsed && e.service === 'poll' && e.way === 'answer' && e.requestId === link.events[firstBrowsed].requestId,
        );
        assert.ok(firstValues > firstBrowsed, 'the browsed list was read');
        assert.ok(pollAnswers(link.events.slice(browseEnd, firstValues + 1)) <= 2, 'the browsed values waited for a queue of polls');

        // A write leaves at once, with at most the one poll that was out ahead of it, and its
        // answer comes before that of any poll sent after it.
        const row = rows.findIndex((cells) => cells[0] === 'ns=1;s=Demo.Int32');
        assert.ok(row >= 0, 'the Int32 variable is listed');
        await app.click(await app.xpath(`//table/tbody/tr[${row + 1}]/td[4]`));
        const field = await app.waitFor(() => app.find('[role="dialog"] input'), 'the write dialog');
        await app.fill(field, '17');
        const beforeWrite = link.events.length;
        await app.key('Return');
        await app.waitForLog('Write 17 to ns=1;s=Demo.Int32');
        const sinceWrite = link.events.slice(beforeWrite);
        const writeSent = sinceWrite.findIndex((e) => e.service === 'write' && e.way === 'request');
        const writeAnswered = sinceWrite.findIndex((e) => e.service === 'write' && e.way === 'answer');
        assert.ok(writeSent >= 0 && writeAnswered > writeSent, 'the write went through the link');
        assert.ok(pollAnswers(sinceWrite.slice(0, writeSent)) <= 1, 'the write waited behind more than one poll');
        assert.ok(pollAnswers(sinceWrite.slice(writeSent, writeAnswered)) <= 1, 'a poll sent after the write answered first');
        await app.waitFor(async () => (await app.tableRows())[row][3] === '17', 'a poll to show 17');

        // Disconnect answers without waiting for the poll that is out; the session is closed after.
        const beforeDisconnect = link.events.length;
        await app.click(await app.button('Disconnect'));
        await app.waitForLog('Disconnected');
        assert.ok(pollAnswers(link.events.slice(beforeDisconnect)) <= 1, 'the disconnect waited behind more than one poll');
        await app.waitFor(
            () => link.events.slice(beforeDisconnect).some((e) => e.service === 'close' && e.way === 'request'),
            'the session to be closed with the server',
        );
        assert.deepEqual((await app.logLines()).filter((line) => line.label === '✗'), [], 'nothing failed');
        assert.equal(link.mostOut('poll'), 1, 'polls were out at once');
    });

    windowTest(`client mode over a ${roundTripMs} ms round trip: a server that goes away is reported as lost once, and the last values stay`, async (t) => {
        const app = await startApp(t);
        const peer = await startPeerServer(t, app, 'full');
        const link = await startDelayProxy(t, peer.port, roundTripMs);
        await connectThrough(app, link);
        await app.waitForText('Connected and polling');
        const rows = await rowsOnceRead(app, BROWSE_WAIT_MS);

        peer.child.kill('SIGKILL');
        await peer.exited;
        const lost = await app.waitForLog((line) => line.message.startsWith('Connection lost: '), BROWSE_WAIT_MS);
        assert.match(lost.message, /^Connection lost: (Read failed: Bad\w+|Not connected)$/);
        await app.button('Connect');
        assert.ok(!(await app.bodyText()).includes('Connected and polling'), 'the side panel still claims a session');
        assert.match(await statusBar(app), /^Disconnected$/);
        assert.deepEqual(await app.tableRows(), rows, 'the last values stay shown');

        // Connect works again: it fails at once, the server being gone, and no poll failed meanwhile.
        await app.click(await app.button('Connect'));
        await app.waitForLog((line) => line.message.startsWith('Connection failed: '), 30000);
        const failures = (await app.logLines()).filter((line) => line.label === '✗').map((line) => line.message);
        assert.equal(failures.length, 2, failures.join('\n'));
        assert.equal(failures[0], lost.message);
        assert.match(failures[1], /^Connection failed: /);
    });
}
