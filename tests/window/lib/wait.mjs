// Bounded waiting: every wait in the window tests polls a probe until it answers or a deadline
// passes, and then fails with what it waited for and what it saw last.

export const DEFAULT_TIMEOUT_MS = Number(process.env.QV_WINDOW_WAIT_MS || 15000);

export class WaitTimeout extends Error {}

// Calls `probe` until it returns something other than undefined, null or false, and returns that.
// A probe that throws counts as not yet; its error is reported if the deadline passes.
export async function waitUntil(probe, { what, timeoutMs = DEFAULT_TIMEOUT_MS, intervalMs = 50 } = {}) {
    const deadline = Date.now() + timeoutMs;
    let last;
    for (;;) {
        try {
            const value = await probe();
            if (value !== undefined && value !== null && value !== false) {
                return value;
            }
            last = value;
        } catch (error) {
            last = error;
        }
        if (Date.now() >= deadline) {
            const seen = last instanceof Error ? last.message : JSON.stringify(last);
            throw new WaitTimeout(`waited ${timeoutMs} ms for ${what ?? 'a condition'}; last seen: ${seen}`);
        }
        await new Promise((resolve) => setTimeout(resolve, intervalMs));
    }
}
