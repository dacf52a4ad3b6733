// Run by the real program with --self-test: times the page's own calls through the shell's
// script-message handler, as the page makes them, one after another. The bench puts TAGS,
// ROUNDS and PER in front of this text. Yields the mean microseconds per call of each round.
// As the page sends a message: the JSON text of {cmd, args}.
const post = (cmd, args) => window.webkit.messageHandlers.quorvane.postMessage(JSON.stringify({ cmd, args }));
const must = async (cmd, args) => {
  const reply = JSON.parse(await post(cmd, args));
  if (!reply.ok) throw new Error(`${cmd}: ${reply.error}`);
  return reply.value;
};
const root = document.getElementById('root');
for (let i = 0; i < 100 && root && root.childElementCount === 0; ++i) {
  await new Promise((resolve) => setTimeout(resolve, 100));
}
const url = await must('server_start', { port: 0 });
await must('connect', {
  config: {
    endpoint_url: url,
    security_policy: 'None',
    security_mode: 'None',
    username: '',
    password: '',
    poll_interval_ms: 1000,
  },
});
if ((await must('read_tags', { tags: TAGS })).length !== TAGS.length) {
  throw new Error('read_tags did not answer every tag');
}
const calls = {
  // Answered by the shell itself inside the handler, on the main thread: the floor.
  bare: () => post('window.start_drag', {}),
  // The same, carrying read_tags' arguments: what the message's size costs by itself.
  bare_tags: () => post('window.start_drag', { tags: TAGS }),
  // Through the shell's dispatch to the command handler, which declines it on the main thread.
  unknown: () => post('no_such_command', {}),
  sim_read_values: () => post('sim_read_values', {}),
  server_read_nodes: () => post('server_read_nodes', {}),
  read_tags: () => post('read_tags', { tags: TAGS }),
};
const times = Object.fromEntries(Object.keys(calls).map((name) => [name, []]));
for (const call of Object.values(calls)) {
  for (let i = 0; i < 100; ++i) await call();
}
for (let round = 0; round < ROUNDS; ++round) {
  for (const [name, call] of Object.entries(calls)) {
    const start = performance.now();
    for (let i = 0; i < PER; ++i) await call();
    times[name].push(((performance.now() - start) * 1000) / PER);
  }
}
await must('disconnect', {});
await must('server_stop', {});
return JSON.stringify(times);
