// The update flow's test program and the world it lives in: a throwaway minisign key pair, a
// certificate authority of its own with a certificate for a loopback address, and the program
// built with that key, an endpoint on that address and that authority as its update settings.
//
//   node tests/window/update/variant.mjs BUILD_DIR [CMAKE]
//
// writes BUILD_DIR/update-variant/ (settings.cmake, the keys and certificates, world.json) and
// builds the target quorvane_update_variant there, which recompiles the one source that holds
// the update settings and relinks. CTest runs this once before the window tests; a window test
// run by hand without QV_UPDATE_VARIANT prepares the same way.
//
// The endpoint's address is compiled in, so it cannot be an ephemeral port picked at test time:
// it is a random address of 127.0.0.0/8 with a port below the ephemeral range, checked free now.
// Nothing else on the machine uses that address, so it stays free until the test binds it.

import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = fileURLToPath(new URL('.', import.meta.url));
export const SOURCE_DIR = resolve(HERE, '../../..');

function run(command, args, options = {}) {
    return execFileSync(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
}

function bindable(host, port) {
    return new Promise((resolveBindable) => {
        const probe = createServer();
        probe.once('error', () => resolveBindable(false));
        probe.listen(port, host, () => probe.close(() => resolveBindable(true)));
    });
}

async function pickAddress() {
    const ephemeralStart = Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]);
    const low = 20000;
    const high = Math.max(low + 1000, Math.min(ephemeralStart, 32768));
    const byte = () => 1 + Math.floor(Math.random() * 254);
    for (let attempt = 0; attempt < 50; ++attempt) {
        const host = `127.${byte()}.${byte()}.${byte()}`;
        const port = low + Math.floor(Math.random() * (high - low));
        if (await bindable(host, port)) return { host, port };
    }
    throw new Error('found no free loopback address and port for the update server');
}

// A minisign key pair without a password; answers the paths and the public key as the program's
// setting (the Base64 of the public key file).
export function makeSigningKey(dir, name) {
    const publicKey = join(dir, `${name}.pub`);
    const secretKey = join(dir, `${name}.key`);
    run('minisign', ['-G', '-W', '-f', '-p', publicKey, '-s', secretKey]);
    return { publicKey, secretKey, setting: readFileSync(publicKey).toString('base64') };
}

// A certificate authority and a server certificate for `host` signed by it.
function makeCertificates(dir, host) {
    const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2'];
    const caFile = join(dir, 'ca.pem');
    const certFile = join(dir, 'server.pem');
    const keyFile = join(dir, 'server.key');
    run('openssl', ['req', '-x509', ...ec, '-keyout', join(dir, 'ca.key'), '-out', caFile,
        '-subj', '/CN=Quorvane update test authority']);
    run('openssl', ['req', '-x509', ...ec, '-keyout', keyFile, '-out', certFile, '-subj', `/CN=${host}`,
        '-CA', caFile, '-CAkey', join(dir, 'ca.key'),
        '-addext', `subjectAltName=IP:${host}`, '-addext', 'basicConstraints=critical,CA:FALSE']);
    return { caFile, certFile, keyFile };
}

const cmakeText = (text) => `"${text.replace(/[\\"$]/g, (c) => `\\${c}`)}"`;

export async function prepareUpdateVariant(buildDir, cmake = 'cmake') {
    const dir = join(resolve(buildDir), 'update-variant');
    mkdirSync(dir, { recursive: true });
    rmSync(join(dir, 'world.json'), { force: true });
    const { host, port } = await pickAddress();
    const key = makeSigningKey(dir, 'update');
    const certificates = makeCertificates(dir, host);
    const endpoint = `https://${host}:${port}/update/{{target}}/{{arch}}/{{current_version}}`;
    writeFileSync(join(dir, 'settings.cmake'), [
        '# Written by tests/window/update/variant.mjs: the update settings of the test program.',
        `set(QV_UPDATE_ENDPOINT ${cmakeText(endpoint)})`,
        `set(QV_UPDATE_PUBKEY ${cmakeText(key.setting)})`,
        `set(QV_UPDATE_CA_FILE ${cmakeText(certificates.caFile)})`,
        '',
    ].join('\n'));
    execFileSync(cmake, ['--build', resolve(buildDir), '--target', 'quorvane_update_variant'], { stdio: ['ignore', 'inherit', 'inherit'] });
    const program = join(dir, 'quorvane_update_variant');
    if (!existsSync(program)) throw new Error(`the build made no ${program}`);
    const world = { host, port, endpoint, program, secretKey: key.secretKey, publicKey: key.publicKey, ...certificates };
    writeFileSync(join(dir, 'world.json'), `${JSON.stringify(world, null, 2)}\n`);
    return world;
}

// The prepared world: QV_UPDATE_VARIANT's when CTest has prepared it, else prepared now in the
// build folder of QV_APP (build/asan by default).
export async function loadUpdateWorld() {
    if (process.env.QV_UPDATE_VARIANT) {
        const file = join(process.env.QV_UPDATE_VARIANT, 'world.json');
        if (!existsSync(file)) {
            throw new Error(`the update test program is not prepared (no ${file}): run node tests/window/update/variant.mjs BUILD_DIR`);
        }
        return JSON.parse(readFileSync(file, 'utf8'));
    }
    const app = process.env.QV_APP ? resolve(process.env.QV_APP) : join(SOURCE_DIR, 'build/asan/apps/quorvane/backend/quorvane');
    return prepareUpdateVariant(resolve(app, '../../../..'));
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
    if (process.argv.length < 3) {
        console.error('usage: node tests/window/update/variant.mjs BUILD_DIR [CMAKE]');
        process.exit(2);
    }
    const world = await prepareUpdateVariant(process.argv[2], process.argv[3]);
    console.log(`update test program: ${world.program}, endpoint ${world.endpoint}`);
}
