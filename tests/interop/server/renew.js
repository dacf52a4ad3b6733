// node-opcua with a short secure-channel token lifetime: the channel is renewed while the
// session keeps reading. Usage: node renew.js <port>
"use strict";
const { OPCUAClient, MessageSecurityMode, SecurityPolicy, AttributeIds, StatusCodes } = require("node-opcua");

async function main() {
    const client = OPCUAClient.create({
        endpointMustExist: false,
        securityMode: MessageSecurityMode.None,
        securityPolicy: SecurityPolicy.None,
        connectionStrategy: { maxRetry: 0 },
        defaultSecureTokenLifetime: 2000,
        keepSessionAlive: false,
    });
    let renewals = 0;
    client.on("security_token_renewed", () => ++renewals);
    await client.connect(`opc.tcp://localhost:${process.argv[2]}/`);
    const session = await client.createSession();
    const deadline = Date.now() + 4500;
    while (Date.now() < deadline) {
        const value = await session.read({ nodeId: "i=2258", attributeId: AttributeIds.Value });
        if (value.statusCode !== StatusCodes.Good) {
            throw new Error(`read failed: ${value.statusCode.toString()}`);
        }
        await new Promise((resolve) => setTimeout(resolve, 250));
    }
    await session.close();
    await client.disconnect();
    if (renewals < 1) {
        throw new Error("the token was never renewed");
    }
    console.log(`ok renewed ${renewals} times`);
}

main().then(
    () => process.exit(0),
    (err) => {
        console.log(`FAILED ${err.stack || err}`);
        process.exit(1);
    }
);
