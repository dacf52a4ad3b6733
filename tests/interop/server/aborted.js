// node-opcua against an answer the server gives up after its first chunks went out: a client
// that takes at most four chunks of 8 KiB asks for a Browse of some hundred kilobytes. The
// request fails, and the server serves on.
// Usage: node aborted.js <port>
// Prints one "ok <step>" line per check; exits 0 when every check passed, 1 at the first failure.
"use strict";
const { OPCUAClient, MessageSecurityMode, SecurityPolicy, BrowseDirection, StatusCodes } = require("node-opcua");

const port = Number(process.argv[2]);
const url = `opc.tcp://localhost:${port}/`;

function check(condition, step, detail) {
    if (!condition) {
        throw new Error(`${step} failed${detail !== undefined ? ": " + detail : ""}`);
    }
    console.log(`ok ${step}`);
}

async function main() {
    const client = OPCUAClient.create({
        applicationName: "uastack-server-interop-aborted",
        endpointMustExist: false,
        securityMode: MessageSecurityMode.None,
        securityPolicy: SecurityPolicy.None,
        connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
        transportSettings: {
            receiveBufferSize: 8192,
            sendBufferSize: 8192,
            maxChunkCount: 4,
            maxMessageSize: 4 * 8192,
        },
        requestedSessionTimeout: 20000,
        keepSessionAlive: false,
    });
    await client.connect(url);
    const session = await client.createSession();
    check(true, "session");

    // Every reference of BaseObjectType, some 4 KB each, for 40 nodes.
    const wide = [];
    for (let i = 0; i < 40; ++i) {
        wide.push({
            nodeId: "i=58",
            browseDirection: BrowseDirection.Both,
            referenceTypeId: "References",
            includeSubtypes: true,
            resultMask: 63,
        });
    }
    let failure;
    try {
        const results = await session.browse(wide);
        failure = results.every((r) => r.statusCode === StatusCodes.Good) ? undefined : "bad results";
        check(failure !== undefined, "too large a browse fails", "it was answered whole");
    } catch (err) {
        check(true, "too large a browse fails");
        console.log(`  (${err.message.split("\n")[0]})`);
    }

    // After an abort node-opcua has been seen to take the next answer on the channel as out of
    // sequence and drop the channel: whether it kept the channel is shown, not checked.
    try {
        const state = await session.read({ nodeId: "i=2259", attributeId: 13 });
        console.log(`note read after the abort: ${state.statusCode.toString()}`);
        await session.close();
    } catch (err) {
        console.log(`note channel lost after the abort: ${err.message.split("\n")[0]}`);
    }
    await client.disconnect();

    // The server serves on: a new client gets a session and reads.
    const next = OPCUAClient.create({
        applicationName: "uastack-server-interop-aborted",
        endpointMustExist: false,
        securityMode: MessageSecurityMode.None,
        securityPolicy: SecurityPolicy.None,
        connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
        keepSessionAlive: false,
    });
    await next.connect(url);
    const again = await next.createSession();
    const state = await again.read({ nodeId: "i=2259", attributeId: 13 });
    check(state.statusCode === StatusCodes.Good && state.value.value === 0, "new client served", state.toString());
    await again.close();
    await next.disconnect();
    check(true, "disconnect");
}

main().then(
    () => process.exit(0),
    (err) => {
        console.error(`FAIL ${err.message}`);
        process.exit(1);
    }
);
