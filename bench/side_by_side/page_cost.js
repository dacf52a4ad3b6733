// Run by the real program with --self-test: works the window as a person does, on a schedule the
// bench measures its processes by. The bench puts PORT, IDLE_AT, SERVER_AT, SIM_AT and END_AT
// (Unix times in milliseconds) in front of this text. From IDLE_AT to SERVER_AT the window stays
// idle; then the server starts on PORT and the page polls it; from SIM_AT the reactor template
// is simulated as well. Yields how many times the table's values changed in each phase, so the
// bench knows the page really polled.
const root = document.getElementById('root');
for (let i = 0; i < 200 && root && root.childElementCount === 0; ++i) {
  await new Promise((resolve) => setTimeout(resolve, 100));
}
if (!root || root.childElementCount === 0) throw new Error('the page did not render');
if (Date.now() >= IDLE_AT) throw new Error('the page rendered after the idle phase began');

const sleepUntil = (at) => new Promise((resolve) => setTimeout(resolve, Math.max(0, at - Date.now())));
const button = (text) => {
  const found = Array.from(document.querySelectorAll('button')).find((b) => b.textContent === text);
  if (!found) throw new Error(`no button "${text}"`);
  return found;
};
// Sets a field as typing would, so that the page's own handler sees the change.
const setField = (element, value, event) => {
  const prototype = element instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(prototype, 'value').set.call(element, value);
  element.dispatchEvent(new Event(event, { bubbles: true }));
};

await sleepUntil(SERVER_AT);
setField(document.getElementById('qv-port'), String(PORT), 'input');
await new Promise((resolve) => setTimeout(resolve, 0));
button('Start Server').click();

// The table's changes, counted as the page makes them: an observer costs nothing between changes,
// where looking at the table on a timer would add work of its own to what is measured.
const changes = { server: 0, simulation: 0 };
let phase = 'server';
const table = document.querySelector('table');
if (!table) throw new Error('no table');
const watch = new MutationObserver(() => ++changes[phase]);
watch.observe(table.tBodies[0] ?? table, { subtree: true, childList: true, characterData: true });

await sleepUntil(SIM_AT);
const select = Array.from(document.querySelectorAll('select')).find((s) => Array.from(s.options, (o) => o.value).includes('reactor'));
if (!select) throw new Error('no template list');
setField(select, 'reactor', 'change');
await new Promise((resolve) => setTimeout(resolve, 0));
button('Start Simulation').click();
phase = 'simulation';

await sleepUntil(END_AT);
watch.disconnect();
return JSON.stringify(changes);
