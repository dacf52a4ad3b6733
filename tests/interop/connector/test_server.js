// A node-opcua server that the connector's interop tests talk to.
//
//   node test_server.js <port> [full|empty]
//
// "full" (the default) puts variables of many kinds directly below Objects, next to folders and
// objects that hold variables of their own; "empty" puts only a folder and an object there;
// "users-only" is "full" without anonymous sessions. Accepts the user name "user1" with the
// password "pass1" (sent without encryption over security None). Port 0 picks a free port.
//
// Prints "READY <port>" once it listens. Commands on standard input, one per line: "sessions"
// prints "SESSIONS <count of open sessions>"; "value <tag> <name>" prints "VALUE <tag> <text>",
// the text of the value the variable Demo.<name> holds now (64-bit integers exactly, "null" for
// no such variable); "stop" shuts down. It also ends when its standard
// input closes, so a crashed test leaves no server behind.
"use strict";

const opcua = require("node-opcua");
const {
    OPCUAServer,
    OPCUAServerEndPoint,
    DataType,
    Variant,
    VariantArrayType,
    DataValue,
    StatusCodes,
    AttributeIds,
    MessageSecurityMode,
    SecurityPolicy,
    QualifiedName,
    NodeId,
} = opcua;

const port = Number(process.argv[2] || 0);
const mode = process.argv[3] || "full";
// How long the Plant.Slow variable takes to answer a read.
const slowReadDelayMs = 500;

// node-opcua offers user-name tokens over security None only with an encrypted password unless
// the endpoint allows plain passwords; the option is not passed through by OPCUAServer, so set it
// on the endpoint directly.
const addStandard = OPCUAServerEndPoint.prototype.addStandardEndpointDescriptions;
OPCUAServerEndPoint.prototype.addStandardEndpointDescriptions = function (options) {
    return addStandard.call(this, { ...options, allowUnsecurePassword: true });
};

// The variables made by `variable` below, by name.
const variables = new Map();

// A value's text; node-opcua holds a 64-bit integer as its high and low 32 bits.
function valueText(variable) {
    const variant = variable.readValue().value;
    const value = variant.value;
    if (Array.isArray(value) && (variant.dataType === DataType.Int64 || variant.dataType === DataType.UInt64)) {
        const bits = (BigInt(value[0]) << 32n) | BigInt(value[1]);
        return String(variant.dataType === DataType.Int64 ? BigInt.asIntN(64, bits) : bits);
    }
    return String(value);
}

function addVariables(addressSpace) {
    const namespace = addressSpace.getOwnNamespace();
    const objects = addressSpace.rootFolder.objects;

    const variable = (name, dataType, value, extra = {}) => {
        const made = namespace.addVariable({
            organizedBy: objects,
            browseName: name,
            nodeId: `s=Demo.${name}`,
            dataType,
            value: new Variant({ dataType, arrayType: VariantArrayType.Scalar, value }),
            ...extra,
        });
        variables.set(name, made);
        return made;
    };

    variable("Double", DataType.Double, 3.5);
    variable("Int32", DataType.Int32, -42);
    variable("Boolean", DataType.Boolean, true);
    variable("String", DataType.String, "hello");
    variable("Int16", DataType.Int16, 5);
    variable("UInt16", DataType.UInt16, 6);
    variable("UInt32", DataType.UInt32, 7);
    variable("Int64", DataType.Int64, [0, 8]);
    variable("UInt64", DataType.UInt64, [0, 9]);
    variable("Float", DataType.Float, 0.1);
    variable("Byte", DataType.Byte, 200);
    variable("ReadOnly", DataType.Double, 1.25, {
        accessLevel: "CurrentRead",
        userAccessLevel: "CurrentRead",
    });
    variable("DateTime", DataType.DateTime, new Date(Date.UTC(2024, 0, 2, 3, 4, 5)));

    namespace.addVariable({
        organizedBy: objects,
        browseName: "Array",
        nodeId: "s=Demo.Array",
        dataType: DataType.Int32,
        valueRank: 1,
        value: new Variant({
            dataType: DataType.Int32,
            arrayType: VariantArrayType.Array,
            value: [1, 2, 3],
        }),
    });

    // Declared as Number (i=26): an abstract standard type, not one of the built-in names.
    namespace.addVariable({
        organizedBy: objects,
        browseName: "Number",
        nodeId: "s=Demo.Number",
        dataType: "Number",
        value: new Variant({ dataType: DataType.Double, value: 2.5 }),
    });

    // Accepts every write but answers it with an Uncertain status.
    let uncertainValue = 0;
    namespace.addVariable({
        organizedBy: objects,
        browseName: "Uncertain",
        nodeId: "s=Demo.Uncertain",
        dataType: DataType.Double,
        minimumSamplingInterval: 100,
        value: {
            get: () => new Variant({ dataType: DataType.Double, value: uncertainValue }),
            set: (v) => {
                uncertainValue = v.value;
                return StatusCodes.UncertainLastUsableValue;
            },
        },
    });

    // Its DataType attribute cannot be read.
    const hidden = variable("HiddenType", DataType.Double, 4.5);
    const readAttribute = hidden.readAttribute.bind(hidden);
    hidden.readAttribute = (context, attributeId, ...rest) => {
        if (attributeId === AttributeIds.DataType) {
            return new DataValue({ statusCode: StatusCodes.BadUserAccessDenied });
        }
        return readAttribute(context, attributeId, ...rest);
    };

    // A numeric node id.
    namespace.addVariable({
        organizedBy: objects,
        browseName: "Numeric",
        nodeId: "i=1001",
        dataType: DataType.Double,
        value: new Variant({ dataType: DataType.Double, value: 10.5 }),
    });

    // Its browse name carries no text.
    const unnamed = variable("Unnamed", DataType.Int32, 11);
    Object.defineProperty(unnamed, "browseName", {
        value: new QualifiedName({ namespaceIndex: 1, name: null }),
    });

    // Referenced from Objects by HasComponent and by HasProperty instead of Organizes. The
    // address space allows only Organizes for a parent given at creation, so the references are
    // added afterwards.
    const component = namespace.addVariable({
        browseName: "Component",
        nodeId: "s=Demo.Component",
        dataType: DataType.Double,
        value: new Variant({ dataType: DataType.Double, value: 12.5 }),
    });
    objects.addReference({ referenceType: "HasComponent", nodeId: component.nodeId });
    const property = namespace.addVariable({
        browseName: "Property",
        nodeId: "s=Demo.Property",
        dataType: DataType.String,
        value: new Variant({ dataType: DataType.String, value: "prop" }),
    });
    objects.addReference({ referenceType: "HasProperty", nodeId: property.nodeId });
}

function addContainers(addressSpace) {
    const namespace = addressSpace.getOwnNamespace();
    const objects = addressSpace.rootFolder.objects;

    const folder = namespace.addFolder(objects, { browseName: "Plant", nodeId: "s=Plant" });
    namespace.addVariable({
        organizedBy: folder,
        browseName: "Inner",
        nodeId: "s=Plant.Inner",
        dataType: DataType.Double,
        value: new Variant({ dataType: DataType.Double, value: 1 }),
    });
    // Answers each read after a fixed delay, so that a reader can tell when it asked.
    namespace.addVariable({
        organizedBy: folder,
        browseName: "Slow",
        nodeId: "s=Plant.Slow",
        dataType: DataType.Double,
        value: {
            refreshFunc: (callback) => {
                setTimeout(() => {
                    callback(
                        null,
                        new DataValue({
                            value: new Variant({ dataType: DataType.Double, value: 4 }),
                            sourceTimestamp: new Date(),
                        }),
                    );
                }, slowReadDelayMs);
            },
        },
    });
    const device = namespace.addObject({
        organizedBy: objects,
        browseName: "Device",
        nodeId: "s=Device",
    });
    namespace.addVariable({
        componentOf: device,
        browseName: "Speed",
        nodeId: "s=Device.Speed",
        dataType: DataType.Double,
        value: new Variant({ dataType: DataType.Double, value: 2 }),
    });
}

async function main() {
    const server = new OPCUAServer({
        port,
        securityModes: [MessageSecurityMode.None],
        securityPolicies: [SecurityPolicy.None],
        allowAnonymous: mode !== "users-only",
        userManager: {
            isValidUser: (userName, password) => userName === "user1" && password === "pass1",
        },
        maxConnectionsPerEndpoint: 50,
    });
    await server.initialize();
    const addressSpace = server.engine.addressSpace;
    addContainers(addressSpace);
    if (mode !== "empty") {
        addVariables(addressSpace);
    }
    await server.start();
    process.stdout.write(`READY ${server.endpoints[0].port}\n`);

    let stopping = false;
    const stop = async () => {
        if (stopping) {
            return;
        }
        stopping = true;
        await server.shutdown(0);
        process.exit(0);
    };
    process.stdin.setEncoding("utf8");
    let pending = "";
    process.stdin.on("data", (chunk) => {
        pending += chunk;
        let end;
        while ((end = pending.indexOf("\n")) >= 0) {
            const command = pending.slice(0, end).trim();
            pending = pending.slice(end + 1);
            const [verb, tag, name] = command.split(/\s+/);
            if (command === "sessions") {
                process.stdout.write(`SESSIONS ${server.currentSessionCount}\n`);
            } else if (verb === "value") {
                const found = variables.get(name);
                process.stdout.write(`VALUE ${tag} ${found ? valueText(found) : "null"}\n`);
            } else if (command === "stop") {
                stop();
            }
        }
    });
    process.stdin.on("end", stop);
}

main().catch((err) => {
    process.stderr.write(`test server failed: ${err && err.stack ? err.stack : err}\n`);
    process.exit(1);
});
