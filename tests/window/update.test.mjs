// The update flow in the real window. The program under test is a build whose update settings are
// a throwaway signing key, an endpoint on a local HTTPS server and that server's certificate
// authority, trusted by this build alone (update/variant.mjs). Each scenario runs a copy of it in
// its own folder, so that what an update writes never touches the build.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, beforeEach } from 'node:test';
import { startApp, windowTest } from './lib/app.mjs';
import { UpdateServer } from './update/server.mjs';
import { SOURCE_DIR, loadUpdateWorld, makeSigningKey } from './update/variant.mjs';

const world = await loadUpdateWorld();
const server = await UpdateServer.start(world);
after(() => server.close());
beforeEach(() => server.reset());

const CURRENT = JSON.parse(readFileSync(join(SOURCE_DIR, 'apps/quorvane/frontend/package.json'), 'utf8')).version;
const NEWER = CURRENT.replace(/\d+$/, (patch) => String(Number(patch) + 1));
const ARCH = { x64: 'x86_64', arm64: 'aarch64', ia32: 'i686', arm: 'armv7', riscv64: 'riscv64' }[process.arch];
const CHECK_PATH = `/update/linux/${ARCH}/${CURRENT}`;
const PROGRAM_SHA = sha256(readFileSync(world.program));

function sha256(bytes) {
    return createHash('sha256').update(bytes).digest('hex');
}

// A scratch folder with a copy of the test program in bin/, the only file there. The copies are
// large: they go when the test ends, even when the rest of a failed test's folder is kept.
function copyProgram(t) {
    const dir = mkdtempSync(join(tmpdir(), 'qv-update-'));
    t.after(() => {
        for (const folder of ['bin', 'release']) rmSync(join(dir, folder), { recursive: true, force: true });
    });
    const binary = join(dir, 'bin', 'quorvane');
    mkdirSync(dirname(binary));
    copyFileSync(world.program, binary);
    chmodSync(binary, 0o755);
    return { dir, binary };
}

function assertProgramUntouched(binary) {
    assert.deepEqual(readdirSync(dirname(binary)), ['quorvane'], 'nothing is written next to the executable');
    assert.equal(sha256(readFileSync(binary)), PROGRAM_SHA, 'the executable on disk is the one that was started');
}

// A release of `bytes`, signed with `secretKey` by the publishing tool.
function makeRelease(dir, { bytes, version = NEWER, secretKey = world.secretKey, url }) {
    const file = join(dir, 'release', `quorvane-${version}`);
    mkdirSync(dirname(file), { recursive: true });
    writeFileSync(file, bytes, { mode: 0o755 });
    execFileSync(join(SOURCE_DIR, 'tools/sign-update.sh'), ['-k', secretKey, '-v', version, '-u', url, '-n', 'Test release', '-o', `${file}.json`, file], {
        stdio: ['ignore', 'ignore', 'pipe'],
    });
    return { bytes, description: JSON.parse(readFileSync(`${file}.json`, 'utf8')) };
}

// Watches the banner's button and the page's plugin calls: every text the button shows, and the
// answer of each call. The restart is held until the test lets it go, so that what the
// installation left can be read before the process is replaced.
const WATCH_UPDATE = `
const handler = window.webkit.messageHandlers.quorvane;
const post = handler.postMessage.bind(handler);
let letRestart;
const restartLetGo = new Promise((resolve) => { letRestart = resolve; });
const watch = { texts: [], calls: [], letRestart: () => letRestart() };
handler.postMessage = (message) => {
    const { cmd } = typeof message === 'string' ? JSON.parse(message) : message;
    if (!cmd.startsWith('plugin:')) return post(message);
    const call = { cmd, settled: false };
    watch.calls.push(call);
    const sent = cmd === 'plugin:process|restart' ? restartLetGo.then(() => post(message)) : post(message);
    return sent.then(
        (reply) => { Object.assign(call, { settled: true, reply: JSON.parse(reply) }); return reply; },
        (error) => { Object.assign(call, { settled: true, reply: { ok: false, error: String(error) } }); throw error; });
};
const button = arguments[0];
const note = () => { if (button.textContent !== watch.texts.at(-1)) watch.texts.push(button.textContent); };
new MutationObserver(note).observe(button, { childList: true, characterData: true, subtree: true });
note();
window.__qvWatch = watch;`;

const watched = (app) => app.script('return { texts: window.__qvWatch.texts, calls: window.__qvWatch.calls }');

async function settledCall(app, cmd) {
    return app.waitFor(async () => (await watched(app)).calls.find((call) => call.cmd === cmd && call.settled), `the answer to ${cmd}`, 60000);
}

// The update check as the page calls it, asked once more by the test after the page's own check
// has been answered: what the plugin made of the description.
function checkAgain(app) {
    return app.asyncScript(
        "return JSON.parse(await window.webkit.messageHandlers.quorvane.postMessage({ cmd: 'plugin:updater|check', args: {} }))",
    );
}

async function assertNothingShown(app) {
    assert.doesNotMatch(await app.bodyText(), /Update available/);
    assert.deepEqual(await app.logLines(), []);
}

windowTest('update: a newer version is offered, downloaded with progress, installed, and the program restarts', async (t) => {
    const { dir, binary } = copyProgram(t);
    const path = `/files/quorvane-${NEWER}`;
    // The test program with a line of its own after it: nothing reads past the program's last
    // segment, so the new file runs like the old.
    const bytes = Buffer.concat([readFileSync(world.program), Buffer.from(`\nquorvane test release ${NEWER}\n`)]);
    const release = makeRelease(dir, { bytes, url: server.url(path) });
    server.answerChecks({ description: release.description });
    const download = server.offerFile(path, release.bytes, { parts: 3 });

    const app = await startApp(t, { binary, dir });
    await app.byText(`Update available: v${NEWER}`, 'span');
    assert.deepEqual(server.requestsTo('/update/').map((request) => request.path), [CHECK_PATH]);
    assert.deepEqual(await app.logLines(), []);

    const button = await app.button('Update');
    await app.script(WATCH_UPDATE, button);
    await app.click(button);
    await server.waitForRequests(path);
    for (const text of ['Downloading...', 'Downloading... 33%', 'Downloading... 67%']) {
        await app.waitFor(async () => (await button.text()) === text, `the button to read "${text}"`, 30000);
        assert.equal(await button.property('disabled'), true, `disabled at "${text}"`);
        download.release();
    }

    // Installed: the banner is gone and the restart asked for (and held).
    await app.waitFor(async () => (await watched(app)).calls.some((call) => call.cmd === 'plugin:process|restart'), 'the restart to be asked for', 120000);
    const { texts, calls } = await watched(app);
    assert.deepEqual(
        calls.map((call) => [call.cmd, call.settled && call.reply]),
        [
            ['plugin:updater|download_and_install', { ok: true, value: null }],
            ['plugin:process|restart', false],
        ],
    );
    assert.deepEqual(texts.slice(0, 2), ['Update', 'Downloading...']);
    assert.equal(texts.at(-1), 'Installing...');
    const percents = texts.slice(2, -1).map((text) => {
        const match = /^Downloading\.\.\. (\d+)%$/.exec(text);
        assert.ok(match, `a progress text "${text}"`);
        return Number(match[1]);
    });
    assert.ok(percents.includes(33) && percents.includes(67), `held at a third and two thirds: ${percents}`);
    assert.deepEqual(percents, [...percents].sort((a, b) => a - b), 'the percentage only grows');
    assert.ok(percents.at(-1) <= 100);
    assert.doesNotMatch(await app.bodyText(), /Update available/);
    assert.deepEqual(readdirSync(dirname(binary)), ['quorvane'], 'no temporary file is left next to the executable');
    assert.equal(sha256(readFileSync(binary)), sha256(release.bytes), 'the executable on disk is the new one');

    // The restart: the same process runs the new file and the new page checks again.
    server.answerChecks({ status: 204 });
    const pid = app.appPid();
    assert.ok(pid, 'the program runs');
    // The answer to this script may be lost with the old process image; what counts is below.
    await app.script('window.__qvWatch.letRestart()').catch(() => {});
    await server.waitForRequests('/update/', 2, 90000);
    assert.equal(statSync(`/proc/${pid}/exe`).ino, statSync(binary).ino, 'the restarted process runs the installed file');
    assert.equal(statSync(`/proc/${pid}/exe`).size, release.bytes.length);
});

// What must be refused. A refused description offers nothing: no banner, nothing logged. A refused
// file leaves the banner at its last progress text with the button disabled, logs nothing and
// restarts nothing. In every case the executable is untouched.
const refusals = [
    { name: 'a file whose bytes were changed after signing', tamper: true, installError: /^the update's signature is invalid: signature verification failed$/ },
    { name: 'a file signed by another key', otherKey: true, installError: /^the update's signature is invalid: the signature was made with key [0-9A-F]{16}, not with the trusted key [0-9A-F]{16}$/ },
    { name: 'a description whose version is not newer', version: CURRENT, check: { ok: true, value: null } },
    { name: 'a description whose URL is http', http: true, check: { ok: false, error: /only https URLs are allowed/ } },
];

for (const refusal of refusals) {
    windowTest(`update refused: ${refusal.name}`, async (t) => {
        const { dir, binary } = copyProgram(t);
        const version = refusal.version ?? NEWER;
        const path = `/files/quorvane-${version}`;
        const secretKey = refusal.otherKey ? makeSigningKey(dir, 'other').secretKey : world.secretKey;
        // The file is never run, so a small one does.
        const release = makeRelease(dir, { bytes: randomBytes(64 * 1024), version, secretKey, url: server.url(path) });
        if (refusal.http) release.description.url = release.description.url.replace(/^https:/, 'http:');
        const served = Buffer.from(release.bytes);
        if (refusal.tamper) served[served.length >> 1] ^= 0x01;
        server.offerFile(path, served);
        server.answerChecks({ description: release.description });

        const app = await startApp(t, { binary, dir });
        await server.waitForRequests('/update/');
        if (refusal.check) {
            const answer = await checkAgain(app);
            assert.equal(answer.ok, refusal.check.ok);
            if (answer.ok) assert.deepEqual(answer, refusal.check);
            else assert.match(answer.error, refusal.check.error);
            await assertNothingShown(app);
            assert.deepEqual(server.requestsTo('/files/'), [], 'nothing is downloaded');
        } else {
            await app.byText(`Update available: v${version}`, 'span');
            const button = await app.button('Update');
            await app.script(WATCH_UPDATE, button);
            await app.click(button);
            const install = await settledCall(app, 'plugin:updater|download_and_install');
            assert.equal(install.reply.ok, false);
            assert.match(install.reply.error, refusal.installError);
            assert.equal(await button.text(), 'Installing...');
            assert.equal(await button.property('disabled'), true);
            assert.match(await app.bodyText(), new RegExp(`Update available: v${version.replaceAll('.', '\\.')}`));
            assert.deepEqual(await app.logLines(), []);
            assert.deepEqual((await watched(app)).calls.map((call) => call.cmd), ['plugin:updater|download_and_install'], 'no restart');
        }
        assertProgramUntouched(binary);
    });
}

windowTest('no update: a 204 answer shows no banner and logs nothing', async (t) => {
    const { dir, binary } = copyProgram(t);
    const app = await startApp(t, { binary, dir });
    await server.waitForRequests('/update/');
    assert.deepEqual(await checkAgain(app), { ok: true, value: null });
    await assertNothingShown(app);
    assertProgramUntouched(binary);
});
