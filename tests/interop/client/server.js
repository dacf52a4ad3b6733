// An independent OPC UA server for the client's interoperability tests and benchmark.
// Usage: node server.js [port]   (port 0 or absent: a free port)
// Prints "READY <port>" once it listens; stops on SIGTERM/SIGINT or when stdin closes.
"use strict";
const os = require("os");
const path = require("path");
const {
    OPCUAServer,
    OPCUACertificateManager,
    Variant,
    DataType,
    StatusCodes,
    AccessLevelFlag,
    MessageSecurityMode,
    SecurityPolicy,
} = require("node-opcua");

async function main() {
    const port = Number(process.argv[2] || 0);
    const pkiRoot = path.join(os.tmpdir(), "uastack-interop-client-pki");
    const serverCertificateManager = new OPCUACertificateManager({
        rootFolder: path.join(pkiRoot, "server"),
        automaticallyAcceptUnknownCertificate: true,
    });
    const server = new OPCUAServer({
        port,
        resourcePath: "/test",
        serverCertificateManager,
        securityModes: [MessageSecurityMode.None, MessageSecurityMode.SignAndEncrypt],
        securityPolicies: [SecurityPolicy.None, SecurityPolicy.Basic256Sha256],
        allowAnonymous: true,
        userManager: {
            isValidUser: (user, password) => user === "user1" && password === "pass1",
        },
        buildInfo: { productName: "uastack-client-interop" },
    });
    await server.initialize();

    const addressSpace = server.engine.addressSpace;
    const ns = addressSpace.getOwnNamespace();
    const objects = addressSpace.rootFolder.objects;
    const values = {
        Temperature: new Variant({ dataType: DataType.Double, value: 21.5 }),
        Counter: new Variant({ dataType: DataType.Int32, value: 7 }),
        Label: new Variant({ dataType: DataType.String, value: "hello" }),
        Pressure: new Variant({ dataType: DataType.Double, value: 1.25 }),
    };
    const addVariable = (parent, name, dataType, writable) =>
        ns.addVariable({
            organizedBy: parent,
            minimumSamplingInterval: 100,
            nodeId: `s=${name}`,
            browseName: name,
            dataType,
            accessLevel: writable ? "CurrentRead | CurrentWrite" : "CurrentRead",
            userAccessLevel: writable ? "CurrentRead | CurrentWrite" : "CurrentRead",
            value: {
                get: () => values[name] || new Variant({ dataType: DataType.Double, value: 3.5 }),
                set: (variant) => {
                    values[name] = variant;
                    return StatusCodes.Good;
                },
            },
        });
    addVariable(objects, "Temperature", "Double", true);
    addVariable(objects, "Counter", "Int32", true);
    addVariable(objects, "Label", "String", true);
    addVariable(objects, "ReadOnly", "Double", false);
    const plant = ns.addFolder(objects, { nodeId: "s=Plant", browseName: "Plant" });
    addVariable(plant, "Pressure", "Double", true);
    // Sixteen more for the read benchmark.
    for (let i = 0; i < 16; ++i) {
        const name = `Bench${i}`;
        values[name] = new Variant({ dataType: DataType.Double, value: i });
        addVariable(objects, name, "Double", true);
    }

    await server.start();
    const actualPort = server.endpoints[0].port;
    process.stdout.write(`READY ${actualPort}\n`);

    let stopping = false;
    const stop = async () => {
        if (stopping) return;
        stopping = true;
        await server.shutdown(0);
        process.exit(0);
    };
    process.on("SIGTERM", stop);
    process.on("SIGINT", stop);
    process.stdin.on("end", stop);
    process.stdin.resume();
}

main().catch((err) => {
    process.stderr.write(`server failed: ${err && err.stack ? err.stack : err}\n`);
    process.exit(1);
});
