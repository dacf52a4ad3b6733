// What the user leaves to the program in server mode: a Boolean row that holds no value, and a
// port field left empty.

import assert from 'node:assert/strict';
import { startApp, windowTest } from './lib/app.mjs';

const dialogButton = (app, name) => app.xpath(`//form[@role="dialog"]//button[normalize-space(.)='${name}']`);

windowTest('server mode: on a Boolean row not yet read, Write stays disabled until False or True is chosen', async (t) => {
    const app = await startApp(t);
    const nodeId = 'ns=2;s=Reactor.Status.Running';
    const row = await app.xpath(`//table/tbody/tr[td[1][normalize-space(.)='${nodeId}']]/td[4]`);
    assert.equal(await row.property('textContent'), '—');
    await app.click(row);
    await app.waitFor(() => app.find('form[role="dialog"][aria-label="Write value"]'), 'the write dialog to open');
    assert.equal(await (await app.find('#qv-write-type')).property('value'), 'bool');

    const write = await dialogButton(app, 'Write');
    assert.equal(await write.property('disabled'), true, 'Write is disabled while neither value is chosen');
    for (const name of ['False', 'True']) {
        assert.equal(await (await dialogButton(app, name)).attribute('aria-pressed'), 'false', `${name} is not pressed`);
    }
    const pick = await dialogButton(app, 'True');
    await app.click(pick);
    await app.waitFor(async () => (await pick.attribute('aria-pressed')) === 'true', 'True to be pressed');
    assert.equal(await write.property('disabled'), false);
    await app.click(write);
    // The server is stopped, so the back end refuses; what matters is what was sent.
    await app.waitForLog(`Write true to ${nodeId} (server)`);
    assert.equal((await app.logLines()).filter((line) => line.label === 'TX').length, 1);
});

windowTest('server mode: an emptied port field starts on a port the system chooses, and Server Info names it', async (t) => {
    const app = await startApp(t);
    await app.fill(await app.find('#qv-port'), '');
    await app.click(await app.button('Start Server'));
    const started = await app.waitForLog((line) => line.message.startsWith('Server start'));
    const port = started.message.match(/^Server started: opc\.tcp:\/\/localhost:(\d+)$/)?.[1];
    assert.ok(port && Number(port) > 0, started.message);
    await app.waitForText(`OPC UA server active on port ${port}.`);
    assert.ok(!(await app.bodyText()).includes('active on port 0.'));
});
