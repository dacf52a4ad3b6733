// A run of the program as a person starts it (no automation): the page's website data (cache,
// HSTS database, storage) stays in memory, so nothing is left in the user's folders.

import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { test } from 'node:test';
import { appBinary, privateEnv } from './lib/app.mjs';
import { startDisplay } from './lib/display.mjs';
import { startProcess, stopGroup, sweep } from './lib/processes.mjs';
import { waitUntil } from './lib/wait.mjs';

test('a run leaves nothing in ~/.cache/<program> or ~/.local/share/<program>', { timeout: 240000 }, async (t) => {
    const dir = mkdtempSync(join(tmpdir(), 'qv-window-'));
    const env = privateEnv(dir, {});
    const parts = {};
    t.after(async () => {
        if (parts.run) await stopGroup(parts.run.pid);
        await sweep(`HOME=${env.HOME}`);
        if (parts.display) await stopGroup(parts.display.pid);
        if (!process.env.QV_WINDOW_KEEP) rmSync(dir, { recursive: true, force: true });
    });
    parts.display = await startDisplay({ logPath: join(dir, 'xvfb.log'), env });
    // The built-in check loads the page, sends commands through it and quits.
    parts.run = startProcess(appBinary(), ['--self-test'], {
        env: { ...env, DISPLAY: parts.display.name },
        logPath: join(dir, 'app.log'),
    });
    let exit = null;
    parts.run.exited.then((result) => (exit = result));
    await waitUntil(() => exit, { what: 'the self-test run to end', timeoutMs: 180000, intervalMs: 200 });
    assert.equal(exit.code, 0, parts.run.log());

    const program = basename(appBinary());
    for (const folder of [join('.cache', program), join('.local', 'share', program)]) {
        assert.equal(existsSync(join(env.HOME, folder)), false, `~/${folder} was written`);
    }
});
