// A small client of the WebDriver HTTP protocol as WebKitWebDriver speaks it. Only what WebKitGTK
// supports in automation is used here: element lookup, rects, text, properties, scripts, window
// rects and screenshots. Input goes through the X server instead (see input.mjs).

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const REQUEST_TIMEOUT_MS = 30000;

export class WebDriverError extends Error {
    constructor(method, path, status, value) {
        super(`${method} ${path}: ${status} ${value?.error ?? ''} ${value?.message ?? JSON.stringify(value)}`);
        this.error = value?.error;
    }
}

export async function request(base, method, path, body) {
    const response = await fetch(base + path, {
        method,
        headers: body === undefined ? {} : { 'content-type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS),
    });
    const text = await response.text();
    let parsed;
    try {
        parsed = JSON.parse(text);
    } catch {
        throw new WebDriverError(method, path, response.status, { message: text });
    }
    if (!response.ok) {
        throw new WebDriverError(method, path, response.status, parsed.value);
    }
    return parsed.value;
}

export class Element {
    constructor(session, id) {
        this.session = session;
        this.id = id;
    }
    toJSON() {
        return { [ELEMENT]: this.id };
    }
    get path() {
        return `/element/${this.id}`;
    }
    rect() {
        return this.session.call('GET', `${this.path}/rect`);
    }
    text() {
        return this.session.call('GET', `${this.path}/text`);
    }
    property(name) {
        return this.session.call('GET', `${this.path}/property/${encodeURIComponent(name)}`);
    }
    attribute(name) {
        return this.session.call('GET', `${this.path}/attribute/${encodeURIComponent(name)}`);
    }
    css(name) {
        return this.session.call('GET', `${this.path}/css/${encodeURIComponent(name)}`);
    }
    async find(using, value) {
        return this.session.wrap(await this.session.call('POST', `${this.path}/element`, { using, value }));
    }
    async findAll(using, value) {
        const found = await this.session.call('POST', `${this.path}/elements`, { using, value });
        return found.map((entry) => this.session.wrap(entry));
    }
}

export class Session {
    constructor(base, id, capabilities) {
        this.base = base;
        this.id = id;
        this.capabilities = capabilities;
    }

    static async create(base, capabilities) {
        const value = await request(base, 'POST', '/session', { capabilities: { alwaysMatch: capabilities } });
        return new Session(base, value.sessionId, value.capabilities);
    }

    call(method, path, body) {
        return request(this.base, method, `/session/${this.id}${path}`, body);
    }

    wrap(value) {
        return value && value[ELEMENT] ? new Element(this, value[ELEMENT]) : value;
    }

    async find(using, value) {
        return this.wrap(await this.call('POST', '/element', { using, value }));
    }

    async findAll(using, value) {
        const found = await this.call('POST', '/elements', { using, value });
        return found.map((entry) => this.wrap(entry));
    }

    // Runs the body of a function in the page; `args` may hold Elements.
    async script(body, ...args) {
        return this.wrap(await this.call('POST', '/execute/sync', { script: body, args }));
    }

    // Runs an async function body; its result is what the promise it returns settles to.
    async asyncScript(body, ...args) {
        const wrapped = `const done = arguments[arguments.length - 1];
            Promise.resolve((async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1)))
                .then((value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));`;
        const answer = await this.call('POST', '/execute/async', { script: wrapped, args });
        if (!answer.ok) {
            throw new Error(`page script failed: ${answer.error}`);
        }
        return this.wrap(answer.value);
    }

    title() {
        return this.call('GET', '/title');
    }
    url() {
        return this.call('GET', '/url');
    }
    navigate(url) {
        return this.call('POST', '/url', { url });
    }
    windowRect() {
        return this.call('GET', '/window/rect');
    }
    setWindowRect(rect) {
        return this.call('POST', '/window/rect', rect);
    }
    async screenshot() {
        return Buffer.from(await this.call('GET', '/screenshot'), 'base64');
    }
    async delete() {
        await request(this.base, 'DELETE', `/session/${this.id}`);
    }
}
