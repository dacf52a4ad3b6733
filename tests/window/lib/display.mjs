// A private X display for one test: Xvfb picks a free display number itself (-displayfd), so
// tests running side by side never share a screen. No window manager runs on it. Keys do not
// repeat (-r): a typed key whose release a busy machine sends late would otherwise come out
// several times.

import { spawn } from 'node:child_process';
import { openSync, closeSync } from 'node:fs';
import { waitUntil } from './wait.mjs';

export const SCREEN = { width: 1280, height: 1024 };

export async function startDisplay({ logPath, env }) {
    const log = openSync(logPath, 'a');
    let child;
    try {
        child = spawn(
            'Xvfb',
            ['-displayfd', '3', '-screen', '0', `${SCREEN.width}x${SCREEN.height}x24`, '-nolisten', 'tcp', '-noreset', '-r'],
            { env, detached: true, stdio: ['ignore', log, log, 'pipe'] },
        );
    } finally {
        closeSync(log);
    }
    let number = '';
    child.stdio[3].setEncoding('utf8');
    child.stdio[3].on('data', (chunk) => {
        number += chunk;
    });
    let exited = null;
    child.once('exit', (code, signal) => {
        exited = { code, signal };
    });
    child.once('error', (error) => {
        exited = { error };
    });
    await waitUntil(
        () => {
            if (exited) {
                throw new Error(`Xvfb ended at start (${JSON.stringify(exited)}); see ${logPath}`);
            }
            return /\n/.test(number);
        },
        { what: 'Xvfb to announce its display', timeoutMs: 15000 },
    );
    child.stdio[3].destroy();
    return { pid: child.pid, name: `:${number.trim()}` };
}
