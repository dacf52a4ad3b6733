// node-opcua's client reading the sixteen Bench variables, for comparison with our client.
// Usage: node bench_client.js <endpoint url> <namespace index> <reads>
// Prints "MEAN_US <mean round trip in microseconds>".
"use strict";
const { OPCUAClient, AttributeIds, MessageSecurityMode, SecurityPolicy } =
    require("node-opcua");

async function main() {
    const [url, ns, count] = [process.argv[2], Number(process.argv[3]), Number(process.argv[4])];
    const client = OPCUAClient.create({
        endpointMustExist: false,
        securityMode: MessageSecurityMode.None,
        securityPolicy: SecurityPolicy.None,
        connectionStrategy: { maxRetry: 0 },
    });
    await client.connect(url);
    const session = await client.createSession();
    const nodes = [];
    for (let i = 0; i < 16; ++i) {
        nodes.push({ nodeId: `ns=${ns};s=Bench${i}`, attributeId: AttributeIds.Value });
    }
    for (let i = 0; i < 50; ++i) {
        await session.read(nodes, 0);
    }
    const start = process.hrtime.bigint();
    for (let i = 0; i < count; ++i) {
        await session.read(nodes, 0);
    }
    const elapsed = Number(process.hrtime.bigint() - start) / 1000;
    process.stdout.write(`MEAN_US ${(elapsed / count).toFixed(1)}\n`);
    await session.close();
    await client.disconnect();
}

main().catch((err) => {
    process.stderr.write(`bench client failed: ${err && err.stack ? err.stack : err}\n`);
    process.exit(1);
});
