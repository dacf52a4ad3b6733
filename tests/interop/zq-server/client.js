// An independent OPC UA client for the built-in server's interoperability tests.
// Usage:
//   node client.js <url> browse            the variables directly below Objects, as JSON
//   node client.js <url> read <nodeId>...  the values of the given nodes, as a JSON array
//   node client.js <url> probe             exit code 0 when a session opens, 3 when not
// Prints one JSON line on standard output; any failure ends with a non-zero exit code.
"use strict";
// node-opcua writes its own notices to standard output; keep that stream for the result alone.
const writeResult = (value) => process.stdout.write(JSON.stringify(value) + "\n");
console.log = console.error;
console.warn = console.error;
console.info = console.error;
const {
    OPCUAClient,
    MessageSecurityMode,
    SecurityPolicy,
    AttributeIds,
    NodeClass,
    BrowseDirection,
    DataType,
} = require("node-opcua");

function makeClient() {
    return OPCUAClient.create({
        applicationName: "zq-server-interop",
        endpointMustExist: false,
        securityMode: MessageSecurityMode.None,
        securityPolicy: SecurityPolicy.None,
        connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
        requestedSessionTimeout: 10000,
    });
}

function jsonValue(dataValue) {
    const variant = dataValue.value;
    if (!variant || variant.dataType === DataType.Null) {
        return null;
    }
    const value = variant.value;
    if (typeof value === "bigint") {
        return Number(value);
    }
    if (Array.isArray(value) && value.length === 2 && variant.dataType === DataType.Int64) {
        return value[0] * 4294967296 + value[1];
    }
    if (typeof value === "number" && !Number.isFinite(value)) {
        return String(value);
    }
    return value;
}

async function browse(session) {
    const result = await session.browse({
        nodeId: "i=85",
        browseDirection: BrowseDirection.Forward,
        includeSubtypes: true,
        nodeClassMask: 0,
        resultMask: 63,
    });
    const variables = result.references.filter((r) => r.nodeClass === NodeClass.Variable);
    const reads = [];
    for (const ref of variables) {
        for (const attributeId of [
            AttributeIds.DataType,
            AttributeIds.AccessLevel,
            AttributeIds.UserAccessLevel,
            AttributeIds.Value,
        ]) {
            reads.push({ nodeId: ref.nodeId, attributeId });
        }
    }
    const values = reads.length ? await session.read(reads) : [];
    return variables.map((ref, i) => {
        const [dataType, accessLevel, userAccessLevel, value] = values.slice(i * 4, i * 4 + 4);
        return {
            nodeId: ref.nodeId.toString(),
            namespace: ref.nodeId.namespace,
            identifier: String(ref.nodeId.value),
            browseName: ref.browseName.name,
            browseNameNamespace: ref.browseName.namespaceIndex,
            displayName: ref.displayName.text,
            referenceType: ref.referenceTypeId.toString(),
            dataType: dataType.value.value ? dataType.value.value.toString() : null,
            accessLevel: accessLevel.value.value,
            userAccessLevel: userAccessLevel.value.value,
            value: jsonValue(value),
        };
    });
}

async function read(session, nodeIds) {
    const values = await session.read(
        nodeIds.map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value })),
    );
    return values.map((dv) => ({ status: dv.statusCode.name, value: jsonValue(dv) }));
}

async function main() {
    const [url, mode, ...rest] = process.argv.slice(2);
    const client = makeClient();
    try {
        await client.connect(url);
    } catch (error) {
        if (mode === "probe") {
            writeResult({ connected: false });
            process.exit(3);
        }
        throw error;
    }
    const session = await client.createSession();
    let output;
    if (mode === "browse") {
        output = await browse(session);
    } else if (mode === "read") {
        output = await read(session, rest);
    } else if (mode === "probe") {
        output = { connected: true };
    } else {
        throw new Error(`unknown mode ${mode}`);
    }
    await session.close();
    await client.disconnect();
    writeResult(output);
}

main().then(
    () => process.exit(0),
    (error) => {
        console.error(String(error && error.stack ? error.stack : error));
        process.exit(1);
    },
);
