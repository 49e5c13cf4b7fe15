// Drawing routines for the skin pictures. No picture holds text: labels of the
// older client's skin are drawn by the page, never baked into the artwork.
import { Canvas, darken, hex, lighten, mix, paint, sd, withAlpha } from './raster.mjs';

export const C = {
  navy: hex('#0e2a47'),
  ink: hex('#14263f'),
  night: hex('#0b1420'),
  amber: hex('#f3b431'),
  amberDeep: hex('#d6811d'),
  pale: hex('#fff4d8'),
  surface: hex('#fffdf8'),
  beige: hex('#f5efe2'),
  muted: hex('#5f6f82'),
  success: hex('#0c8c62'),
  warning: hex('#a26414'),
  danger: hex('#c8423a'),
  qq: hex('#12b7f5'),
  wechat: hex('#07c160'),
  white: hex('#ffffff'),
};

export const STATES = ['normal', 'hover', 'pressed', 'active', 'disabled'];

// The base colour of a control in one of its states.
export function stateColor(base, state) {
  switch (state) {
    case 'hover':
      return lighten(base, 0.18);
    case 'pressed':
      return darken(base, 0.2);
    case 'active':
      return lighten(base, 0.08);
    case 'disabled':
      return mix(base, hex('#9aa3ad'), 0.75);
    default:
      return base;
  }
}

function vertical(h, top, bottom) {
  return paint.linear(0, 0, 0, h, [
    [0, top],
    [1, bottom],
  ]);
}

// A rounded button face with a soft highlight and a rim.
export function buttonFace(w, h, base, state = 'normal', radius = Math.min(8, h / 2)) {
  const c = new Canvas(w, h);
  const col = stateColor(base, state);
  c.shape(sd.rect(0.5, 0.5, w - 1, h - 1, radius), withAlpha(darken(col, 0.35), 0.9));
  c.shape(sd.rect(1.5, 1.5, w - 3, h - 3, Math.max(0, radius - 1)), vertical(h, lighten(col, 0.22), darken(col, 0.08)));
  if (state === 'active') {
    c.shape(sd.subtract(sd.rect(0.5, 0.5, w - 1, h - 1, radius), sd.rect(2.5, 2.5, w - 5, h - 5, Math.max(0, radius - 2))), C.amber);
  }
  if (state !== 'pressed' && state !== 'disabled') {
    c.shape(sd.rect(3, 2.5, w - 6, Math.max(2, h * 0.35), Math.max(0, radius - 2)), withAlpha(C.white, 0.18));
  }
  return c;
}

// Glyphs drawn on top of faces; (cx, cy) centre, s size.
export const glyph = {
  cross(c, cx, cy, s, color, width = s * 0.09) {
    c.shape(sd.segment(cx - s / 2, cy - s / 2, cx + s / 2, cy + s / 2, width), color);
    c.shape(sd.segment(cx - s / 2, cy + s / 2, cx + s / 2, cy - s / 2, width), color);
  },
  bar(c, cx, cy, s, color, width = s * 0.09) {
    c.shape(sd.segment(cx - s / 2, cy, cx + s / 2, cy, width), color);
  },
  square(c, cx, cy, s, color, width = s * 0.08) {
    c.shape(sd.subtract(sd.rect(cx - s / 2, cy - s / 2, s, s, 1), sd.rect(cx - s / 2 + width * 2, cy - s / 2 + width * 2, s - width * 4, s - width * 4)), color);
  },
  restore(c, cx, cy, s, color) {
    glyph.square(c, cx - s * 0.12, cy + s * 0.12, s * 0.75, color);
    c.shape(sd.segment(cx - s * 0.25, cy - s / 2, cx + s / 2, cy - s / 2, s * 0.06), color);
    c.shape(sd.segment(cx + s / 2, cy - s / 2, cx + s / 2, cy + s * 0.25, s * 0.06), color);
  },
  menu(c, cx, cy, s, color) {
    for (const dy of [-0.33, 0, 0.33]) c.shape(sd.segment(cx - s / 2, cy + dy * s, cx + s / 2, cy + dy * s, s * 0.07), color);
  },
  arrow(c, cx, cy, s, color) {
    c.shape(sd.segment(cx - s / 2, cy, cx + s / 2, cy, s * 0.09), color);
    c.shape(sd.segment(cx + s / 2, cy, cx + s * 0.1, cy - s * 0.38, s * 0.09), color);
    c.shape(sd.segment(cx + s / 2, cy, cx + s * 0.1, cy + s * 0.38, s * 0.09), color);
  },
  check(c, cx, cy, s, color) {
    c.shape(sd.segment(cx - s * 0.42, cy, cx - s * 0.1, cy + s * 0.32, s * 0.1), color);
    c.shape(sd.segment(cx - s * 0.1, cy + s * 0.32, cx + s * 0.45, cy - s * 0.35, s * 0.1), color);
  },
  play(c, cx, cy, s, color) {
    c.shape(sd.polygon([[cx - s * 0.35, cy - s * 0.45], [cx + s * 0.45, cy], [cx - s * 0.35, cy + s * 0.45]]), color);
  },
  pause(c, cx, cy, s, color) {
    c.shape(sd.rect(cx - s * 0.38, cy - s * 0.42, s * 0.26, s * 0.84, 1.5), color);
    c.shape(sd.rect(cx + s * 0.12, cy - s * 0.42, s * 0.26, s * 0.84, 1.5), color);
  },
  download(c, cx, cy, s, color) {
    c.shape(sd.segment(cx, cy - s / 2, cx, cy + s * 0.2, s * 0.09), color);
    c.shape(sd.segment(cx, cy + s * 0.2, cx - s * 0.3, cy - s * 0.1, s * 0.09), color);
    c.shape(sd.segment(cx, cy + s * 0.2, cx + s * 0.3, cy - s * 0.1, s * 0.09), color);
    c.shape(sd.segment(cx - s / 2, cy + s / 2, cx + s / 2, cy + s / 2, s * 0.09), color);
  },
  refresh(c, cx, cy, s, color) {
    c.shape(sd.subtract(sd.ring(cx, cy, s * 0.38, s * 0.08), sd.rect(cx, cy - s / 2, s / 2, s * 0.45)), color);
    c.shape(sd.polygon([[cx + s * 0.1, cy - s * 0.58], [cx + s * 0.5, cy - s * 0.38], [cx + s * 0.1, cy - s * 0.18]]), color);
  },
  wrench(c, cx, cy, s, color) {
    c.shape(sd.segment(cx - s * 0.35, cy + s * 0.35, cx + s * 0.15, cy - s * 0.15, s * 0.11), color);
    c.shape(sd.subtract(sd.circle(cx + s * 0.22, cy - s * 0.22, s * 0.26), sd.rect(cx + s * 0.2, cy - s * 0.55, s * 0.18, s * 0.3)), color);
  },
  person(c, cx, cy, s, color) {
    c.shape(sd.circle(cx, cy - s * 0.2, s * 0.22), color);
    c.shape(sd.intersect(sd.circle(cx, cy + s * 0.55, s * 0.45), sd.rect(cx - s, cy, s * 2, s * 0.5)), color);
  },
  shield(c, cx, cy, s, color) {
    c.shape(sd.polygon([[cx - s * 0.4, cy - s * 0.38], [cx, cy - s * 0.5], [cx + s * 0.4, cy - s * 0.38], [cx + s * 0.34, cy + s * 0.12], [cx, cy + s * 0.5], [cx - s * 0.34, cy + s * 0.12]]), color);
  },
  star(c, cx, cy, s, color) {
    const pts = [];
    for (let i = 0; i < 10; i++) {
      const r = i % 2 === 0 ? s / 2 : s * 0.2;
      const a = -Math.PI / 2 + (i * Math.PI) / 5;
      pts.push([cx + r * Math.cos(a), cy + r * Math.sin(a)]);
    }
    c.shape(sd.polygon(pts), color);
  },
  flame(c, cx, cy, s, color) {
    c.shape(sd.union(sd.circle(cx, cy + s * 0.15, s * 0.3), sd.polygon([[cx - s * 0.28, cy + s * 0.05], [cx + s * 0.05, cy - s * 0.5], [cx + s * 0.28, cy + s * 0.05]])), color);
  },
  phone(c, cx, cy, s, color) {
    c.shape(sd.subtract(sd.rect(cx - s * 0.28, cy - s / 2, s * 0.56, s, s * 0.1), sd.rect(cx - s * 0.2, cy - s * 0.38, s * 0.4, s * 0.66)), color);
  },
  warning(c, cx, cy, s, color) {
    c.shape(sd.polygon([[cx, cy - s / 2], [cx + s / 2, cy + s * 0.42], [cx - s / 2, cy + s * 0.42]]), color);
    c.shape(sd.segment(cx, cy - s * 0.12, cx, cy + s * 0.12, s * 0.06), C.white);
    c.shape(sd.circle(cx, cy + s * 0.27, s * 0.06), C.white);
  },
};

// The application mark: navy rounded square, amber mountain, pale line.
export function mark(size) {
  const c = new Canvas(size, size);
  const k = size / 120;
  c.shape(sd.rect(0, 0, size, size, 28 * k), C.navy);
  c.shape(sd.polygon([[22 * k, 88 * k], [50 * k, 40 * k], [64 * k, 62 * k], [76 * k, 48 * k], [98 * k, 88 * k]]), C.amber);
  c.shape(sd.segment(24 * k, 72 * k, 96 * k, 66 * k, Math.max(0.6, 3 * k)), C.pale);
  return c;
}

// A mountain scene for large backgrounds.
export function scene(w, h, { sky, glow, ridges, seed = 1 }) {
  const c = new Canvas(w, h);
  c.fill(paint.linear(0, 0, 0, h, sky));
  c.fill(paint.radial(w * glow.x, h * glow.y, Math.max(w, h) * glow.r, [
    [0, withAlpha(hex(glow.color), 0.55)],
    [1, withAlpha(hex(glow.color), 0)],
  ]));
  // Fixed scattered stars from a small linear congruential sequence.
  let s = seed;
  const rnd = () => ((s = (s * 1103515245 + 12345) % 2147483648) / 2147483648);
  for (let i = 0; i < Math.round((w * h) / 9000); i++) {
    const x = rnd() * w;
    const y = rnd() * h * 0.55;
    c.shape(sd.circle(x, y, 0.6 + rnd() * 0.9), withAlpha(C.pale, 0.35 + rnd() * 0.5), [x - 3, y - 3, x + 3, y + 3]);
  }
  ridges.forEach(({ base, amp, freq, phase, color }, i) => {
    const top = hex(color);
    c.below(
      (x) => h * base - h * amp * (0.6 * Math.sin((x / w) * freq * 6.283 + phase) + 0.4 * Math.sin((x / w) * freq * 15.7 + phase * 2.1 + i)),
      paint.linear(0, h * (base - amp), 0, h, [
        [0, top],
        [1, darken(top, 0.45)],
      ]),
    );
  });
  return c;
}

// A panel background: rounded card with a title band.
export function panel(w, h, { band = 0, radius = 10, base = C.surface, bandColor = C.navy } = {}) {
  const c = new Canvas(w, h);
  c.shape(sd.rect(0.5, 0.5, w - 1, h - 1, radius), withAlpha(C.ink, 0.25));
  c.shape(sd.rect(1.5, 1.5, w - 3, h - 3, radius - 1), vertical(h, base, darken(base, 0.04)));
  if (band > 0) {
    c.shape(sd.intersect(sd.rect(1.5, 1.5, w - 3, h - 3, radius - 1), sd.rect(0, 0, w, band)), vertical(band, lighten(bandColor, 0.1), bandColor));
  }
  return c;
}

// A horizontal bar (progress track or fill).
export function bar(w, h, top, bottom, radius = h / 2) {
  const c = new Canvas(w, h);
  c.shape(sd.rect(0, 0, w, h, radius), vertical(h, top, bottom));
  return c;
}

// A check box: an empty or ticked square in one state.
export function checkBox(size, checked, state) {
  const c = new Canvas(size, size);
  const rim = stateColor(checked ? C.amberDeep : C.muted, state);
  c.shape(sd.rect(1, 1, size - 2, size - 2, size * 0.2), rim);
  c.shape(sd.rect(2.5, 2.5, size - 5, size - 5, size * 0.15), checked ? stateColor(C.amber, state) : stateColor(C.surface, state));
  if (checked) glyph.check(c, size / 2, size / 2, size * 0.55, state === 'disabled' ? lighten(C.muted, 0.5) : C.ink);
  return c;
}

// Seven-segment digit; segments a..g.
const SEGMENTS = {
  0: 'abcdef', 1: 'bc', 2: 'abdeg', 3: 'abcdg', 4: 'bcfg', 5: 'acdfg', 6: 'acdefg', 7: 'abc',
};
export function digit(w, h, n, color) {
  const c = new Canvas(w, h);
  const m = w * 0.2;
  const t = w * 0.08;
  const L = m;
  const R = w - m;
  const T = h * 0.12;
  const M = h / 2;
  const B = h * 0.88;
  const seg = {
    a: [L, T, R, T], b: [R, T, R, M], c: [R, M, R, B], d: [L, B, R, B],
    e: [L, M, L, B], f: [L, T, L, M], g: [L, M, R, M],
  };
  for (const s of SEGMENTS[n]) {
    const [x0, y0, x1, y1] = seg[s];
    c.shape(sd.segment(x0, y0, x1, y1, t), color);
  }
  return c;
}

// A round spinner frame: twelve spokes, one of them bright.
export function spinnerFrame(size, step, steps, color) {
  const c = new Canvas(size, size);
  for (let i = 0; i < steps; i++) {
    const a = (i / steps) * Math.PI * 2 - Math.PI / 2;
    const age = (step - i + steps) % steps;
    const alpha = 1 - age / steps;
    const r0 = size * 0.22;
    const r1 = size * 0.44;
    c.shape(sd.segment(size / 2 + r0 * Math.cos(a), size / 2 + r0 * Math.sin(a), size / 2 + r1 * Math.cos(a), size / 2 + r1 * Math.sin(a), size * 0.05), withAlpha(color, 0.15 + 0.85 * alpha));
  }
  return c;
}

// A server stack with a status light that blinks across the frames.
export function serverFrame(size, step) {
  const c = new Canvas(size, size);
  for (let i = 0; i < 3; i++) {
    const y = size * (0.14 + i * 0.25);
    c.shape(sd.rect(size * 0.16, y, size * 0.68, size * 0.2, size * 0.05), stateColor(C.navy, i === 1 ? 'hover' : 'normal'));
    const on = (step + i) % 3 === 0;
    c.shape(sd.circle(size * 0.72, y + size * 0.1, size * 0.04), on ? C.success : withAlpha(C.pale, 0.4));
    c.shape(sd.segment(size * 0.26, y + size * 0.1, size * 0.5, y + size * 0.1, size * 0.02), withAlpha(C.pale, 0.6));
  }
  return c;
}
