// Child processes of a window test. Each runs in a process group of its own with its output in a
// log file, so that stopping it also stops whatever it started (web processes, a restarted image),
// and a last sweep ends anything left that carries the test's private HOME.

import { spawn } from 'node:child_process';
import { openSync, closeSync, readFileSync, readdirSync } from 'node:fs';
import { waitUntil } from './wait.mjs';

function alive(pid) {
    try {
        process.kill(pid, 0);
        return true;
    } catch {
        return false;
    }
}

function groupAlive(pgid) {
    try {
        process.kill(-pgid, 0);
        return true;
    } catch {
        return false;
    }
}

// Starts `command` with `args` in a new process group; standard output and error go to `logPath`.
export function startProcess(command, args, { env, cwd, logPath, stdin = 'ignore' }) {
    const log = openSync(logPath, 'a');
    let child;
    try {
        child = spawn(command, args, { env, cwd, detached: true, stdio: [stdin, log, log] });
    } finally {
        closeSync(log);
    }
    const exited = new Promise((resolve) => {
        child.once('exit', (code, signal) => resolve({ code, signal }));
        child.once('error', (error) => resolve({ code: null, signal: null, error }));
    });
    return { child, pid: child.pid, logPath, exited, log: () => readFileSync(logPath, 'utf8') };
}

// Ends a process group: SIGTERM, and SIGKILL for what is still there after `graceMs`.
export async function stopGroup(pgid, graceMs = 3000) {
    if (!pgid || !groupAlive(pgid)) {
        return;
    }
    try {
        process.kill(-pgid, 'SIGTERM');
    } catch {
        return;
    }
    try {
        await waitUntil(() => !groupAlive(pgid), { what: `process group ${pgid} to end`, timeoutMs: graceMs });
    } catch {
        try {
            process.kill(-pgid, 'SIGKILL');
        } catch {
            // already gone
        }
        await waitUntil(() => !groupAlive(pgid), { what: `process group ${pgid} to die`, timeoutMs: graceMs });
    }
}

// The processes whose environment holds `entry` exactly (such as "HOME=/tmp/qv-window-x/home").
export function processesWithEnv(entry) {
    const found = [];
    for (const name of readdirSync('/proc')) {
        if (!/^\d+$/.test(name) || Number(name) === process.pid) {
            continue;
        }
        let environ;
        try {
            environ = readFileSync(`/proc/${name}/environ`, 'latin1');
        } catch {
            continue;
        }
        if (environ.split('\0').includes(entry)) {
            found.push(Number(name));
        }
    }
    return found;
}

// Kills every process that carries `entry` in its environment and waits until they are gone.
export async function sweep(entry, timeoutMs = 3000) {
    const pids = processesWithEnv(entry);
    for (const pid of pids) {
        try {
            process.kill(pid, 'SIGKILL');
        } catch {
            // already gone
        }
    }
    if (pids.length > 0) {
        await waitUntil(() => pids.every((pid) => !alive(pid) || isZombie(pid)), {
            what: `leftover processes ${pids.join(', ')} to end`,
            timeoutMs,
        });
    }
    return pids;
}

function isZombie(pid) {
    try {
        return / Z /.test(readFileSync(`/proc/${pid}/stat`, 'latin1').replace(/^.*\)/, ')'));
    } catch {
        return true;
    }
}

// The direct children of `pid`.
export function childrenOf(pid) {
    const children = [];
    for (const name of readdirSync('/proc')) {
        if (!/^\d+$/.test(name)) {
            continue;
        }
        try {
            const stat = readFileSync(`/proc/${name}/stat`, 'latin1');
            const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
            if (Number(fields[1]) === pid) {
                children.push(Number(name));
            }
        } catch {
            // gone meanwhile
        }
    }
    return children;
}

// Whether any process listens on TCP `port` (IPv4 or IPv6).
export function listening(port) {
    const local = `:${port.toString(16).toUpperCase().padStart(4, '0')}`;
    return ['/proc/net/tcp', '/proc/net/tcp6'].some((table) => {
        let text;
        try {
            text = readFileSync(table, 'latin1');
        } catch {
            return false;
        }
        // Each line: slot, local address:port, remote address:port, state (0A = listening), ...
        return text
            .split('\n')
            .slice(1)
            .some((line) => {
                const fields = line.trim().split(/\s+/);
                return fields[1]?.endsWith(local) && fields[3] === '0A';
            });
    });
}
