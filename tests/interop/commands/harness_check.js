// Drives the command harness end to end: request-line handling, then the built-in server through
// its commands with an independent node-opcua client reading what it serves.
//
//   node harness_check.js <path of quorvane-harness>
//
// Exits 0 when every check holds; prints the first failed check otherwise.
"use strict";
const { spawn } = require("child_process");
const readline = require("readline");
const assert = require("assert/strict");
const path = require("path");
const { execFile } = require("child_process");

const harness = spawn(process.argv[2], [], { stdio: ["pipe", "pipe", "inherit"] });
const waiting = new Map();
const answers = [];
readline.createInterface({ input: harness.stdout }).on("line", (line) => {
    const answer = JSON.parse(line);
    answers.push(answer);
    const key = JSON.stringify(answer.id);
    if (waiting.has(key)) {
        waiting.get(key)(answer);
        waiting.delete(key);
    }
});

let nextId = 100;
function send(line) {
    harness.stdin.write(line + "\n");
}
function call(cmd, args) {
    const id = nextId++;
    return new Promise((resolve) => {
        waiting.set(JSON.stringify(id), resolve);
        send(JSON.stringify(args === undefined ? { id, cmd } : { id, cmd, args }));
    });
}
function answerFor(id) {
    const found = answers.find((a) => JSON.stringify(a.id) === JSON.stringify(id));
    if (found) {
        return Promise.resolve(found);
    }
    return new Promise((resolve) => waiting.set(JSON.stringify(id), resolve));
}
function peerRead(url) {
    return new Promise((resolve, reject) => {
        execFile("node", [path.join(__dirname, "peer_client.js"), url], (error, stdout) => {
            if (error) {
                reject(error);
                return;
            }
            const line = stdout.split("\n").find((l) => l.startsWith("["));
            resolve(JSON.parse(line));
        });
    });
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function main() {
    // Lines the harness cannot take are answered and skipped.
    send("this is not json");
    send(JSON.stringify({ id: "no-cmd", args: {} }));
    send(JSON.stringify({ id: "wrong", cmd: "Connect", args: {} }));
    send("");
    const notJson = await answerFor(null);
    assert.equal(notJson.ok, false);
    assert.match(notJson.error, /not JSON/);
    assert.equal((await answerFor("no-cmd")).ok, false);
    assert.deepEqual(await answerFor("wrong"), {
        id: "wrong",
        ok: false,
        error: "Command Connect not found",
    });

    assert.deepEqual(await call("server_start", { port: "4840" }), {
        id: nextId - 1,
        ok: false,
        error:
            'invalid args `port` for command `server_start`: invalid type: string "4840", ' +
            "expected an unsigned 16-bit integer",
    });

    const started = await call("server_start", { port: 0 });
    assert.equal(started.ok, true, JSON.stringify(started));
    const url = started.value;
    assert.match(url, /^opc\.tcp:\/\/localhost:\d+$/);
    assert.equal((await call("server_start", { port: 0 })).error, "Server already running");

    const listing = await peerRead(url);
    assert.equal(listing.length, 16);
    assert.equal(listing[0].name, "Temperature");
    assert.equal(listing[15].name, "SafetyValve");

    const nodes = await call("server_read_nodes", { anything: 1 });
    assert.equal(nodes.value.length, 16);
    assert.deepEqual(Object.keys(nodes.value[0]), [
        "data_type",
        "name",
        "node_id",
        "timestamp",
        "value",
    ]);

    assert.deepEqual(
        (await call("server_write_node", { nodeId: "ns=2;s=Reactor.Pressure", value: 2.5 })).value,
        null,
    );
    const written = await peerRead(url);
    assert.equal(written.find((v) => v.name === "Pressure").value, 2.5);

    const profile = {
        id: "p",
        name: "P",
        description: "d",
        registers: [
            {
                nodeId: "ns=2;s=Boiler.FuelFlow",
                name: "FuelFlow",
                dataType: "Double",
                base: 42,
                variance: 0,
                noise: 0,
                period: 1000,
                min: null,
                max: null,
                isBool: false,
            },
        ],
    };
    assert.equal((await call("sim_start", { profile, intervalMs: 0 })).error,
        "invalid args `intervalMs` for command `sim_start`: invalid value: integer `0`, " +
            "expected an interval of at least 1 ms");
    assert.equal((await call("sim_start", { profile, intervalMs: 20 })).ok, true);
    await sleep(200);
    assert.equal((await peerRead(url)).find((v) => v.name === "FuelFlow").value, 42);
    assert.deepEqual((await call("sim_read_values")).value, [42]);
    assert.equal((await call("sim_stop")).ok, true);
    assert.deepEqual((await call("sim_read_values")).value, []);
    assert.equal((await call("server_stop")).value, null);
    assert.equal((await call("server_stop")).error, "Server not running");

    // Calls still in flight at the end of input are answered before the harness exits.
    const last = nextId;
    send(JSON.stringify({ id: last, cmd: "server_read_nodes" }));
    send(JSON.stringify({ id: last + 1, cmd: "sim_read_values" }));
    harness.stdin.end();
    const code = await new Promise((resolve) => harness.on("close", resolve));
    assert.equal(code, 0);
    assert.deepEqual((await answerFor(last)).value, []);
    assert.deepEqual((await answerFor(last + 1)).value, []);
}

main().then(
    () => process.exit(0),
    (error) => {
        process.stderr.write(`harness_check: ${error.stack || error}\n`);
        harness.kill();
        process.exit(1);
    },
);
