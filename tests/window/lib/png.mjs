// Reads the pixels of a screenshot: an 8-bit RGB or RGBA PNG without interlacing, as WebKit's
// WebDriver writes one.
import { inflateSync } from 'node:zlib';

const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
const CHANNELS_BY_COLOUR_TYPE = { 2: 3, 6: 4 };

function paeth(left, up, upLeft) {
    const p = left + up - upLeft;
    const [a, b, c] = [Math.abs(p - left), Math.abs(p - up), Math.abs(p - upLeft)];
    return a <= b && a <= c ? left : b <= c ? up : upLeft;
}

const FILTERS = [
    (x) => x,
    (x, left) => x + left,
    (x, left, up) => x + up,
    (x, left, up) => x + ((left + up) >> 1),
    (x, left, up, upLeft) => x + paeth(left, up, upLeft),
];

/** { width, height, at(x, y) => [r, g, b] } of a PNG file's bytes. */
export function decodePng(bytes) {
    if (!bytes.subarray(0, 8).equals(SIGNATURE)) throw new Error('not a PNG');
    let width = 0, height = 0, channels = 0;
    const data = [];
    for (let at = 8; at + 8 <= bytes.length;) {
        const length = bytes.readUInt32BE(at);
        const type = bytes.toString('latin1', at + 4, at + 8);
        const body = bytes.subarray(at + 8, at + 8 + length);
        if (type === 'IHDR') {
            width = body.readUInt32BE(0);
            height = body.readUInt32BE(4);
            channels = CHANNELS_BY_COLOUR_TYPE[body[9]];
            if (body[8] !== 8 || !channels || body[12] !== 0) throw new Error('a PNG of a kind this reader does not take');
        } else if (type === 'IDAT') {
            data.push(body);
        }
        at += 12 + length;
    }
    const raw = inflateSync(Buffer.concat(data));
    const stride = width * channels;
    const pixels = Buffer.alloc(stride * height);
    for (let y = 0; y < height; ++y) {
        const filter = FILTERS[raw[y * (stride + 1)]];
        if (!filter) throw new Error('a PNG row with an unknown filter');
        for (let i = 0; i < stride; ++i) {
            const x = raw[y * (stride + 1) + 1 + i];
            const left = i >= channels ? pixels[y * stride + i - channels] : 0;
            const up = y > 0 ? pixels[(y - 1) * stride + i] : 0;
            const upLeft = y > 0 && i >= channels ? pixels[(y - 1) * stride + i - channels] : 0;
            pixels[y * stride + i] = filter(x, left, up, upLeft) & 0xff;
        }
    }
    const at = (x, y) => Array.from(pixels.subarray(y * stride + x * channels, y * stride + x * channels + 3));
    return { width, height, at };
}
