// A node-opcua server for the stack core's interoperability smoke test.
// Usage: node server.js [port]   (0 or absent: a free port)
// Prints "READY <port>" once it listens; stops when its standard input closes.
"use strict";
const os = require("os");
const path = require("path");
const { OPCUAServer, OPCUACertificateManager, MessageSecurityMode, SecurityPolicy } = require("node-opcua");

async function main() {
    const port = Number(process.argv[2] || 0);
    const serverCertificateManager = new OPCUACertificateManager({
        rootFolder: path.join(os.tmpdir(), "uastack-interop-core-pki"),
        automaticallyAcceptUnknownCertificate: true,
    });
    const server = new OPCUAServer({
        port,
        resourcePath: "/core",
        serverCertificateManager,
        securityModes: [MessageSecurityMode.None],
        securityPolicies: [SecurityPolicy.None],
        allowAnonymous: true,
        buildInfo: { productName: "uastack-core-interop" },
    });
    await server.start();
    const actualPort = server.endpoints[0].port;
    process.stdout.write(`READY ${actualPort}\n`);
    const stop = async () => {
        await server.shutdown(0);
        process.exit(0);
    };
    process.stdin.on("end", stop);
    process.stdin.on("close", stop);
    process.stdin.resume();
    process.on("SIGTERM", stop);
}

main().catch((error) => {
    process.stderr.write(`server failed: ${error.stack || error}\n`);
    process.exit(1);
});
