// Server mode as a person works it in the real window: a server on a port they type, a value
// written through the dialog, and a device template that drives the values.

import assert from 'node:assert/strict';
import { freePort, startApp, windowTest } from './lib/app.mjs';

const VALUE = 3;

// What a template's registers must stay within while it runs, as the templates promise.
const LIMITS = {
    reactor: {
        'ns=2;s=Reactor.Temperature': [175, 195],
        'ns=2;s=Reactor.Pressure': [3.5, 5],
        'ns=2;s=Reactor.Level': [50, 90],
        'ns=2;s=Reactor.AgitatorSpeed': [130, 160],
        'ns=2;s=FeedFlow_Rate': [10, 15],
        'ns=2;s=ProductFlow_Rate': [9, 14],
        'ns=2;s=pH_Value': [6.5, 7.8],
        'ns=2;s=Reactor.Status.Running': true,
    },
    boiler: {
        'ns=2;s=Boiler.SteamPressure': [9, 12],
        'ns=2;s=Boiler.WaterLevel': [40, 70],
        'ns=2;s=Boiler.FuelFlow': [1.8, 3],
        'ns=2;s=Boiler.FeedWaterTemp': [85, 105],
        'ns=2;s=Boiler.FlueGasTemp': [250, 320],
        'ns=2;s=Boiler.BurnerActive': true,
        'ns=2;s=Boiler.Efficiency': [82, 92],
        'ns=2;s=Boiler.SafetyValve': false,
    },
};

async function startServerOnTypedPort(app) {
    const port = await freePort();
    await app.fill(await app.find('#qv-port'), String(port));
    await app.click(await app.button('Start Server'));
    await app.waitForLog(`Server started: opc.tcp://localhost:${port}`);
    return port;
}

// Picks a device template from its list.
async function chooseTemplate(app, name) {
    await app.choose(await app.find('select[aria-label="Device template"]'), name);
}

// The table's values by node id.
async function shownValues(app) {
    return Object.fromEntries((await app.tableRows()).map((cells) => [cells[0], cells[VALUE]]));
}

// Watches the table while a template runs. Once the simulation's first tick has reached every
// register (each numeric one has left its zero, each boolean holds its value), every value shown
// must lie within its limits until each numeric register has shown two different values.
async function watchValuesMove(app, limits) {
    const registers = Object.entries(limits);
    await app.waitFor(async () => {
        const values = await shownValues(app);
        return registers.every(([nodeId, limit]) =>
            typeof limit === 'boolean' ? values[nodeId] === String(limit) : !['—', '0'].includes(values[nodeId]),
        );
    }, 'the simulation to reach every register');
    const seen = {};
    const outside = [];
    await app.waitFor(
        async () => {
            const values = await shownValues(app);
            for (const [nodeId, limit] of registers) {
                const text = values[nodeId];
                if (typeof limit === 'boolean') {
                    if (text !== String(limit)) outside.push(`${nodeId} = ${text}, not ${limit}`);
                    continue;
                }
                const value = Number(text);
                if (!(value >= limit[0] && value <= limit[1])) outside.push(`${nodeId} = ${text}, outside ${limit.join('…')}`);
                (seen[nodeId] ??= new Set()).add(text);
            }
            const moved = registers.every(([nodeId, limit]) => typeof limit === 'boolean' || seen[nodeId].size >= 2);
            return outside.length > 0 || moved;
        },
        'every simulated value to move',
        20000,
    );
    assert.deepEqual(outside, [], 'every value stays within its limits');
}

windowTest('server mode: the server starts on a typed port, its values are polled, and a value written through the dialog shows at the next poll', async (t) => {
    const app = await startApp(t);
    const port = await startServerOnTypedPort(app);
    await app.button('Stop Server');
    assert.equal(await (await app.find('#qv-port')).property('disabled'), true, 'the port cannot change while the server runs');
    await app.waitForText(`OPC UA server active on port ${port}.`);

    // Every row leaves "—" at the first poll and shows its variable's zero value.
    const rows = await app.waitFor(async () => {
        const shown = await app.tableRows();
        return shown.every((cells) => cells[VALUE] !== '—') && shown;
    }, 'every row to show a polled value');
    assert.equal(rows.length, 16);
    for (const [nodeId, , dataType, value] of rows) {
        assert.equal(value, dataType === 'Boolean' ? 'false' : '0', `${nodeId} (${dataType}) starts at zero`);
    }

    // A click on the row, the value typed, Enter.
    const nodeId = 'ns=2;s=Reactor.Pressure';
    const row = await app.xpath(`//table/tbody/tr[td[1][normalize-space(.)='${nodeId}']]/td[4]`);
    await app.click(row);
    await app.waitFor(() => app.find('form[role="dialog"][aria-label="Write value"]'), 'the write dialog to open');
    assert.equal(await (await app.find('[data-testid="write-address"]')).property('textContent'), nodeId);
    // The field opens with the focus and the row's value, which the typed value replaces.
    const field = await app.find('#qv-write-value');
    await app.waitFor(() => app.script('return document.activeElement === arguments[0]', field), 'the value field to take the focus');
    assert.equal(await field.property('value'), '0');
    await app.key('ctrl+a');
    await app.type('4.75');
    await app.key('Return');

    const tx = await app.waitForLog(`Write 4.75 to ${nodeId} (server)`);
    assert.equal(tx.label, 'TX');
    assert.equal((await app.logLines()).filter((line) => line.label === '✗').length, 0, 'the write was not refused');
    await app.waitFor(async () => (await app.findAll('[role="dialog"]')).length === 0, 'the dialog to close');
    await app.waitFor(async () => (await shownValues(app))[nodeId] === '4.75', 'the table to show the written value');

    // Text that only begins with a number is no number: the Double refuses it and keeps its value.
    const pressure = (await app.tableRows()).findIndex((cells) => cells[0] === nodeId);
    await app.writeValue(pressure, '12abc');
    await app.waitForLog(`Write 12abc to ${nodeId} (server)`);
    assert.deepEqual(
        (await app.logLines()).slice(-2).map((line) => [line.label, line.message]),
        [
            ['✗', 'expected number'],
            ['TX', `Write 12abc to ${nodeId} (server)`],
        ],
    );
    const polls = await app.script('return document.querySelector(\'[data-testid="status-bar"]\').innerText');
    await app.waitFor(
        async () => (await app.script('return document.querySelector(\'[data-testid="status-bar"]\').innerText')) !== polls,
        'the next poll',
    );
    assert.equal((await shownValues(app))[nodeId], '4.75', 'the value is as it was');
});

windowTest('server mode: eight Tabs and three Shift+Tabs leave the keyboard focus inside the write dialog', async (t) => {
    const app = await startApp(t);
    await app.click(await app.xpath('//table/tbody/tr[1]/td[4]'));
    const dialog = await app.waitFor(() => app.find('form[role="dialog"]'), 'the write dialog to open');
    const field = await app.find('#qv-write-value');
    await app.waitFor(() => app.script('return document.activeElement === arguments[0]', field), 'the value field to take the focus');
    await app.type('1');
    const focused = () =>
        app.script(`const active = document.activeElement;
            return { inside: arguments[0].contains(active), name: active.id || active.textContent || active.tagName }`, dialog);
    // Each key moves the focus: the reading waits until the page has handled the key.
    let last = 'qv-write-value';
    const press = async (key, what) => {
        await app.key(key);
        const now = await app.waitFor(async () => {
            const seen = await focused();
            return seen.name !== last && seen;
        }, `the focus to move on ${what}`);
        assert.ok(now.inside, `${what} left the dialog for ${now.name}`);
        last = now.name;
        return now.name;
    };
    const seen = [];
    for (let i = 0; i < 8; ++i) {
        seen.push(await press('Tab', `Tab ${i + 1}`));
    }
    // Three controls after the field, then round again from the type list.
    assert.deepEqual(seen, ['Cancel', 'Write', 'qv-write-type', 'qv-write-value', 'Cancel', 'Write', 'qv-write-type', 'qv-write-value']);
    const back = [];
    for (let i = 0; i < 3; ++i) {
        back.push(await press('shift+Tab', `Shift+Tab ${i + 1}`));
    }
    assert.deepEqual(back, ['qv-write-type', 'Write', 'Cancel']);
    // Keys act on the dialog's own controls only: Space on Cancel closes it.
    await app.key('space');
    await app.waitFor(async () => (await app.findAll('[role="dialog"]')).length === 0, 'the dialog to close');
    assert.equal(await (await app.byText('Server', 'button')).attribute('aria-pressed'), 'true', 'still in server mode');
    assert.deepEqual(await app.logLines(), [], 'nothing was written');
});

windowTest('server mode: a template started on the running server moves its values within their limits until it is stopped', async (t) => {
    const app = await startApp(t);
    await startServerOnTypedPort(app);
    await app.waitFor(async () => (await shownValues(app))['ns=2;s=Reactor.Temperature'] === '0', 'the first poll');

    await chooseTemplate(app, 'Process Plant (Reactor R-101)');
    await app.waitForText('Chemical reactor — temperature, pressure, level, flow, pH\n8 points');
    await app.click(await app.button('Start Simulation'));
    await app.waitForLog('Simulation started: Process Plant (Reactor R-101)');
    await app.button('Stop Simulation');
    await app.waitForText('Template injecting 8 values.');
    await watchValuesMove(app, LIMITS.reactor);
    // The boiler's variables are no part of this template and keep their zero values.
    const values = await shownValues(app);
    for (const nodeId of Object.keys(LIMITS.boiler)) {
        assert.ok(['0', 'false'].includes(values[nodeId]), `${nodeId} = ${values[nodeId]} is untouched`);
    }

    await app.click(await app.button('Stop Simulation'));
    await app.waitForLog('Simulation stopped');
    await app.button('Start Simulation');
    await app.waitForText('No template loaded.');
    // Stopped means still: the server's values stay as they are over several simulation ticks.
    const read = () =>
        app.asyncScript(`const post = window.webkit.messageHandlers.quorvane.postMessage({ cmd: 'server_read_nodes', args: {} });
            return JSON.parse(await post).value.map((node) => node.value);`);
    const first = await read();
    const deadline = Date.now() + 3000;
    while (Date.now() < deadline) {
        assert.deepEqual(await read(), first, 'no value moves after the stop');
        await new Promise((resolve) => setTimeout(resolve, 250));
    }
    await app.waitFor(
        async () => JSON.stringify(Object.values(await shownValues(app))) === JSON.stringify(first.map(String)),
        'the table to show the still values',
    );
});

windowTest('server mode: Start Simulation with the server stopped starts the server first, and the values move', async (t) => {
    const app = await startApp(t);
    const port = await freePort();
    await app.fill(await app.find('#qv-port'), String(port));
    await chooseTemplate(app, 'Boiler System (B-201)');
    await app.click(await app.button('Start Simulation'));

    await app.waitForLog('Simulation started: Boiler System (B-201)');
    const messages = (await app.logLines()).map((line) => line.message);
    assert.deepEqual(messages, [`Server auto-started on port ${port}`, 'Simulation started: Boiler System (B-201)']);
    await app.button('Stop Server');
    await app.button('Stop Simulation');
    await app.waitForText(`OPC UA server active on port ${port}.\nTemplate injecting 8 values.`);
    // The table reads the server's own variables: they move, so the simulation drives the server.
    await watchValuesMove(app, LIMITS.boiler);
});
