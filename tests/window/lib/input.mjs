// Real input through the X server: WebKitGTK simulates no clicks, keys or pointer actions in
// automation, so the tests move the pointer and press keys with xdotool on their own display.

import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

const run = promisify(execFile);
const seconds = (ms) => String(ms / 1000);

export class Input {
    // `offset` is where the page's viewport origin lies on the screen.
    constructor(display, offset = { x: 0, y: 0 }) {
        this.env = { ...process.env, DISPLAY: display };
        this.offset = offset;
    }

    async xdotool(...args) {
        const { stdout } = await run('xdotool', args, { env: this.env, timeout: 15000 });
        return stdout;
    }

    screen(point) {
        return [String(Math.round(point.x + this.offset.x)), String(Math.round(point.y + this.offset.y))];
    }

    // Whether two points lie within the desktop's double-click distance (GTK's default, 5 px).
    near(a, b) {
        return Math.hypot(a.x - b.x, a.y - b.y) <= 5;
    }

    async moveTo(point) {
        const target = this.screen(point);
        // A synchronous move waits for the pointer to arrive; onto the point it is on already
        // (a second click on the same button) it would wait for ever.
        if (this.pointer && this.pointer.join() === target.join()) return;
        await this.xdotool('mousemove', '--sync', ...target);
        this.pointer = target;
    }

    // Clicks as a person does, holding the button down for `hold` milliseconds; `delay` is the
    // time from one release to the next press of a repeated click. (A press released in the same
    // instant, as xdotool's own click does, can lose its release in WebKit when the pointer has
    // just left an element with a tooltip: the page sees the button go down and never come up.)
    async click(point, { button = 1, repeat = 1, delay = 80, hold = 60 } = {}) {
        await this.moveTo(point);
        const press = ['mousedown', String(button), 'sleep', seconds(hold), 'mouseup', String(button)];
        const clicks = Array.from({ length: repeat }, (_, i) => (i === 0 ? press : ['sleep', seconds(delay), ...press]));
        await this.xdotool(...clicks.flat());
        this.lastClick = point;
        this.lastClickAt = Date.now();
    }

    // Clicks at several points in one go, as a person clicks here and there: each step is a
    // `point`, the time `after` the last release at which its press comes, and how long it is held.
    // One xdotool run keeps the gaps as given, however slowly the test itself is scheduled.
    async gesture(steps) {
        const args = [];
        let at = this.pointer;
        let last;
        for (const { point, after = 0, hold = 60 } of steps) {
            const target = this.screen(point);
            if (after > 0) args.push('sleep', seconds(after));
            if (!at || at.join() !== target.join()) args.push('mousemove', ...target);
            args.push('mousedown', '1', 'sleep', seconds(hold), 'mouseup', '1');
            at = target;
            last = point;
        }
        await this.xdotool(...args);
        this.pointer = at;
        this.lastClick = last;
        this.lastClickAt = Date.now();
    }

    // Presses the button at `from`, moves to `to` in steps, releases it there.
    async drag(from, to, steps = 8) {
        await this.moveTo(from);
        await this.xdotool('mousedown', '1');
        for (let i = 1; i <= steps; ++i) {
            await this.moveTo({ x: from.x + ((to.x - from.x) * i) / steps, y: from.y + ((to.y - from.y) * i) / steps });
        }
        await this.xdotool('mouseup', '1');
    }

    async type(text) {
        await this.xdotool('type', '--delay', '30', '--', text);
    }

    // Key names as xdotool knows them: "Return", "ctrl+a", "BackSpace", "ctrl+plus".
    async key(...keys) {
        await this.xdotool('key', '--delay', '30', ...keys);
    }

    // The clipboard's text as another program on the display would paste it.
    async clipboard() {
        const { stdout } = await run('xclip', ['-o', '-selection', 'clipboard'], { env: this.env, timeout: 5000 });
        return stdout;
    }
}
