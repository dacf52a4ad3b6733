// node-opcua's client reading sixteen Double variables from a server, for the benchmarks.
// Usage: node bench_read.js <endpoint url> <namespace index> <requests per client> <clients>
// Connects, reads once per client and prints "WARM"; then waits for a line on standard input,
// makes the requests and prints "DONE {"clients":N,"requests":M,"seconds":S,
// "requests_per_second":R}", so that the caller can measure exactly the requests.
"use strict";
const readline = require("readline");
const { OPCUAClient, MessageSecurityMode, SecurityPolicy, AttributeIds } = require("node-opcua");

const url = process.argv[2];
const [ns, perClient, clients] = process.argv.slice(3).map(Number);
const nodes = Array.from({ length: 16 }, (_, i) => ({
    nodeId: `ns=${ns};s=Bench${i}`,
    attributeId: AttributeIds.Value,
}));

async function open() {
    const client = OPCUAClient.create({
        endpointMustExist: false,
        securityMode: MessageSecurityMode.None,
        securityPolicy: SecurityPolicy.None,
        connectionStrategy: { maxRetry: 0 },
        keepSessionAlive: false,
    });
    await client.connect(url);
    const session = await client.createSession();
    return { client, session };
}

function nextLine() {
    return new Promise((resolve, reject) => {
        const lines = readline.createInterface({ input: process.stdin });
        let seen = false;
        lines.once("line", () => {
            seen = true;
            lines.close();
            resolve();
        });
        lines.once("close", () => {
            if (!seen) {
                reject(new Error("standard input closed"));
            }
        });
    });
}

async function main() {
    const peers = [];
    for (let i = 0; i < clients; ++i) {
        peers.push(await open());
    }
    for (const { session } of peers) {
        await session.read(nodes);
    }
    process.stdout.write("WARM\n");
    await nextLine();
    const started = process.hrtime.bigint();
    await Promise.all(
        peers.map(async ({ session }) => {
            for (let i = 0; i < perClient; ++i) {
                const values = await session.read(nodes);
                if (values.length !== 16 || values[15].value.value !== 15) {
                    throw new Error("unexpected read result");
                }
            }
        })
    );
    const seconds = Number(process.hrtime.bigint() - started) / 1e9;
    const requests = perClient * clients;
    process.stdout.write(
        "DONE " + JSON.stringify({ clients, requests, seconds, requests_per_second: requests / seconds }) + "\n"
    );
    for (const { client, session } of peers) {
        await session.close();
        await client.disconnect();
    }
}

main().then(
    () => process.exit(0),
    (err) => {
        console.error(err.stack || String(err));
        process.exit(1);
    }
);
