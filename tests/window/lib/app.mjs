// Starts the real application in its own world for one test — a private X display, its own HOME
// and runtime folder, its own WebKitWebDriver — and drives it: WebDriver to find and read, X
// events to click and type. Everything started here is ended by the test's `after` hook, even
// when the test fails.
//
//   const app = await startApp(t, { env: { GTK_THEME: 'Adwaita:dark' } });
//   await app.click(await app.button('Start Server'));
//   await app.waitForLog((line) => line.message.startsWith('Server started: '));

import { mkdtempSync, mkdirSync, readFileSync, rmSync, readlinkSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { basename, join, resolve } from 'node:path';
import { test } from 'node:test';
import { startDisplay } from './display.mjs';
import { Input } from './input.mjs';
import { startProcess, stopGroup, sweep, childrenOf } from './processes.mjs';
import { waitUntil } from './wait.mjs';
import { Session, request } from './webdriver.mjs';

// The program under test: QV_APP, else the release build's.
export function appBinary() {
    return resolve(process.env.QV_APP || 'build/release/apps/quorvane/backend/quorvane');
}

// The ports a socket bound to port 0 (or connected unbound) is given by the system: a port handed
// out here lies outside them, so no such socket (the program's own client, a peer, any other
// program) takes it before whoever it is meant for binds it.
function candidatePorts() {
    let [low, high] = [32768, 60999];
    try {
        const read = readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
        if (read.length === 2 && read[0] <= read[1]) [low, high] = read;
    } catch {
        // the usual range
    }
    const ports = [];
    for (let port = 1024; port <= 65535; ++port) if (port < low || port > high) ports.push(port);
    return ports;
}

function listenable(port) {
    return new Promise((resolveFree) => {
        const server = createServer();
        server.once('error', () => resolveFree(false));
        server.listen(port, '0.0.0.0', () => server.close(() => resolveFree(true)));
    });
}

// Each test process starts at a place of its own and walks on, never handing out a port twice.
let nextPort = process.pid * 7919;

// A port nobody listens on now, outside the ephemeral range (see candidatePorts).
export async function freePort() {
    const ports = candidatePorts();
    for (let tried = 0; tried < ports.length; ++tried) {
        const port = ports[nextPort++ % ports.length];
        if (await listenable(port)) return port;
    }
    throw new Error('no port outside the ephemeral range is free');
}

// An XPath string literal for any text.
export function xpathLiteral(text) {
    if (!text.includes("'")) return `'${text}'`;
    return `concat(${text.split("'").map((part) => `'${part}'`).join(`, "'", `)})`;
}

const started = new WeakMap();
const UBSAN_SUPPRESSIONS = new URL('../ubsan.supp', import.meta.url).pathname;

// The environment of the program: the caller's, without anything that points at the machine's
// own desktop session, with a private HOME and runtime folder.
export function privateEnv(dir, extra) {
    const env = {};
    for (const [key, value] of Object.entries(process.env)) {
        if (/^(XDG_|DISPLAY$|WAYLAND_DISPLAY$|DBUS_SESSION_BUS_ADDRESS$|GTK_THEME$|WEBKIT_INSPECTOR_SERVER$)/.test(key)) continue;
        env[key] = value;
    }
    const home = join(dir, 'home');
    const runtime = join(dir, 'run');
    mkdirSync(home, { recursive: true });
    mkdirSync(runtime, { recursive: true, mode: 0o700 });
    return {
        ...env,
        HOME: home,
        XDG_RUNTIME_DIR: runtime,
        GDK_BACKEND: 'x11',
        NO_AT_BRIDGE: '1',
        // GTK and WebKit keep caches until exit that the leak checker would report.
        ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'detect_leaks=0'].filter(Boolean).join(':'),
        UBSAN_OPTIONS: [process.env.UBSAN_OPTIONS, `suppressions=${UBSAN_SUPPRESSIONS}`].filter(Boolean).join(':'),
        ...extra,
    };
}

export class App {
    constructor({ dir, env, display, driver, base, session, binary }) {
        Object.assign(this, { dir, env, display, driver, base, session, binary });
        this.home = env.HOME;
        this.input = new Input(display.name);
    }

    // --- finding and reading ---
    find(css) {
        return this.session.find('css selector', css);
    }
    findAll(css) {
        return this.session.findAll('css selector', css);
    }
    xpath(path) {
        return this.session.find('xpath', path);
    }
    xpathAll(path) {
        return this.session.findAll('xpath', path);
    }
    // The element of `tag` whose whole text is `text`, once it exists.
    byText(text, tag = '*') {
        return this.waitFor(
            async () => (await this.xpathAll(`//${tag}[normalize-space(.)=${xpathLiteral(text)}]`)).at(-1),
            `${tag} "${text}"`,
        );
    }
    button(text) {
        return this.byText(text, 'button');
    }
    script(body, ...args) {
        return this.session.script(body, ...args);
    }
    asyncScript(body, ...args) {
        return this.session.asyncScript(body, ...args);
    }
    bodyText() {
        return this.script('return document.body.innerText');
    }

    // The communication log's lines as shown: { time, label, message }.
    logLines() {
        return this.script(`return Array.from(document.querySelectorAll('[title="Click to copy"]'), (line) => {
            const parts = Array.from(line.children, (part) => part.textContent);
            return { time: parts[0], label: parts[1], message: parts[2] };
        })`);
    }

    // The node table's body rows, each a list of cell texts.
    tableRows() {
        return this.script(`return Array.from(document.querySelectorAll('table tbody tr'),
            (row) => Array.from(row.cells, (cell) => cell.textContent))`);
    }

    // --- waiting ---
    waitFor(probe, what, timeoutMs) {
        return waitUntil(probe, { what, timeoutMs });
    }
    waitForText(text, timeoutMs) {
        return this.waitFor(async () => (await this.bodyText()).includes(text), `the text "${text}"`, timeoutMs);
    }
    // Waits for a log line that `match` accepts (a message text, or a predicate), and returns it.
    waitForLog(match, timeoutMs) {
        const accept = typeof match === 'function' ? match : (line) => line.message === match;
        return this.waitFor(async () => (await this.logLines()).find(accept), `a log line ${match}`, timeoutMs);
    }

    // --- input through the X server ---
    async center(element) {
        const rect = await element.rect();
        return { x: rect.x + rect.width / 2, y: rect.y + rect.height / 2 };
    }
    // One click is a gesture of its own: at the place of the click before it, it comes only once
    // the desktop's double-click time has passed, or the desktop would count the two as a
    // double-click (as a toggle whose label changed under the pointer does). `{ own: false }`
    // leaves that to the caller.
    async click(target, { own = true, ...options } = {}) {
        const point = target.rect ? await this.center(target) : target;
        if (own && this.input.lastClick && this.input.near(this.input.lastClick, point)) await this.pastDoubleClickTime();
        await this.input.click(point, options);
    }
    async doubleClick(target) {
        await this.click(target, { repeat: 2 });
    }
    // Clicks on several targets (elements or points) in one gesture; each step is
    // { target, after, hold } as `Input.gesture` takes them.
    async clickInTurn(steps) {
        const points = [];
        for (const { target, ...rest } of steps) points.push({ point: target.rect ? await this.center(target) : target, ...rest });
        await this.input.gesture(points);
    }
    // Waits until the page has taken every input sent so far: the pointer moves to the quiet spot
    // low in the sidebar that `settle` uses (a disabled button would swallow a move onto it), and
    // the page handles that move only after the presses before it.
    async inputTaken() {
        this.quietSide = this.quietSide ? 0 : 1;
        const spot = { x: 130 + this.quietSide - this.input.offset.x, y: 590 - this.input.offset.y };
        await this.input.moveTo(spot);
        await this.waitFor(async () => {
            const seen = await this.script('return window.__qvPointer');
            return seen && seen.x === spot.x && seen.y === spot.y;
        }, 'the page to take the input sent before');
    }
    // Makes the next press a gesture of its own: it comes only once the desktop's double-click
    // time, and some to spare, has passed since the last click sent.
    async pastDoubleClickTime() {
        const ms = await this.script('return window.__quorvaneDoubleClickMs');
        const left = (this.input.lastClickAt ?? 0) + ms + 200 - Date.now();
        if (left > 0) await new Promise((resolve) => setTimeout(resolve, left));
    }

    // Holds the page's mouse events back from its `from`-th press on (1: the next one) until the
    // script expression `until` holds, then hands them over in their order, each to what lies under
    // it by then, with the time stamp and the count the web view gave it: presses that reach the
    // page late, as from a machine too busy to deliver them at once. Handed over by a script, they
    // carry no user activation (the clipboard refuses them). `window.__qvHeld` counts them.
    holdPresses({ from = 1, until }) {
        return this.script(`const types = ['mousedown', 'mouseup', 'click', 'dblclick'];
            const state = { presses: 0, held: 0, handedOver: 0, events: [], released: false };
            window.__qvHeld = state;
            const copies = new WeakSet();
            const release = () => (${until});
            const handOver = () => {
                state.released = true;
                for (const type of types) window.removeEventListener(type, hold, true);
                for (const event of state.events.splice(0)) {
                    const copy = new MouseEvent(event.type, {
                        bubbles: true, cancelable: true, composed: true, view: window, detail: event.detail,
                        clientX: event.clientX, clientY: event.clientY, screenX: event.screenX, screenY: event.screenY,
                        button: event.button, buttons: event.buttons,
                    });
                    Object.defineProperty(copy, 'timeStamp', { value: event.timeStamp });
                    copies.add(copy);
                    (document.elementFromPoint(event.clientX, event.clientY) ?? document.body).dispatchEvent(copy);
                    state.handedOver += 1;
                }
            };
            const hold = (event) => {
                if (copies.has(event) || state.released) return;
                if (event.type === 'mousedown') state.presses += 1;
                if (state.presses < ${from}) return;
                if (state.events.length === 0 && release()) return handOver();
                event.stopImmediatePropagation();
                event.preventDefault();
                state.events.push(event);
                state.held += 1;
            };
            for (const type of types) window.addEventListener(type, hold, true);
            const watch = () => {
                if (state.released) return;
                if (state.events.length > 0 && release()) handOver();
                else requestAnimationFrame(watch);
            };
            requestAnimationFrame(watch);`);
    }

    // Clicks into a field and replaces its text with `text` as a person does: selects it all,
    // deletes it, sees the field empty, then types. (A field that showed anything once emptied,
    // such as a "0", would end up reading "0" followed by the typed text.)
    async fill(field, text) {
        await this.click(field);
        await this.waitFor(() => this.script('return document.activeElement === arguments[0]', field), 'the field to take the focus');
        await this.input.key('ctrl+a');
        await this.input.key('BackSpace');
        await this.waitFor(async () => (await field.property('value')) === '', 'the emptied field to read ""');
        if (text !== '') await this.input.type(text);
        await this.waitFor(async () => (await field.property('value')) === text, `the field to read "${text}"`);
    }
    // Chooses the option `text` of a select as a person does: a click opens its pop-up list, the
    // arrow keys walk to the option, Return takes it. Returns once the list has closed again, so
    // the next click reaches the page and not the list.
    async choose(select, text) {
        const { options, current } = await this.script(
            'return { options: Array.from(arguments[0].options, (o) => o.text), current: arguments[0].selectedIndex }',
            select,
        );
        const wanted = options.indexOf(text);
        if (wanted < 0) throw new Error(`the list offers no "${text}": ${options.join(', ')}`);
        // The open list is a window of its own on the display.
        const windows = async () =>
            (await this.input.xdotool('search', '--onlyvisible', '--name', '.*').catch(() => '')).trim().split('\n').length;
        const closed = await windows();
        await this.click(select);
        await this.waitFor(async () => (await windows()) > closed, 'the list to open');
        const step = wanted > current ? 'Down' : 'Up';
        for (let i = 0; i < Math.abs(wanted - current); ++i) await this.input.key(step);
        await this.input.key('Return');
        await this.waitFor(async () => (await windows()) <= closed, 'the list to close');
        await this.waitFor(
            async () => (await this.script('return arguments[0].selectedOptions[0]?.text', select)) === text,
            `the option "${text}" to be chosen`,
        );
    }
    type(text) {
        return this.input.type(text);
    }
    key(...keys) {
        return this.input.key(...keys);
    }
    async drag(from, to) {
        await this.input.drag(from, to);
    }
    clipboard() {
        return this.input.clipboard();
    }

    // Writes `text` to the table row at `position` as a person does: a click on the row's value
    // opens the dialog (once the double-click interval has passed), the text is typed over the
    // current value in its value field and Enter sends it; answers once the dialog has closed.
    async writeValue(position, text) {
        await this.click(await this.xpath(`//table/tbody/tr[${position + 1}]/td[4]`));
        const field = await this.waitFor(() => this.find('[role="dialog"] input'), 'the write dialog');
        await this.fill(field, text);
        await this.key('Return');
        await this.waitFor(async () => (await this.findAll('[role="dialog"]')).length === 0, 'the write dialog to close');
    }

    // --- the window ---
    windowRect() {
        return this.session.windowRect();
    }
    setWindowSize(width, height) {
        return this.session.setWindowRect({ width, height });
    }
    innerSize() {
        return this.script('return { width: window.innerWidth, height: window.innerHeight }');
    }
    screenshot() {
        return this.session.screenshot();
    }

    // What the program and its driver wrote to standard output and error so far.
    output() {
        return (this.process ?? this.driver).log();
    }

    // The handles of the windows the automation session sees.
    windowHandles() {
        return this.session.call('GET', '/window/handles');
    }

    // The pid of the application's process (a child of the driver, or the one attached to).
    appPid() {
        if (this.attached) return this.attached.pid;
        return childrenOf(this.driver.pid).find((pid) => {
            try {
                return basename(readlinkSync(`/proc/${pid}/exe`)).startsWith(basename(this.binary));
            } catch {
                return false;
            }
        });
    }

    // Waits until the page has rendered and finds where the viewport lies on the screen: the
    // pointer is moved to a known screen point and the page reports where it saw it. Without a
    // window manager that is the window's top-left corner, 0,0. The point lies low in the
    // sidebar, where nothing shows a tooltip: one left showing would be a window of its own on the
    // display, and the next click would hide it.
    async settle() {
        await this.waitFor(
            () => this.script("const root = document.getElementById('root'); return !!root && root.childElementCount > 0"),
            'the page to render',
            60000,
        );
        await this.script(`window.__qvPointer = null;
            window.addEventListener('mousemove', (e) => { window.__qvPointer = { x: e.clientX, y: e.clientY }; }, true);`);
        const screen = { x: 130, y: 590 };
        const seen = await this.waitFor(async () => {
            this.input.offset = { x: 0, y: 0 };
            await this.input.moveTo({ x: screen.x + 7, y: screen.y + 5 });
            await this.input.moveTo(screen);
            const pointer = await this.script('return window.__qvPointer');
            return pointer && pointer.x !== screen.x + 7 ? pointer : null;
        }, 'the page to see the pointer');
        this.input.offset = { x: screen.x - seen.x, y: screen.y - seen.y };
        // Without a window manager nobody gives the window the keyboard focus.
        await this.input.xdotool('search', '--onlyvisible', '--limit', '1', '--name', '^Quorvane$', 'windowfocus', '%1').catch(() => {});
        return this.input.offset;
    }

    // Saves what a failed test needs for a look afterwards; answers where it went.
    async keepDiagnostics(label) {
        try {
            writeFileSync(join(this.dir, `${label}.png`), await this.screenshot());
        } catch {
            // the window may be gone
        }
        return this.dir;
    }

    async stop() {
        try {
            await Promise.race([this.session.delete(), new Promise((r) => setTimeout(r, 5000))]);
        } catch {
            // the session may already be gone
        }
        await stopGroup(this.driver.pid);
        await sweep(`HOME=${this.home}`);
        if (!this.attached) await stopGroup(this.display.pid);
    }
}

// Starts the application under test for test context `t` and stops it when `t` ends.
//   binary: the program (appBinary() by default); env: extra environment (GTK_THEME, ...);
//   args: arguments after --automation; dir: an existing scratch folder to reuse (its home).
export async function startApp(t, { binary = appBinary(), env = {}, args = [], dir } = {}) {
    dir ??= mkdtempSync(join(tmpdir(), 'qv-window-'));
    const appEnv = privateEnv(dir, env);
    const parts = { dir, env: appEnv, binary };
    const apps = started.get(t) ?? [];
    started.set(t, apps);
    const cleanup = async () => {
        if (parts.app) await parts.app.stop();
        else {
            if (parts.driver) await stopGroup(parts.driver.pid);
            await sweep(`HOME=${appEnv.HOME}`);
            if (parts.display) await stopGroup(parts.display.pid);
        }
        if (!parts.keep && !process.env.QV_WINDOW_KEEP) rmSync(dir, { recursive: true, force: true });
    };
    t.after(cleanup);
    apps.push(parts);

    parts.display = await startDisplay({ logPath: join(dir, 'xvfb.log'), env: appEnv });
    const port = await freePort();
    parts.driver = startProcess('WebKitWebDriver', [`--port=${port}`], {
        env: { ...appEnv, DISPLAY: parts.display.name },
        logPath: join(dir, 'app.log'),
    });
    parts.base = `http://127.0.0.1:${port}`;
    await waitUntil(async () => (await request(parts.base, 'GET', '/status')).ready, {
        what: 'WebKitWebDriver to answer',
    });
    parts.session = await Session.create(parts.base, {
        'webkitgtk:browserOptions': { binary, args: ['--automation', ...args] },
    });
    parts.app = new App(parts);
    await parts.app.settle();
    return parts.app;
}

// A test whose failure keeps the scratch folders of the apps it started, with a screenshot and
// the program's output, and names them in the error.
export function windowTest(name, body, options = {}) {
    return test(name, { timeout: 240000, ...options }, async (t) => {
        try {
            await body(t);
        } catch (error) {
            const kept = [];
            for (const parts of started.get(t) ?? []) {
                parts.keep = true;
                kept.push(parts.app ? await parts.app.keepDiagnostics('failure') : parts.dir);
            }
            if (kept.length > 0 && error instanceof Error) {
                error.message += `\n(screenshots and app.log kept in ${[...new Set(kept)].join(', ')})`;
            }
            throw error;
        }
    });
}

// Has the application of `app` restart itself in place (`restart` asks for it; the process stays,
// its image is new) and attaches to the new image: that keeps the automation address the first
// driver gave the old one, so a second WebKitWebDriver attaches to it there. Answers an App for
// the new image on the same display, folder and HOME; it is stopped when `t` ends.
export function restartAndAttach(t, app, restart) {
    return attachAfter(t, app, restart, 'the restarted image to start its web view');
}

// Runs `event`, after which the application of `app` starts a new web view process (and the
// first driver's session is gone with the old one), waits for that process to start (`what`)
// and attaches a second WebKitWebDriver to the application as `restartAndAttach` does.
export async function attachAfter(t, app, event, what) {
    const pid = app.appPid();
    if (!pid) throw new Error('the application process is gone');
    // The new web process starts under a child of its own; until then the old one may still answer.
    const oldChildren = new Set(childrenOf(pid));
    await event();
    await waitUntil(() => childrenOf(pid).some((child) => !oldChildren.has(child)), {
        what,
        timeoutMs: 60000,
    });
    return attachAgain(t, app);
}

// Attaches a second WebKitWebDriver to the application of `app` once its web view runs a new
// process (the first driver's session is gone with the old one), as `attachAfter` does.
export async function attachAgain(t, app) {
    const pid = app.appPid();
    if (!pid) throw new Error('the application process is gone');
    const entry = readFileSync(`/proc/${pid}/environ`, 'latin1')
        .split('\0')
        .find((line) => line.startsWith('WEBKIT_INSPECTOR_SERVER='));
    if (!entry) throw new Error('the application was not started by a driver');
    const target = entry.slice('WEBKIT_INSPECTOR_SERVER='.length);
    const parts = { dir: app.dir, env: app.env, binary: app.binary, display: app.display };
    const apps = started.get(t) ?? [];
    started.set(t, apps);
    apps.push(parts);
    t.after(async () => {
        if (parts.app) await parts.app.stop();
        else if (parts.driver) await stopGroup(parts.driver.pid);
    });
    return attachDriver(parts, target, pid);
}

// Attaches a WebKitWebDriver of its own to the application `pid` whose automation listens on
// `target`, and answers an App for it once its page has rendered.
async function attachDriver(parts, target, pid) {
    const port = await freePort();
    parts.driver = startProcess('WebKitWebDriver', [`--port=${port}`, `--target=${target}`], {
        env: { ...parts.env, DISPLAY: parts.display.name },
        logPath: join(parts.dir, 'attached.log'),
    });
    parts.base = `http://127.0.0.1:${port}`;
    await waitUntil(async () => (await request(parts.base, 'GET', '/status')).ready, {
        what: 'the attached WebKitWebDriver to answer',
    });
    parts.session = await waitUntil(() => Session.create(parts.base, {}), {
        what: 'the application to accept an attached automation session',
        timeoutMs: 60000,
    });
    parts.app = new App(parts);
    parts.app.attached = { pid };
    await parts.app.settle();
    return parts.app;
}

// Starts the application as a child of the test rather than of a driver, so that the test sees
// how it ends, and drives it through a driver attached to it. `app.process.exited` resolves to
// { code, signal }; `app.output()` is the program's own output.
export async function launchApp(t, { binary = appBinary(), env = {}, args = [] } = {}) {
    const dir = mkdtempSync(join(tmpdir(), 'qv-window-'));
    const appEnv = privateEnv(dir, env);
    const parts = { dir, env: appEnv, binary };
    const apps = started.get(t) ?? [];
    started.set(t, apps);
    apps.push(parts);
    t.after(async () => {
        if (parts.app) await parts.app.stop();
        else if (parts.driver) await stopGroup(parts.driver.pid);
        if (parts.process) await stopGroup(parts.process.pid);
        await sweep(`HOME=${appEnv.HOME}`);
        if (parts.display) await stopGroup(parts.display.pid);
        if (!parts.keep && !process.env.QV_WINDOW_KEEP) rmSync(dir, { recursive: true, force: true });
    });

    parts.display = await startDisplay({ logPath: join(dir, 'xvfb.log'), env: appEnv });
    const target = `127.0.0.1:${await freePort()}`;
    parts.process = startProcess(binary, ['--automation', ...args], {
        env: { ...appEnv, DISPLAY: parts.display.name, WEBKIT_INSPECTOR_SERVER: target },
        logPath: join(dir, 'app.log'),
    });
    const app = await attachDriver(parts, target, parts.process.pid);
    app.process = parts.process;
    return app;
}
