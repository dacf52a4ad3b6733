// node-opcua as an independent client of the uastack server.
// Usage: node client.js <port> [user password]
// The server under test offers these variables directly below Objects (namespace "urn:interop"):
//   Temperature (Double, read-write, 21.5), Setpoint (Double, read-write, 0),
//   Limit (Double, read-only, 100), Label (String, read-write, "reactor").
// Prints one "ok <step>" line per check; exits 0 when every check passed, 1 at the first failure.
"use strict";
const {
    OPCUAClient,
    MessageSecurityMode,
    SecurityPolicy,
    AttributeIds,
    NodeClass,
    BrowseDirection,
    DataType,
    StatusCodes,
    UserTokenType,
} = require("node-opcua");

const port = Number(process.argv[2]);
const userName = process.argv[3];
const password = process.argv[4];
const url = `opc.tcp://localhost:${port}/`;

function check(condition, step, detail) {
    if (!condition) {
        throw new Error(`${step} failed${detail !== undefined ? ": " + detail : ""}`);
    }
    console.log(`ok ${step}`);
}

async function main() {
    const client = OPCUAClient.create({
        applicationName: "uastack-server-interop",
        endpointMustExist: true,
        securityMode: MessageSecurityMode.None,
        securityPolicy: SecurityPolicy.None,
        connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
        requestedSessionTimeout: 20000,
        keepSessionAlive: false,
    });
    await client.connect(url);
    check(true, "connect");

    const endpoints = await client.getEndpoints();
    check(endpoints.length >= 1, "get endpoints", endpoints.length);
    const none = endpoints.find(
        (e) => e.securityMode === MessageSecurityMode.None && e.securityPolicyUri === SecurityPolicy.None
    );
    check(none !== undefined && none.endpointUrl === url, "endpoint with security None", none && none.endpointUrl);
    check(
        none.userIdentityTokens.some((t) => t.tokenType === UserTokenType.Anonymous),
        "anonymous token policy"
    );
    const servers = await client.findServers();
    check(servers.length === 1 && servers[0].applicationUri === "urn:interop-server", "find servers");

    const session = userName
        ? await client.createSession({ type: UserTokenType.UserName, userName, password })
        : await client.createSession();
    check(true, userName ? "user-name session" : "anonymous session");

    // Variables directly below Objects, following every hierarchical reference type.
    const browsed = await session.browse({
        nodeId: "i=85",
        browseDirection: BrowseDirection.Forward,
        referenceTypeId: "HierarchicalReferences",
        includeSubtypes: true,
        nodeClassMask: NodeClass.Variable,
        resultMask: 63,
    });
    check(browsed.statusCode === StatusCodes.Good, "browse Objects", browsed.statusCode.toString());
    const names = browsed.references.map((r) => r.browseName.name).sort();
    check(
        JSON.stringify(names) === JSON.stringify(["Label", "Limit", "Setpoint", "Temperature"]),
        "variables below Objects",
        JSON.stringify(names)
    );
    const byName = Object.fromEntries(browsed.references.map((r) => [r.browseName.name, r.nodeId.toString()]));

    const everything = await session.browse("i=85");
    check(
        everything.references.some((r) => r.browseName.name === "Server" && r.nodeClass === NodeClass.Object),
        "Server object below Objects"
    );

    const temperature = byName.Temperature;
    const values = await session.read(
        [
            { nodeId: temperature, attributeId: AttributeIds.Value },
            { nodeId: temperature, attributeId: AttributeIds.DisplayName },
            { nodeId: temperature, attributeId: AttributeIds.DataType },
            { nodeId: temperature, attributeId: AttributeIds.AccessLevel },
            { nodeId: temperature, attributeId: AttributeIds.NodeClass },
            { nodeId: byName.Label, attributeId: AttributeIds.Value },
            { nodeId: "i=85", attributeId: AttributeIds.BrowseName },
            { nodeId: temperature, attributeId: AttributeIds.IsAbstract },
            { nodeId: "ns=1;s=NoSuchNode", attributeId: AttributeIds.Value },
        ],
        0
    );
    check(values[0].value.dataType === DataType.Double && values[0].value.value === 21.5, "read value", values[0].toString());
    check(values[1].value.value.text === "Temperature", "read display name");
    check(values[2].value.value.toString() === "ns=0;i=11", "read data type", values[2].value.value.toString());
    check(values[3].value.value === 3, "read access level");
    check(values[4].value.value === NodeClass.Variable, "read node class");
    check(values[5].value.value === "reactor", "read string value");
    check(values[6].value.value.name === "Objects", "read browse name");
    check(values[7].statusCode === StatusCodes.BadAttributeIdInvalid, "attribute invalid", values[7].statusCode.toString());
    check(values[8].statusCode === StatusCodes.BadNodeIdUnknown, "unknown node", values[8].statusCode.toString());

    const before = Date.now();
    const now = await session.read({ nodeId: "i=2258", attributeId: AttributeIds.Value }, 0);
    const serverTime = now.value.value.getTime();
    check(
        now.value.dataType === DataType.DateTime && Math.abs(serverTime - before) < 10000,
        "read Server_ServerStatus_CurrentTime",
        now.toString()
    );
    const state = await session.read({ nodeId: "i=2259", attributeId: AttributeIds.Value });
    check(state.value.value === 0, "server state Running");
    const status = await session.read({ nodeId: "i=2256", attributeId: AttributeIds.Value });
    check(status.value.value && status.value.value.buildInfo, "read ServerStatus structure", status.toString());
    const namespaces = await session.readNamespaceArray();
    check(namespaces[0] === "http://opcfoundation.org/UA/" && namespaces.includes("urn:interop"), "namespace array");

    const written = await session.write({
        nodeId: byName.Setpoint,
        attributeId: AttributeIds.Value,
        value: { value: { dataType: DataType.Double, value: 42.25 } },
    });
    check(written === StatusCodes.Good, "write Double", written.toString());
    const readBack = await session.read({ nodeId: byName.Setpoint, attributeId: AttributeIds.Value });
    check(readBack.value.value === 42.25, "read back written value", readBack.toString());

    const mismatch = await session.write({
        nodeId: byName.Setpoint,
        attributeId: AttributeIds.Value,
        value: { value: { dataType: DataType.String, value: "not a number" } },
    });
    check(mismatch === StatusCodes.BadTypeMismatch, "String into Double refused", mismatch.toString());
    const readOnly = await session.write({
        nodeId: byName.Limit,
        attributeId: AttributeIds.Value,
        value: { value: { dataType: DataType.Double, value: 1 } },
    });
    check(readOnly === StatusCodes.BadNotWritable, "read-only variable refused", readOnly.toString());

    const paths = await session.translateBrowsePath({
        startingNode: "i=84",
        relativePath: {
            elements: [
                { referenceTypeId: "i=35", includeSubtypes: true, targetName: { name: "Objects" } },
                { referenceTypeId: "i=35", includeSubtypes: true, targetName: { name: "Server" } },
            ],
        },
    });
    check(paths.targets.length === 1 && paths.targets[0].targetId.toString() === "ns=0;i=2253", "translate browse path");

    await session.close();
    check(true, "close session");
    await client.disconnect();
    check(true, "disconnect");
}

main()
    .then(() => process.exit(0))
    .catch((err) => {
        console.log(`FAILED ${err.stack || err}`);
        process.exit(1);
    });
