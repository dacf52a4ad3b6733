// A node-opcua server for the command layer's end-to-end tests.
//
//   node peer_server.js [port]
//
// Variables directly below Objects: ns=1;s=Peer.Double (Double 1.5), ns=1;s=Peer.Flag
// (Boolean true), ns=1;s=Peer.Count (Int32 7), ns=1;s=Peer.Text (String "hello"),
// ns=1;s=Peer.ReadOnly (Double 2.5, not writable) and ns=1;s=Peer.Slow (Double 3.5, every read
// of it takes 400 ms). Anonymous access, security None. Prints "READY <port>" once it listens; ends when standard input closes,
// so a crashed test leaves no server behind.
"use strict";
const {
    OPCUAServer,
    DataType,
    DataValue,
    Variant,
    MessageSecurityMode,
    SecurityPolicy,
} = require("node-opcua");

async function main() {
    const server = new OPCUAServer({
        port: Number(process.argv[2] || 0),
        securityModes: [MessageSecurityMode.None],
        securityPolicies: [SecurityPolicy.None],
        allowAnonymous: true,
    });
    await server.initialize();
    const addressSpace = server.engine.addressSpace;
    const namespace = addressSpace.getOwnNamespace();
    const objects = addressSpace.rootFolder.objects;
    const variable = (name, dataType, value) =>
        namespace.addVariable({
            organizedBy: objects,
            browseName: name,
            nodeId: `s=Peer.${name}`,
            dataType,
            value: new Variant({ dataType, value }),
        });
    variable("Double", DataType.Double, 1.5);
    variable("Flag", DataType.Boolean, true);
    variable("Count", DataType.Int32, 7);
    variable("Text", DataType.String, "hello");
    namespace.addVariable({
        organizedBy: objects,
        browseName: "ReadOnly",
        nodeId: "s=Peer.ReadOnly",
        dataType: DataType.Double,
        accessLevel: "CurrentRead",
        userAccessLevel: "CurrentRead",
        value: new Variant({ dataType: DataType.Double, value: 2.5 }),
    });
    namespace.addVariable({
        organizedBy: objects,
        browseName: "Slow",
        nodeId: "s=Peer.Slow",
        dataType: DataType.Double,
        minimumSamplingInterval: 1000,
        value: {
            refreshFunc: (callback) => {
                setTimeout(() => {
                    callback(
                        null,
                        new DataValue({
                            value: new Variant({ dataType: DataType.Double, value: 3.5 }),
                            sourceTimestamp: new Date(),
                        }),
                    );
                }, 400);
            },
        },
    });

    await server.start();
    process.stdout.write(`READY ${server.endpoints[0].port}\n`);
    process.stdin.resume();
    process.stdin.on("end", async () => {
        await server.shutdown(0);
        process.exit(0);
    });
}

main().catch((error) => {
    process.stderr.write(`peer_server: ${error.message}\n`);
    process.exit(1);
});
