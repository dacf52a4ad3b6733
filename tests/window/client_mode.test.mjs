// Client mode as a person uses it in the real window: connect, watch the polled values, write one,
// disconnect; and a server that wants a user name and a password.

import assert from 'node:assert/strict';
import { createConnection, createServer } from 'node:net';
import { freePort, startApp, windowTest } from './lib/app.mjs';
import { startPeerServer } from './lib/peer.mjs';

// The log line of a refused identity: the page's prefix, the client's, then the connector's text
// (the server ends the session at once, or the wait for it runs out first).
const REFUSED = [
    'Connection failed: Connection failed: Connection failed — session reported not connected',
    'Connection failed: Connection failed: Connection timeout after 5s — ensure server is running on the specified endpoint',
];
// A connect that has to wait out the five seconds, with the time the page needs on top.
const CONNECT_WAIT_MS = 20000;

async function chooseClientMode(app) {
    await app.click(await app.button('Client'));
    return app.waitFor(() => app.find('#qv-field-endpointUrl'), 'the connection form');
}

// A TCP relay to `port` that holds each connection for `delayMs` (or, without it, until
// `release()`) before it passes anything on: a server that answers late. It counts connections
// held, connections passed on and connections closed after that.
async function startSlowRelay(t, port, delayMs) {
    const seen = { held: 0, relayed: 0, closedAfterRelay: 0 };
    const sockets = new Set();
    const waiting = new Set();
    const relay = createServer((client) => {
        sockets.add(client);
        seen.held += 1;
        client.pause();
        let upstream = null;
        const pass = () => {
            upstream = createConnection(port, '127.0.0.1', () => {
                seen.relayed += 1;
                client.pipe(upstream).pipe(client);
                client.resume();
            });
            sockets.add(upstream);
            upstream.on('error', () => client.destroy());
        };
        const timer = delayMs === undefined ? null : setTimeout(pass, delayMs);
        if (!timer) waiting.add(pass);
        client.on('error', () => {});
        client.on('close', () => {
            clearTimeout(timer);
            waiting.delete(pass);
            if (upstream) {
                seen.closedAfterRelay += 1;
                upstream.destroy();
            }
        });
    });
    await new Promise((resolve) => relay.listen(0, '127.0.0.1', resolve));
    t.after(() => {
        for (const socket of sockets) socket.destroy();
        relay.close();
    });
    const release = () => {
        for (const pass of waiting) pass();
        waiting.clear();
    };
    return { seen, release, url: `opc.tcp://localhost:${relay.address().port}` };
}

const statusBar = (app) => app.script('return document.querySelector(\'[data-testid="status-bar"]\').innerText');

async function rowsOnceRead(app) {
    return app.waitFor(async () => {
        const rows = await app.tableRows();
        return rows.every((cells) => cells[3] !== '—') && rows;
    }, 'the table to show read values');
}

windowTest('client mode: the built-in server with an empty user name, values polled and written, disconnect', async (t) => {
    const app = await startApp(t);
    const port = await freePort();
    const url = `opc.tcp://localhost:${port}`;
    await app.fill(await app.find('#qv-port'), String(port));
    await app.click(await app.button('Start Server'));
    await app.waitForLog(`Server started: ${url}`);

    const endpoint = await chooseClientMode(app);
    assert.equal(await endpoint.property('value'), 'opc.tcp://localhost:4840');
    assert.equal(await (await app.find('#qv-field-username')).property('value'), '');
    assert.equal(await (await app.find('#qv-field-password')).property('value'), '');
    await app.fill(endpoint, url);
    await app.click(await app.button('Connect'));

    await app.waitForLog(`Connected to ${url}`, CONNECT_WAIT_MS);
    assert.deepEqual(
        (await app.logLines()).map((line) => [line.label, line.message]),
        [
            ['──', `Server started: ${url}`],
            ['──', 'Discovered 16 nodes via Browse'],
            ['──', `Connected to ${url}`],
        ],
    );
    await app.waitForText('Connected and polling 16 nodes.');
    assert.ok(await app.button('Disconnect'));
    assert.equal(await endpoint.property('disabled'), true, 'the fields are locked while connected');

    // The browsed variables, read through the session: the server's sixteen in its own namespace.
    const rows = await rowsOnceRead(app);
    assert.equal(rows.length, 16);
    assert.deepEqual(rows[0].slice(0, 3), ['ns=1;s=Reactor.Temperature', 'Temperature', 'Double']);
    assert.deepEqual(rows[15].slice(0, 3), ['ns=1;s=Boiler.SafetyValve', 'SafetyValve', 'Boolean']);

    // A write goes out through the session, and the next poll reads the new value back.
    await app.writeValue(0, '42.5');
    await app.waitForLog('Write 42.5 to ns=1;s=Reactor.Temperature');
    await app.waitFor(async () => (await app.tableRows())[0][3] === '42.5', 'the next poll to show 42.5');
    assert.ok(!(await app.logLines()).some((line) => line.label === '✗'), 'no poll or write failed');

    await app.click(await app.button('Disconnect'));
    await app.waitForLog('Disconnected');
    await app.button('Connect');
    assert.equal(await endpoint.property('disabled'), false);
    assert.ok(!(await app.bodyText()).includes('Connected and polling'));
    const idle = await app.tableRows();
    assert.equal(idle.length, 16);
    assert.deepEqual(idle.map((cells) => cells[3]), Array(16).fill('—'));
    assert.equal(idle[0][0], 'ns=2;s=Reactor.Temperature', 'the default tags again');
});

windowTest('client mode: a server that requires a user name refuses a wrong password and accepts the right one', async (t) => {
    const app = await startApp(t);
    const peer = await startPeerServer(t, app, 'users-only');
    const wrong = 'wrong-secret-7';

    await app.fill(await chooseClientMode(app), peer.url);
    await app.fill(await app.find('#qv-field-username'), 'user1');
    const password = await app.find('#qv-field-password');
    await app.fill(password, wrong);
    await app.click(await app.button('Connect'));

    const refused = await app.waitForLog((line) => line.label === '✗', CONNECT_WAIT_MS);
    assert.ok(REFUSED.includes(refused.message), refused.message);
    await app.button('Connect');
    assert.equal(await (await app.find('#qv-field-username')).property('value'), 'user1', 'the form keeps what was typed');

    await app.fill(password, 'pass1');
    await app.click(await app.button('Connect'));
    await app.waitForLog(`Connected to ${peer.url}`, CONNECT_WAIT_MS);
    const messages = (await app.logLines()).map((line) => line.message);
    const discovered = messages.at(-2).match(/^Discovered (\d+) nodes via Browse$/);
    assert.ok(discovered, messages.at(-2));
    await app.waitForText(`Connected and polling ${discovered[1]} nodes.`);

    const rows = await rowsOnceRead(app);
    assert.equal(rows.length, Number(discovered[1]));
    assert.deepEqual(
        rows.find((cells) => cells[0] === 'ns=1;s=Demo.Double'),
        ['ns=1;s=Demo.Double', 'Double', 'Double', '3.5'],
    );

    // Neither password is shown or written anywhere.
    const shown = await app.bodyText();
    for (const secret of [wrong, 'pass1']) {
        assert.ok(!shown.includes(secret), `the page shows ${secret}`);
        assert.ok(!app.driver.log().includes(secret), `the program's output holds ${secret}`);
    }
});

windowTest('client mode: a connect turned away by ✕ or by the switch to Server mode is closed when it succeeds late, and nothing is polled', async (t) => {
    const app = await startApp(t);
    const peer = await startPeerServer(t, app, 'full');
    const relay = await startSlowRelay(t, peer.port, 2500);

    const turnAways = [
        ['✕', async () => app.click(await app.find('button[aria-label="Cancel connection"]'))],
        ['Server mode', async () => app.click(await app.button('Server'))],
    ];
    for (const [how, turnAway] of turnAways) {
        const before = relay.seen.relayed;
        await app.fill(await chooseClientMode(app), relay.url);
        await app.click(await app.button('Connect'));
        await app.button('Connecting…');
        await turnAway();
        // The back end closes the session the page turned away as soon as its connect succeeds.
        await app.waitFor(
            () => relay.seen.relayed > before && relay.seen.closedAfterRelay === relay.seen.relayed,
            `the late session to be closed after ${how}`,
            CONNECT_WAIT_MS,
        );
        assert.match(await statusBar(app), /^Disconnected$/, `the status bar after ${how}`);
        assert.deepEqual(await app.logLines(), [], `nothing is logged after ${how}`);
        if (how === '✕') {
            await app.button('Connect');
            assert.ok(!(await app.bodyText()).includes('Connected and polling'));
            assert.deepEqual((await app.tableRows()).map((cells) => cells[3]), Array(16).fill('—'), 'nothing was read');
        }
    }
});

windowTest('client mode: a connect begun right after ✕ never waits for the turned-away one, which closes its own session when it succeeds late', async (t) => {
    const app = await startApp(t);
    const peer = await startPeerServer(t, app, 'full');
    // The turned-away connect stays held at the relay until the new one is connected.
    const relay = await startSlowRelay(t, peer.port);

    const endpoint = await chooseClientMode(app);
    await app.fill(endpoint, relay.url);
    await app.click(await app.button('Connect'));
    await app.button('Connecting…');
    await app.waitFor(() => relay.seen.held === 1, 'the first connect to reach the relay');
    await app.click(await app.find('button[aria-label="Cancel connection"]'));
    await app.fill(endpoint, peer.url);
    await app.click(await app.button('Connect'));

    await app.waitForLog(`Connected to ${peer.url}`, CONNECT_WAIT_MS);
    assert.equal(relay.seen.relayed, 0, 'the new connect was made while the turned-away one was still held');
    relay.release();
    await app.waitFor(
        () => relay.seen.relayed === 1 && relay.seen.closedAfterRelay === 1,
        'the turned-away session to be made and closed again',
        CONNECT_WAIT_MS,
    );
    // The table lists the browsed variables, read through the session of the endpoint shown.
    const rows = await rowsOnceRead(app);
    assert.equal(rows.find((cells) => cells[0] === 'ns=1;s=Demo.Double')?.[3], '3.5');
    // Polls go on through that session: three more answered, and none failed.
    const polls = async () => Number((await statusBar(app)).match(/(\d+) polls/)?.[1] ?? -1);
    const seen = await polls();
    assert.ok(seen >= 1, `the status bar counts the polls: ${await statusBar(app)}`);
    await app.waitFor(async () => (await polls()) >= seen + 3, 'three more polls to be answered', CONNECT_WAIT_MS);
    assert.deepEqual((await app.logLines()).filter((line) => line.label === '✗'), [], 'no poll failed');
    assert.equal((await rowsOnceRead(app)).find((cells) => cells[0] === 'ns=1;s=Demo.Double')?.[3], '3.5');
    await app.waitForText('Connected and polling');
});
