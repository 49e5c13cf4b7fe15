// Every picture the front end ships, by path under the public folder, with the
// routine that draws it. The program icon is listed separately: it is a
// resource of the shell program, not an embedded page asset.
import { Canvas, darken, hex, lighten, paint, sd, withAlpha } from './raster.mjs';
import {
  C, STATES, bar, buttonFace, checkBox, digit, glyph, mark, panel, scene, serverFrame, spinnerFrame, stateColor,
} from './artwork.mjs';

const png = (path, draw) => ({ path, kind: 'png', draw });
const jpg = (path, draw) => ({ path, kind: 'jpg', draw });
const gif = (path, frames) => ({ path, kind: 'gif', frames });

const HOVER_PAIR = ['', '_hover'];

function face(w, h, base, state, drawGlyph, radius) {
  const c = buttonFace(w, h, base, state, radius);
  if (drawGlyph) drawGlyph(c, state);
  return c;
}

function icon(size, base, drawGlyph) {
  const c = new Canvas(size, size);
  c.shape(sd.rect(0, 0, size, size, size * 0.22), paint.linear(0, 0, size, size, [[0, lighten(base, 0.15)], [1, darken(base, 0.15)]]));
  drawGlyph(c);
  return c;
}

function loginLegacy() {
  const list = [
    jpg('login-legacy/bg_login.jpg', () =>
      scene(900, 500, {
        sky: [[0, '#0b1420'], [0.55, '#14304f'], [1, '#1d4466']],
        glow: { x: 0.12, y: 0.1, r: 0.6, color: '#f3b431' },
        ridges: [
          { base: 0.72, amp: 0.14, freq: 1.3, phase: 0.4, color: '#24496b' },
          { base: 0.84, amp: 0.1, freq: 2.1, phase: 1.7, color: '#173452' },
          { base: 0.95, amp: 0.06, freq: 3.2, phase: 2.9, color: '#0e2238' },
        ],
        seed: 7,
      })),
    jpg('login-legacy/bg_login_pebble.jpg', () =>
      scene(900, 500, {
        sky: [[0, '#120f2a'], [0.55, '#2b2358'], [1, '#3d3a78']],
        glow: { x: 0.85, y: 0.12, r: 0.55, color: '#7fd1c7' },
        ridges: [
          { base: 0.74, amp: 0.12, freq: 1.1, phase: 2.2, color: '#3b3f7a' },
          { base: 0.86, amp: 0.09, freq: 2.4, phase: 0.6, color: '#292d5c' },
          { base: 0.96, amp: 0.05, freq: 3.6, phase: 1.1, color: '#1b1d40' },
        ],
        seed: 11,
      })),
    png('login-legacy/btnQQ.png', () => {
      const c = new Canvas(40, 40);
      c.shape(sd.circle(20, 20, 19.5), C.qq);
      c.shape(sd.union(sd.circle(20, 15, 7), sd.rect(12.5, 15, 15, 13, 6.5)), C.ink);
      c.shape(sd.rect(15, 17, 10, 11, 5), C.white);
      c.shape(sd.segment(14, 29, 26, 29, 2), C.amber);
      return c;
    }),
    png('login-legacy/btnWeChat.png', () => {
      const c = new Canvas(40, 40);
      c.shape(sd.circle(20, 20, 19.5), C.wechat);
      c.shape(sd.union(sd.circle(16, 17, 8), sd.polygon([[11, 22], [10, 27], [15, 24]])), C.white);
      c.shape(sd.union(sd.circle(25, 23, 6.5), sd.polygon([[29, 26], [31, 30], [26, 28.5]])), lighten(C.wechat, 0.75));
      for (const [x, y, col] of [[13, 15, C.wechat], [19, 15, C.wechat], [23, 22, C.wechat], [27.5, 22, C.wechat]]) c.shape(sd.circle(x, y, 1.3), col);
      return c;
    }),
  ];
  const buttons = [
    ['btnLogin', 260, 44, C.amberDeep, (c, s) => glyph.arrow(c, 130, 22, 16, stateColor(C.ink, s))],
    ['btnPhone', 120, 36, C.navy, (c, s) => glyph.phone(c, 60, 18, 20, stateColor(C.pale, s))],
    ['btnClose', 30, 30, C.ink, (c, s) => glyph.cross(c, 15, 15, 10, stateColor(C.pale, s))],
    ['btnMin', 30, 30, C.ink, (c, s) => glyph.bar(c, 15, 15, 10, stateColor(C.pale, s))],
    ['btnDelete', 20, 20, C.muted, (c, s) => glyph.cross(c, 10, 10, 7, stateColor(C.white, s))],
  ];
  for (const [name, w, h, base, g] of buttons) {
    for (const suffix of HOVER_PAIR) {
      const state = suffix ? 'hover' : 'normal';
      list.push(png(`login-legacy/${name}${suffix}.png`, () => face(w, h, base, state, g)));
    }
  }
  list.push(
    png('login-legacy/checkbox.png', () => checkBox(16, false, 'normal')),
    png('login-legacy/checkbox_checked.png', () => checkBox(16, true, 'normal')),
    png('login-legacy/combobox.png', () => {
      const c = panel(260, 40, { radius: 6 });
      c.shape(sd.polygon([[236, 17], [248, 17], [242, 24]]), C.muted);
      return c;
    }),
    png('login-legacy/icon_account.png', () => icon(24, C.navy, (c) => glyph.person(c, 12, 13, 16, C.pale))),
    png('login-legacy/icon_safety.png', () => icon(24, C.success, (c) => glyph.shield(c, 12, 12, 16, C.pale))),
    png('login-legacy/logo.png', () => mark(96)),
  );
  for (let n = 0; n < 8; n++) list.push(png(`login-legacy/num_${n}.png`, () => digit(20, 32, n, C.amber)));
  list.push(
    png('login-legacy/feedback.png', () => {
      const c = icon(28, C.muted, () => {});
      c.shape(sd.union(sd.rect(6, 7, 16, 11, 3), sd.polygon([[9, 17], [9, 22], [14, 17]])), C.white);
      return c;
    }),
    gif('login-legacy/custom_server.gif', Array.from({ length: 6 }, (_, i) => ({ draw: () => serverFrame(32, i), delayMs: 160 }))),
  );
  return list;
}

function stateSet(prefix, states, w, h, base, g, radius) {
  return states.map((s) => png(`${prefix}_${s}.png`, () => face(w, h, base, s, g, radius)));
}

function qtLegacy() {
  const q = 'qt-legacy';
  const list = [
    // about
    png(`${q}/about/about_bg.png`, () => panel(400, 260, { band: 40, radius: 10 })),
    png(`${q}/about/about_logo.png`, () => mark(96)),
    ...stateSet(`${q}/about/btn_close`, ['normal', 'hover', 'pressed'], 28, 28, C.navy, (c, s) => glyph.cross(c, 14, 14, 9, stateColor(C.pale, s))),
  ];
  // checkbox
  for (const checked of [false, true]) {
    for (const s of ['normal', 'hover', 'pressed', 'disabled']) {
      list.push(png(`${q}/checkbox/${checked ? 'checked' : 'unchecked'}_${s}.png`, () => checkBox(18, checked, s)));
    }
  }
  // common
  list.push(
    png(`${q}/common/dialog_bg.png`, () => panel(480, 320, { band: 36 })),
    png(`${q}/common/title_bg.png`, () => bar(480, 36, lighten(C.navy, 0.12), C.navy, 0)),
    ...stateSet(`${q}/common/btn_primary`, STATES, 120, 36, C.amberDeep),
    ...stateSet(`${q}/common/btn_secondary`, STATES, 120, 36, C.navy),
    gif(`${q}/common/installing.gif`, Array.from({ length: 12 }, (_, i) => ({ draw: () => spinnerFrame(48, i, 12, C.amber), delayMs: 80 }))),
    png(`${q}/common/list_item_normal.png`, () => bar(320, 48, withAlpha(C.surface, 0), withAlpha(C.surface, 0), 0)),
    png(`${q}/common/list_item_hover.png`, () => bar(320, 48, withAlpha(C.amber, 0.12), withAlpha(C.amber, 0.2), 6)),
    png(`${q}/common/list_item_selected.png`, () => bar(320, 48, withAlpha(C.amber, 0.35), withAlpha(C.amberDeep, 0.4), 6)),
    png(`${q}/common/mark_new.png`, () => icon(20, C.success, (c) => glyph.star(c, 10, 10.5, 13, C.white))),
    png(`${q}/common/mark_hot.png`, () => icon(20, C.danger, (c) => glyph.flame(c, 10, 10.5, 14, C.pale))),
    png(`${q}/common/mark_recommend.png`, () => icon(20, C.amberDeep, (c) => glyph.check(c, 10, 10, 12, C.white))),
    png(`${q}/common/progress_bg.png`, () => bar(300, 10, darken(C.ink, 0.2), lighten(C.ink, 0.1))),
    png(`${q}/common/progress_fill.png`, () => bar(300, 10, lighten(C.amber, 0.2), C.amberDeep)),
    png(`${q}/common/separator.png`, () => bar(300, 1, withAlpha(C.ink, 0.12), withAlpha(C.ink, 0.12), 0)),
    png(`${q}/common/scroll_track.png`, () => bar(8, 120, withAlpha(C.ink, 0.08), withAlpha(C.ink, 0.08), 4)),
    png(`${q}/common/scroll_thumb.png`, () => bar(8, 48, withAlpha(C.muted, 0.6), withAlpha(C.muted, 0.6), 4)),
    png(`${q}/common/scroll_thumb_hover.png`, () => bar(8, 48, C.muted, C.muted, 4)),
  );
  const ops = [
    ['start', C.amberDeep, glyph.play],
    ['update', C.success, glyph.refresh],
    ['download', C.navy, glyph.download],
    ['repair', C.muted, glyph.wrench],
  ];
  for (const [name, base, g] of ops) {
    list.push(...stateSet(`${q}/common/op_${name}`, STATES, 180, 52, base, (c, s) => g(c, 90, 26, 22, stateColor(C.white, s === 'disabled' ? 'disabled' : 'normal')), 10));
  }
  // games
  const gameIcon = (size, base) => () => {
    const c = new Canvas(size, size);
    const k = size / 64;
    c.shape(sd.rect(0, 0, size, size, 14 * k), paint.linear(0, 0, 0, size, [[0, lighten(base, 0.2)], [1, darken(base, 0.25)]]));
    c.shape(sd.polygon([[10 * k, 50 * k], [28 * k, 16 * k], [38 * k, 32 * k], [44 * k, 24 * k], [56 * k, 50 * k]]), C.amber);
    c.shape(sd.circle(46 * k, 14 * k, 5 * k), C.pale);
    return c;
  };
  for (const size of [16, 32, 48, 64]) list.push(png(`${q}/games/82/icon_${size}.png`, gameIcon(size, hex('#7a2230'))));
  list.push(
    jpg(`${q}/games/82/background1.jpg`, () =>
      scene(1440, 800, {
        sky: [[0, '#2a1022'], [0.5, '#6b2a3a'], [1, '#d6811d']],
        glow: { x: 0.7, y: 0.42, r: 0.45, color: '#ffd27a' },
        ridges: [
          { base: 0.7, amp: 0.18, freq: 1.2, phase: 0.9, color: '#4a1f35' },
          { base: 0.82, amp: 0.12, freq: 2.3, phase: 2.4, color: '#301426' },
          { base: 0.94, amp: 0.07, freq: 3.7, phase: 0.2, color: '#1c0b17' },
        ],
        seed: 82,
      })),
    png(`${q}/games/10083/icon_48.png`, gameIcon(48, hex('#1f5c7a'))),
  );
  // mainwindow
  list.push(
    jpg(`${q}/mainwindow/background.jpg`, () => {
      const c = new Canvas(1440, 952);
      c.fill(paint.linear(0, 0, 0, 952, [[0, C.night], [1, hex('#12263d')]]));
      c.fill(paint.radial(160, 90, 700, [[0, withAlpha(C.amber, 0.22)], [1, withAlpha(C.amber, 0)]]));
      return c;
    }),
    png(`${q}/mainwindow/border.png`, () => {
      const c = new Canvas(24, 24);
      c.shape(sd.subtract(sd.rect(0.5, 0.5, 23, 23, 6), sd.rect(2.5, 2.5, 19, 19, 4)), withAlpha(C.amber, 0.6));
      return c;
    }),
    png(`${q}/mainwindow/tray.png`, () => mark(32)),
  );
  const titleButtons = [
    ['min', glyph.bar],
    ['max', glyph.square],
    ['restore', glyph.restore],
    ['close', glyph.cross],
    ['menu', glyph.menu],
  ];
  for (const [name, g] of titleButtons) {
    const base = name === 'close' ? C.danger : C.ink;
    list.push(...['normal', 'hover', 'pressed'].map((s) =>
      png(`${q}/mainwindow/btn_${name}_${s}.png`, () => {
        const c = new Canvas(44, 32);
        if (s !== 'normal') c.shape(sd.rect(0, 0, 44, 32, 0), stateColor(base, s === 'hover' ? 'normal' : 'pressed'));
        g(c, 22, 16, 11, C.pale);
        return c;
      })));
  }
  // menu
  list.push(
    png(`${q}/menu/menu_bg.png`, () => panel(160, 200, { radius: 6, base: hex('#16283f') })),
    png(`${q}/menu/menu_item_hover.png`, () => bar(156, 30, withAlpha(C.amber, 0.25), withAlpha(C.amber, 0.3), 4)),
    png(`${q}/menu/menu_separator.png`, () => bar(150, 1, withAlpha(C.pale, 0.2), withAlpha(C.pale, 0.2), 0)),
    png(`${q}/menu/menu_check.png`, () => {
      const c = new Canvas(16, 16);
      glyph.check(c, 8, 8, 11, C.amber);
      return c;
    }),
  );
  // progress_dialog
  list.push(
    png(`${q}/progress_dialog/dialog_bg.png`, () => panel(420, 180, { band: 34 })),
    png(`${q}/progress_dialog/progress_bg.png`, () => bar(360, 14, darken(C.ink, 0.2), lighten(C.ink, 0.1))),
    png(`${q}/progress_dialog/progress_fill.png`, () => bar(360, 14, lighten(C.amber, 0.2), C.amberDeep)),
    ...stateSet(`${q}/progress_dialog/btn_cancel`, ['normal', 'hover', 'pressed'], 96, 32, C.muted),
  );
  // realname
  list.push(
    png(`${q}/realname/dialog_bg.png`, () => panel(460, 360, { band: 40 })),
    png(`${q}/realname/title_bg.png`, () => bar(460, 40, lighten(C.navy, 0.12), C.navy, 0)),
    png(`${q}/realname/input_normal.png`, () => panel(300, 36, { radius: 6 })),
    png(`${q}/realname/input_focus.png`, () => {
      const c = panel(300, 36, { radius: 6 });
      c.shape(sd.subtract(sd.rect(0.5, 0.5, 299, 35, 6), sd.rect(2, 2, 296, 32, 5)), C.amber);
      return c;
    }),
    png(`${q}/realname/input_error.png`, () => {
      const c = panel(300, 36, { radius: 6 });
      c.shape(sd.subtract(sd.rect(0.5, 0.5, 299, 35, 6), sd.rect(2, 2, 296, 32, 5)), C.danger);
      return c;
    }),
    ...stateSet(`${q}/realname/btn_submit`, ['normal', 'hover', 'pressed', 'disabled'], 140, 38, C.amberDeep),
    ...stateSet(`${q}/realname/btn_close`, ['normal', 'hover', 'pressed'], 28, 28, C.navy, (c, s) => glyph.cross(c, 14, 14, 9, stateColor(C.pale, s))),
    png(`${q}/realname/icon_shield.png`, () => icon(40, C.navy, (c) => glyph.shield(c, 20, 20, 26, C.amber))),
    png(`${q}/realname/icon_success.png`, () => icon(40, C.success, (c) => glyph.check(c, 20, 20, 22, C.white))),
    png(`${q}/realname/icon_warning.png`, () => icon(40, C.warning, (c) => glyph.warning(c, 20, 20, 26, C.pale))),
  );
  // tooltip
  list.push(
    png(`${q}/tooltip/tooltip_bg.png`, () => panel(200, 40, { radius: 6, base: hex('#16283f') })),
    png(`${q}/tooltip/tooltip_arrow.png`, () => {
      const c = new Canvas(14, 8);
      c.shape(sd.polygon([[0, 0], [14, 0], [7, 8]]), hex('#16283f'));
      return c;
    }),
  );
  return list;
}

export const PICTURES = [...loginLegacy(), ...qtLegacy()];

export const ICON = {
  path: 'icons/Ardent.ico',
  sizes: [16, 24, 32, 48, 64, 256],
  draw: (size) => mark(size),
};
