// An independent OPC UA client for the command layer's end-to-end tests.
//
//   node peer_client.js <url>
//
// Opens an anonymous session without security, browses the variables directly below Objects,
// reads their values and prints one JSON line: [{"nodeId": ..., "name": ..., "value": ...}, ...]
// in browse order. Any failure ends with a non-zero exit code and a message on standard error.
"use strict";
const {
    OPCUAClient,
    MessageSecurityMode,
    SecurityPolicy,
    AttributeIds,
    NodeClass,
    BrowseDirection,
} = require("node-opcua");

async function main() {
    const url = process.argv[2];
    const client = OPCUAClient.create({
        applicationName: "commands-interop",
        endpointMustExist: false,
        securityMode: MessageSecurityMode.None,
        securityPolicy: SecurityPolicy.None,
        connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
    });
    await client.connect(url);
    const session = await client.createSession();
    const browsed = await session.browse({
        nodeId: "i=85",
        browseDirection: BrowseDirection.Forward,
        includeSubtypes: true,
        nodeClassMask: 0,
        resultMask: 63,
    });
    const variables = browsed.references.filter((r) => r.nodeClass === NodeClass.Variable);
    const values = await session.read(
        variables.map((r) => ({ nodeId: r.nodeId, attributeId: AttributeIds.Value })),
    );
    const out = variables.map((r, i) => ({
        nodeId: r.nodeId.toString(),
        name: r.browseName.name,
        value: values[i].value ? values[i].value.value : null,
    }));
    process.stdout.write(JSON.stringify(out) + "\n");
    await session.close();
    await client.disconnect();
}

main().catch((error) => {
    process.stderr.write(`peer_client: ${error.message}\n`);
    process.exit(1);
});
