// A small RGBA raster with anti-aliased shapes described by signed distances.
// Pixels are straight (non-premultiplied) floats in 0..1; shapes are painted
// with source-over compositing. Everything here is plain arithmetic so that
// the same program always yields the same pixels.

export function hex(color) {
  const m = /^#([0-9a-f]{6})([0-9a-f]{2})?$/i.exec(color);
  if (!m) throw new Error(`bad colour ${color}`);
  const v = parseInt(m[1], 16);
  const a = m[2] === undefined ? 255 : parseInt(m[2], 16);
  return [((v >> 16) & 255) / 255, ((v >> 8) & 255) / 255, (v & 255) / 255, a / 255];
}

export function mix(a, b, t) {
  return [0, 1, 2, 3].map((i) => a[i] + (b[i] - a[i]) * t);
}

export function lighten(c, t) {
  return [c[0] + (1 - c[0]) * t, c[1] + (1 - c[1]) * t, c[2] + (1 - c[2]) * t, c[3]];
}

export function darken(c, t) {
  return [c[0] * (1 - t), c[1] * (1 - t), c[2] * (1 - t), c[3]];
}

export function withAlpha(c, a) {
  return [c[0], c[1], c[2], a];
}

const clamp01 = (v) => (v < 0 ? 0 : v > 1 ? 1 : v);

// Signed distance helpers (negative inside).
export const sd = {
  rect(x, y, w, h, r = 0) {
    const cx = x + w / 2;
    const cy = y + h / 2;
    const hw = w / 2 - r;
    const hh = h / 2 - r;
    return (px, py) => {
      const qx = Math.abs(px - cx) - hw;
      const qy = Math.abs(py - cy) - hh;
      const ox = Math.max(qx, 0);
      const oy = Math.max(qy, 0);
      return Math.sqrt(ox * ox + oy * oy) + Math.min(Math.max(qx, qy), 0) - r;
    };
  },
  circle(cx, cy, r) {
    return (px, py) => Math.hypot(px - cx, py - cy) - r;
  },
  ring(cx, cy, r, halfWidth) {
    return (px, py) => Math.abs(Math.hypot(px - cx, py - cy) - r) - halfWidth;
  },
  segment(ax, ay, bx, by, halfWidth) {
    const dx = bx - ax;
    const dy = by - ay;
    const len2 = dx * dx + dy * dy || 1;
    return (px, py) => {
      const t = clamp01(((px - ax) * dx + (py - ay) * dy) / len2);
      return Math.hypot(px - ax - dx * t, py - ay - dy * t) - halfWidth;
    };
  },
  polygon(points) {
    return (px, py) => {
      let d = Infinity;
      let inside = false;
      for (let i = 0, j = points.length - 1; i < points.length; j = i++) {
        const [xi, yi] = points[i];
        const [xj, yj] = points[j];
        const ex = xj - xi;
        const ey = yj - yi;
        const t = clamp01(((px - xi) * ex + (py - yi) * ey) / (ex * ex + ey * ey || 1));
        d = Math.min(d, Math.hypot(px - xi - ex * t, py - yi - ey * t));
        if (yi > py !== yj > py && px < (ex * (py - yi)) / (ey || 1e-12) + xi) inside = !inside;
      }
      return inside ? -d : d;
    };
  },
  union(...shapes) {
    return (px, py) => Math.min(...shapes.map((s) => s(px, py)));
  },
  subtract(a, b) {
    return (px, py) => Math.max(a(px, py), -b(px, py));
  },
  intersect(a, b) {
    return (px, py) => Math.max(a(px, py), b(px, py));
  },
};

// Paints: functions of the pixel centre giving a colour.
export const paint = {
  solid(color) {
    const c = typeof color === 'string' ? hex(color) : color;
    return () => c;
  },
  // Stops: [[offset 0..1, colour], ...] along the line from (x0,y0) to (x1,y1).
  linear(x0, y0, x1, y1, stops) {
    const s = stops.map(([o, c]) => [o, typeof c === 'string' ? hex(c) : c]);
    const dx = x1 - x0;
    const dy = y1 - y0;
    const len2 = dx * dx + dy * dy || 1;
    return (px, py) => at(s, clamp01(((px - x0) * dx + (py - y0) * dy) / len2));
  },
  radial(cx, cy, r, stops) {
    const s = stops.map(([o, c]) => [o, typeof c === 'string' ? hex(c) : c]);
    return (px, py) => at(s, clamp01(Math.hypot(px - cx, py - cy) / r));
  },
};

function at(stops, t) {
  if (t <= stops[0][0]) return stops[0][1];
  for (let i = 1; i < stops.length; i++) {
    const [o1, c1] = stops[i];
    const [o0, c0] = stops[i - 1];
    if (t <= o1) return mix(c0, c1, (t - o0) / (o1 - o0 || 1));
  }
  return stops[stops.length - 1][1];
}

export class Canvas {
  constructor(width, height) {
    this.width = width;
    this.height = height;
    this.px = new Float64Array(width * height * 4);
  }

  blend(i, c, coverage) {
    const a = c[3] * coverage;
    if (a <= 0) return;
    const p = this.px;
    const da = p[i + 3];
    const oa = a + da * (1 - a);
    for (let k = 0; k < 3; k++) {
      p[i + k] = oa > 0 ? (c[k] * a + p[i + k] * da * (1 - a)) / oa : 0;
    }
    p[i + 3] = oa;
  }

  // Fills the whole canvas (or the box) with a paint, ignoring shape.
  fill(fillPaint, box = [0, 0, this.width, this.height]) {
    const [x0, y0, x1, y1] = box;
    for (let y = Math.max(0, y0); y < Math.min(this.height, y1); y++) {
      for (let x = Math.max(0, x0); x < Math.min(this.width, x1); x++) {
        this.blend((y * this.width + x) * 4, fillPaint(x + 0.5, y + 0.5), 1);
      }
    }
    return this;
  }

  // Paints a shape given by its signed distance; `box` limits the work.
  shape(dist, fillPaint, box = [0, 0, this.width, this.height]) {
    const p = typeof fillPaint === 'function' ? fillPaint : paint.solid(fillPaint);
    const [x0, y0, x1, y1] = box.map(Math.floor);
    for (let y = Math.max(0, y0 - 1); y < Math.min(this.height, y1 + 2); y++) {
      for (let x = Math.max(0, x0 - 1); x < Math.min(this.width, x1 + 2); x++) {
        const cov = clamp01(0.5 - dist(x + 0.5, y + 0.5));
        if (cov > 0) this.blend((y * this.width + x) * 4, p(x + 0.5, y + 0.5), cov);
      }
    }
    return this;
  }

  // Fills everything below the ridge line y = ridge(x).
  below(ridge, fillPaint) {
    const p = typeof fillPaint === 'function' ? fillPaint : paint.solid(fillPaint);
    for (let x = 0; x < this.width; x++) {
      const top = ridge(x + 0.5);
      for (let y = Math.max(0, Math.floor(top) - 1); y < this.height; y++) {
        const cov = clamp01(y + 1 - top);
        if (cov > 0) this.blend((y * this.width + x) * 4, p(x + 0.5, y + 0.5), cov);
      }
    }
    return this;
  }

  // 8-bit RGBA, row-major, top row first.
  rgba8() {
    const out = new Uint8Array(this.width * this.height * 4);
    for (let i = 0; i < out.length; i++) out[i] = Math.round(clamp01(this.px[i]) * 255);
    return out;
  }
}
