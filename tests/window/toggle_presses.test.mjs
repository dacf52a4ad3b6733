// Double-clicks on the toggles, whose label and action change under the pointer as soon as a press
// is answered: a second press within the desktop's double-click time after the press that changed
// the toggle sends nothing; one after that time acts as a press of its own.

import assert from 'node:assert/strict';
import { freePort, startApp, windowTest } from './lib/app.mjs';

const TOGGLE_COMMANDS = ['server_start', 'server_stop', 'sim_start', 'sim_stop', 'connect', 'disconnect'];

// Records the commands the page sends and the time stamps of its presses, as the page sees them.
const WATCH = `const handler = window.webkit.messageHandlers.quorvane;
    const post = handler.postMessage.bind(handler);
    window.__qvSent = [];
    window.__qvPresses = [];
    handler.postMessage = (message) => {
        window.__qvSent.push(JSON.parse(message).cmd);
        return post(message);
    };
    window.addEventListener('mousedown', (event) => window.__qvPresses.push(event.timeStamp), true);`;

// Presses of a second press `gap` ms (press to press) after the first: within the double-click
// time in one xdotool run, as a person's double-click; beyond it once the first press is answered.
const GAPS = [140, 310, 600, 140, 900];

// Double-presses `first` and answers the toggle commands it sent and how far apart the page saw
// the presses; `second` is the label the first press's answer brings.
async function pressTwice(app, { first, second }, gap) {
    const ms = await app.script('return window.__quorvaneDoubleClickMs');
    await app.pastDoubleClickTime();
    const [sentBefore, pressesBefore] = await app.script('return [window.__qvSent.length, window.__qvPresses.length]');
    const button = await app.button(first);
    if (gap < ms) {
        await app.click(button, { repeat: 2, delay: gap - 60 });
    } else {
        const pressed = Date.now();
        await app.click(button);
        await app.button(second);
        const left = pressed + gap - 60 - Date.now();
        if (left > 0) await new Promise((resolve) => setTimeout(resolve, left));
        await app.click(await app.button(second), { own: false });
    }
    await app.inputTaken();
    const { sent, presses } = await app.script('return { sent: window.__qvSent, presses: window.__qvPresses }');
    // A second press on the disabled "Connecting…" reaches no handler of the page.
    const [a, b] = presses.slice(pressesBefore);
    return {
        sent: sent.slice(sentBefore).filter((cmd) => TOGGLE_COMMANDS.includes(cmd)),
        apart: b === undefined ? 'unseen' : `${Math.round(b - a)} ms`,
        within: b === undefined || b - a < ms,
    };
}

// Each toggle: how to reach it, its two labels with what a press on each sends, and what shows
// once a press has been answered.
const TOGGLES = [
    {
        name: 'Start/Stop Server',
        setUp: async (app) => {
            await app.fill(await app.find('#qv-port'), String(await freePort()));
        },
        labels: [
            { first: 'Start Server', second: 'Stop Server', sends: ['server_start'] },
            { first: 'Stop Server', second: 'Start Server', sends: ['server_stop'] },
        ],
    },
    {
        name: 'Start/Stop Simulation',
        setUp: async (app) => {
            await app.fill(await app.find('#qv-port'), String(await freePort()));
            await app.click(await app.button('Start Server'));
            await app.button('Stop Server');
            await app.choose(await app.find('select[aria-label="Device template"]'), 'Process Plant (Reactor R-101)');
        },
        labels: [
            { first: 'Start Simulation', second: 'Stop Simulation', sends: ['sim_start'] },
            { first: 'Stop Simulation', second: 'Start Simulation', sends: ['sim_stop'] },
        ],
    },
    {
        name: 'Connect/Disconnect',
        setUp: async (app) => {
            const port = await freePort();
            await app.fill(await app.find('#qv-port'), String(port));
            await app.click(await app.button('Start Server'));
            await app.waitForLog(`Server started: opc.tcp://localhost:${port}`);
            await app.click(await app.button('Client'));
            await app.fill(await app.waitFor(() => app.find('#qv-field-endpointUrl'), 'the connection form'), `opc.tcp://localhost:${port}`);
        },
        labels: [
            { first: 'Connect', second: 'Disconnect', sends: ['connect'] },
            { first: 'Disconnect', second: 'Connect', sends: ['disconnect'] },
        ],
    },
];

for (const toggle of TOGGLES) {
    windowTest(`toggles: ${toggle.name} pressed twice ${GAPS.join(', ')} ms apart acts once within the double-click time, twice beyond it`, async (t) => {
        const app = await startApp(t);
        await toggle.setUp(app);
        await app.script(WATCH);
        let at = 0;
        for (const gap of GAPS) {
            const labels = toggle.labels[at];
            const back = toggle.labels[1 - at];
            const seen = await pressTwice(app, labels, gap);
            const expected = seen.within ? labels.sends : [...labels.sends, ...back.sends];
            assert.deepEqual(seen.sent, expected, `${labels.first} pressed twice, the presses ${seen.apart} apart as the page saw them`);
            // The answer of the press that acted last shows.
            if (seen.within) at = 1 - at;
            await app.button(toggle.labels[at].first);
        }
    });
}
