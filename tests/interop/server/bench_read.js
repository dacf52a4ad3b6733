// node-opcua's client reading sixteen Double variables from a server, for the server benchmark.
// Usage: node bench_read.js <port> <namespace index> <requests per client> <clients>
// Prints one JSON line: {"clients":N,"requests":M,"seconds":S,"requests_per_second":R}.
"use strict";
const { OPCUAClient, MessageSecurityMode, SecurityPolicy, AttributeIds } = require("node-opcua");

const [port, ns, perClient, clients] = process.argv.slice(2).map(Number);
const url = `opc.tcp://localhost:${port}/`;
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

async function main() {
    const peers = [];
    for (let i = 0; i < clients; ++i) {
        peers.push(await open());
    }
    for (const { session } of peers) {
        await session.read(nodes); // warm-up
    }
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
    for (const { client, session } of peers) {
        await session.close();
        await client.disconnect();
    }
    const requests = perClient * clients;
    console.log(JSON.stringify({ clients, requests, seconds, requests_per_second: requests / seconds }));
}

main().then(
    () => process.exit(0),
    (err) => {
        console.error(err.stack || String(err));
        process.exit(1);
    }
);
