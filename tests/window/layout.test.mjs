// The window's layout and look as a person meets them: splitters, the narrow layout, the About
// dialog, the zoom keys and the two colour sets.

import assert from 'node:assert/strict';
import { startApp, windowTest } from './lib/app.mjs';
import { decodePng } from './lib/png.mjs';

const SIDEBAR = 'aside';
const SIDEBAR_SPLITTER = '[data-testid="sidebar-splitter"]';
const TABLE_SPLITTER = '[data-testid="table-splitter"]';
const TABLE_BOX = '[data-testid="table-box"]';
// The log is what follows the table's splitter.
const LOG = '[data-testid="table-splitter"] + *';
const STATUS_BAR = '[data-testid="status-bar"]';

async function size(app, css) {
    const rect = await (await app.find(css)).rect();
    return { width: Math.round(rect.width), height: Math.round(rect.height) };
}

// Drags the splitter `css` by `dx`, `dy` from its middle.
async function dragSplitter(app, css, dx, dy) {
    const from = await app.center(await app.find(css));
    await app.drag(from, { x: from.x + dx, y: from.y + dy });
}

// What the page's colour set decides: the body's background and the accent colour.
function colours(app) {
    return app.script(`const root = getComputedStyle(document.documentElement);
        return { background: getComputedStyle(document.body).backgroundColor, accent: root.getPropertyValue('--accent').trim() };`);
}

// What zooming would change: the viewport in CSS pixels, the pixel ratio and the title bar's size.
function zoomProbe(app) {
    return app.script(`const bar = document.querySelector('.qv-drag-region').getBoundingClientRect();
        return { width: innerWidth, height: innerHeight, ratio: devicePixelRatio, bar: [bar.width, bar.height] };`);
}

windowTest('layout: the splitters stop at their limits, below 768 px tabs replace the sidebar, and widening restores it', async (t) => {
    const app = await startApp(t);
    assert.deepEqual(await colours(app), { background: 'rgb(255, 255, 255)', accent: '#16a34a' }, 'without a dark theme the light set applies');

    assert.equal((await size(app, SIDEBAR)).width, 260);
    await dragSplitter(app, SIDEBAR_SPLITTER, -200, 0);
    await app.waitFor(async () => (await size(app, SIDEBAR)).width === 180, 'the sidebar to stop at 180 px');
    await dragSplitter(app, SIDEBAR_SPLITTER, 400, 0);
    await app.waitFor(async () => (await size(app, SIDEBAR)).width === 400, 'the sidebar to stop at 400 px');
    await dragSplitter(app, SIDEBAR_SPLITTER, -100, 0);
    await app.waitFor(async () => (await size(app, SIDEBAR)).width === 300, 'the sidebar to follow to 300 px');

    assert.equal((await size(app, TABLE_BOX)).height, 300);
    await dragSplitter(app, TABLE_SPLITTER, 0, -330);
    await app.waitFor(async () => (await size(app, TABLE_BOX)).height === 80, 'the table box to stop at 80 px');
    // Downwards it stops where the log keeps 80 px.
    await dragSplitter(app, TABLE_SPLITTER, 0, 500);
    await app.waitFor(async () => (await size(app, LOG)).height === 80, 'the table box to stop where the log keeps 80 px');
    const lowest = (await size(app, TABLE_BOX)).height;
    assert.ok(lowest > 300 && lowest < 580, `the table box grew to ${lowest} px, short of the 580 asked for`);

    await app.setWindowSize(700, 640);
    await app.waitFor(async () => (await app.innerSize()).width === 700, 'the window to narrow');
    await app.waitFor(async () => (await app.findAll(SIDEBAR)).length === 0, 'the sidebar to go');
    assert.equal((await app.findAll('[role="separator"]')).length, 0, 'no splitter in the narrow layout');
    const tabs = await app.script(`return Array.from(document.querySelectorAll('nav button'),
        (button) => [button.textContent, button.getAttribute('aria-pressed')])`);
    assert.deepEqual(tabs, [['Server', 'true'], ['Data', 'false'], ['Log', 'false']]);
    await app.find('#qv-port');

    await app.click(await app.byText('Data', 'button'));
    await app.waitFor(async () => (await app.tableRows()).length === 16, 'the Data tab to show the table');
    assert.equal((await app.findAll('#qv-port')).length, 0, 'the side panel is hidden behind its tab');
    await app.click(await app.byText('Log', 'button'));
    await app.waitForText('Communication log will appear here');
    assert.equal((await app.findAll('table')).length, 0, 'the table is hidden behind its tab');

    await app.setWindowSize(960, 640);
    await app.waitFor(async () => (await app.findAll(SIDEBAR)).length === 1, 'the sidebar to come back');
    assert.equal((await app.findAll('nav')).length, 0, 'no tab bar in the wide layout');
    assert.equal((await size(app, SIDEBAR)).width, 300, 'the sidebar keeps its last width');
    assert.equal((await size(app, TABLE_BOX)).height, lowest, 'the table box keeps its last height');
});

// Where `css` lies in the viewport, rounded.
async function rectOf(app, css) {
    const rect = await (await app.find(css)).rect();
    return { top: Math.round(rect.y), bottom: Math.round(rect.y + rect.height), height: Math.round(rect.height) };
}

// The log keeps its 80 px below the table box, and the splitter and the status bar lie inside the window.
async function logAndStatusBarInView(app, what) {
    await app.waitFor(async () => (await size(app, LOG)).height === 80, `${what}: the log to keep 80 px`);
    const { height } = await app.innerSize();
    const [table, splitter, log, bar] = await Promise.all([TABLE_BOX, TABLE_SPLITTER, LOG, STATUS_BAR].map((css) => rectOf(app, css)));
    assert.ok(table.bottom <= splitter.top && splitter.bottom <= log.top, `${what}: the table box ends above the splitter and the log`);
    assert.ok(log.bottom <= bar.top, `${what}: the log ends above the status bar`);
    assert.deepEqual([bar.height, bar.bottom], [24, height], `${what}: the status bar shows in full at the window's bottom`);
}

windowTest("layout: the table splitter dragged past the window's bottom leaves the log 80 px and the status bar in view, also in a lower window", async (t) => {
    const app = await startApp(t);
    // Well below the window's edge, still on the screen.
    await dragSplitter(app, TABLE_SPLITTER, 0, 600);
    await logAndStatusBarInView(app, 'dragged down');
    await app.setWindowSize(960, 480);
    await app.waitFor(async () => (await app.innerSize()).height === 480, 'the window to lower');
    await logAndStatusBarInView(app, 'in the lower window');
});

windowTest('the About dialog opens and closes; the keyboard zoom keys change nothing', async (t) => {
    const app = await startApp(t);
    const about = '[role="dialog"][aria-label="About Quorvane"]';
    const closed = async () => (await app.findAll(about)).length === 0;

    // Closed by its button, and by a click on the dimmed layer beside it.
    for (const close of [() => app.button('Close'), () => ({ x: 20, y: 600 })]) {
        await app.click(await app.find('button[aria-label="Info"]'));
        const dialog = await app.waitFor(() => app.find(about), 'the About dialog to open');
        assert.equal(
            await dialog.property('innerText'),
            'Quorvane\nServer mode: Run a local OPC UA node store. Load device templates to inject simulated values.\n\n' +
                'Client mode: Connect to an OPC UA server, monitor node values, and write to variables.\nClose',
        );
        await app.click(await close());
        await app.waitFor(closed, 'the About dialog to close');
    }

    // The keys go to a focused field, so they do reach the window; a digit typed after them
    // shows that the field kept the keyboard all along.
    const before = await zoomProbe(app);
    const port = await app.find('#qv-port');
    await app.click(port);
    await app.waitFor(() => app.script('return document.activeElement === arguments[0]', port), 'the port field to take the focus');
    for (const key of ['ctrl+plus', 'ctrl+plus', 'ctrl+equal', 'ctrl+minus', 'ctrl+minus', 'ctrl+minus', 'ctrl+0', 'ctrl+KP_Add', 'ctrl+KP_Subtract']) {
        await app.key(key);
        assert.deepEqual(await zoomProbe(app), before, `${key} changes nothing`);
    }
    await app.key('End');
    await app.type('7');
    await app.waitFor(async () => (await port.property('value')) === '48407', 'the typed digit to reach the field');
    assert.deepEqual(await zoomProbe(app), before);
});

windowTest('with GTK_THEME=Adwaita:dark the dark colour set applies', async (t) => {
    const app = await startApp(t, { env: { GTK_THEME: 'Adwaita:dark' } });
    assert.deepEqual(await colours(app), { background: 'rgb(9, 9, 11)', accent: '#22c55e' });
});

// Every box that scrolls, and the radius of each of its corners.
function scrollBoxCorners(app) {
    return app.script(`return Array.from(document.querySelectorAll('*'), (element) => {
        const style = getComputedStyle(element);
        if (!/auto|scroll/.test(style.overflowX + ' ' + style.overflowY)) return null;
        const corners = [style.borderTopLeftRadius, style.borderTopRightRadius, style.borderBottomRightRadius, style.borderBottomLeftRadius];
        return { box: element.dataset.testid ?? element.tagName.toLowerCase() + (element.querySelector('table') ? ' holding the table' : ''), corners };
    }).filter(Boolean)`);
}

// The radii of the table box and of the cells in its corners: the header's top corners and the
// last row's bottom ones.
function tableCorners(app) {
    return app.script(`const radius = (element, corner) => getComputedStyle(element)['border' + corner + 'Radius'];
        const header = document.querySelectorAll('thead th');
        const last = document.querySelector('tbody tr:last-child').cells;
        const box = document.querySelector('table').parentElement.parentElement;
        return {
            box: radius(box, 'TopLeft'),
            header: [radius(header[0], 'TopLeft'), radius(header[header.length - 1], 'TopRight')],
            lastRow: [radius(last[0], 'BottomLeft'), radius(last[last.length - 1], 'BottomRight')],
        };`);
}

windowTest("layout: no box that scrolls has round corners; the table box's corner cells follow its curve where they meet its edges", async (t) => {
    const app = await startApp(t);
    // WebKit composites a scrolling box with round corners through a clip of that shape, and with
    // it the whole window on every frame.
    for (const { box, corners } of await scrollBoxCorners(app)) {
        assert.deepEqual(corners, ['0px', '0px', '0px', '0px'], `${box} scrolls with square corners`);
    }
    // The table overflows its box at the start, so it scrolls, and the scroll bar holds the right
    // edge: the cells beside it stay square.
    const scroller = "document.querySelector('table').parentElement";
    assert.ok(await app.script(`return ${scroller}.scrollHeight > ${scroller}.clientHeight`), 'the table overflows its box');
    assert.deepEqual(await tableCorners(app), { box: '10px', header: ['9px', '0px'], lastRow: ['0px', '0px'] });
    await app.script(`${scroller}.scrollTop = ${scroller}.scrollHeight`);
    await app.waitFor(async () => (await tableCorners(app)).lastRow[0] === '9px', 'the last row to round its corner at the bottom edge');
    assert.deepEqual(await tableCorners(app), { box: '10px', header: ['9px', '0px'], lastRow: ['9px', '0px'] });
    await app.script(`${scroller}.scrollTop = 0`);
    await app.waitFor(async () => (await tableCorners(app)).lastRow[0] === '0px', 'the last row to square its corner again away from the edge');
    // A table box taller than the table, in a taller window, leaves the last row clear of the edge.
    await app.setWindowSize(960, 800);
    await app.waitFor(async () => (await app.innerSize()).height === 800, 'the window to grow');
    await dragSplitter(app, TABLE_SPLITTER, 0, 300);
    await app.waitFor(() => app.script(`return ${scroller}.scrollHeight <= ${scroller}.clientHeight`), 'the table box to outgrow the table');
    assert.deepEqual((await tableCorners(app)).lastRow, ['0px', '0px'], 'the last row ends above the bottom edge');
});

windowTest("layout: at the table box's bottom edge, nothing of the last row shows beyond the box's curve", async (t) => {
    const app = await startApp(t);
    const scroller = "document.querySelector('table').parentElement";
    await app.script(`${scroller}.scrollTop = ${scroller}.scrollHeight`);
    await app.waitFor(async () => (await tableCorners(app)).lastRow[0] === '9px', 'the last row to round its corner at the bottom edge');
    await app.settle();
    const box = await app.script(`const r = ${scroller}.parentElement.getBoundingClientRect();
        return { left: Math.round(r.left * devicePixelRatio), bottom: Math.round(r.bottom * devicePixelRatio), scale: devicePixelRatio }`);
    const shot = decodePng(await app.screenshot());
    // The box's border ends its bottom edge; on the line above it, the corner's outermost pixels lie
    // beyond the box's curve and show the page around the box, as the pixel left of the box does.
    const y = box.bottom - 2 * box.scale;
    const outside = shot.at(box.left - 3 * box.scale, y);
    for (let inward = 0; inward <= 2; ++inward) {
        assert.deepEqual(shot.at(box.left + inward * box.scale, y), outside, `the pixel ${inward} in from the box's left edge`);
    }
    // Away from the edge again, the row's line runs straight under all its cells.
    await app.script(`${scroller}.scrollTop = 0`);
    await app.waitFor(async () => (await tableCorners(app)).lastRow[0] === '0px', 'the last row to square its corner again away from the edge');
    const lines = await app.script(`return Array.from(document.querySelector('tbody tr:last-child').cells, (cell) => {
        const style = getComputedStyle(cell);
        return style.borderBottomColor + ' ' + style.boxShadow;
    })`);
    assert.deepEqual(new Set(lines).size, 1, `the last row's cells draw one line: ${lines.join(', ')}`);
});
